#include "base/argparse.h"

#include <gtest/gtest.h>

using veltra::ArgParser;
using veltra::ArgType;

namespace {
ArgParser make() {
  ArgParser p("upnp", "Abre los puertos.", true);
  p.option({"-uc", "--upnp_conf"}, "YAML con los puertos.");
  p.flag({"-u"}, "Compatibilidad.");
  p.flag({"--once"}, "Una vez.");
  p.option({"--interval"}, "Segundos.", "120", ArgType::Float);
  return p;
}
}  // namespace

TEST(ArgParser, ValuesFlagsAndDefaults) {
  auto p = make();
  EXPECT_EQ(p.parse({"-u", "-uc", "/tmp/p.yaml", "--once"}), std::nullopt);
  EXPECT_EQ(p.value("upnp_conf"), "/tmp/p.yaml");
  EXPECT_TRUE(p.is_set("u"));
  EXPECT_TRUE(p.is_set("once"));
  EXPECT_EQ(p.number("interval"), 120.0);
  EXPECT_EQ(p.parse({"--upnp_conf=/x", "--interval", "2.5"}), std::nullopt);
  EXPECT_EQ(p.value("upnp_conf"), "/x");
  EXPECT_FALSE(p.is_set("once"));
  EXPECT_EQ(p.number("interval"), 2.5);
}

TEST(ArgParser, ErrorsExitWithTwo) {
  auto p = make();
  struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--interval", "abc"}, "upnp: error: argument --interval: invalid float value: 'abc'"},
      {{"-uc"}, "upnp: error: argument -uc/--upnp_conf: expected one argument"},
      {{"-uc", "--once"}, "upnp: error: argument -uc/--upnp_conf: expected one argument"},
      {{"--bogus", "x"}, "upnp: error: unrecognized arguments: --bogus x"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(p.parse(c.args), 2);
    EXPECT_NE(p.last_error().find(c.error), std::string::npos) << p.last_error();
    EXPECT_EQ(p.last_error().rfind("usage: upnp [-h] [-uc UPNP_CONF] [-u] [--once] [--interval INTERVAL]", 0), 0u);
  }
}

TEST(ArgParser, HelpShowsDefaults) {
  auto p = make();
  std::string h = p.help();
  EXPECT_NE(h.find("Abre los puertos.\n\noptions:\n  -h, --help            show this help message and exit\n"),
            std::string::npos);
  EXPECT_NE(h.find("  -uc UPNP_CONF, --upnp_conf UPNP_CONF\n                        YAML con los puertos. (default: None)\n"),
            std::string::npos);
  EXPECT_NE(h.find("  --once                Una vez. (default: False)\n"), std::string::npos);
  EXPECT_NE(h.find("  --interval INTERVAL   Segundos. (default: 120)\n"), std::string::npos);
}
