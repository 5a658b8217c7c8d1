/*
 * Exercises ArgParser by declaring options and flags on it, parsing argument lists and reading the
 * results back by name. parse returns nullopt when the command may go on and the exit status 2 on
 * a mistake, with the usage and the error then available from last_error(). Two builders supply
 * parsers for the English tests, while the Spanish test declares its own. The tables cover
 * accepted spellings, the exact wording of errors, and the rule that an error never repeats a
 * value, since it might be a password.
 */
#include "base/argparse.h"

#include <gtest/gtest.h>

using veltra::ArgParser;
using veltra::ArgType;

namespace {
ArgParser make() {
  ArgParser p("upnp", "Abre los puertos.", true);
  // Results are looked up by the long name without its dashes, here upnp_conf. The short name -uc
  // has two letters and begins like the flag -u below, so the parser must tell them apart.
  p.option({"-uc", "--upnp_conf"}, "YAML con los puertos.");
  p.flag({"-u"}, "Compatibilidad.");
  p.flag({"--once"}, "Una vez.");
  // The default is given as text: number() converts it to 120.0, while the help prints it as
  // written.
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
  // A second parse on the same object starts afresh: once was set by the first call and must read
  // as unset again below.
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
      {{"--interval", "abc"}, "upnp: error: argument --interval: invalid float value\n"},
      {{"-uc"}, "upnp: error: argument -uc/--upnp_conf: expected one argument"},
      {{"-uc", "--once"}, "upnp: error: argument -uc/--upnp_conf: expected one argument"},
      {{"--bogus", "x"}, "upnp: error: unrecognized arguments: --bogus (and 1 value)"},
      // After "--" nothing is an option, not even one this parser knows.
      {{"-u", "--", "--once", "-x"}, "upnp: error: unrecognized arguments: 2 values"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(p.parse(c.args), 2);
    // The added newline lets a pattern ending in one pin the end of the message. The first case
    // uses this to prove that nothing, such as the rejected abc, follows the word value.
    EXPECT_NE((p.last_error() + "\n").find(c.error), std::string::npos) << p.last_error();
    // Searching backwards from position 0 can only match at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(p.last_error().rfind("usage: upnp [-h] [-uc UPNP_CONF] [-u] [--once] [--interval INTERVAL]", 0), 0u);
  }
  // After the separator, --once is an ordinary value; the parser takes none, so the call fails and
  // the flag stays unset.
  EXPECT_EQ(p.parse({"--", "--once"}), 2);
  EXPECT_FALSE(p.is_set("once"));
}

TEST(ArgParser, HelpShowsDefaults) {
  auto p = make();
  std::string h = p.help();
  EXPECT_NE(h.find("Abre los puertos.\n\noptions:\n  -h, --help            show this help message and exit\n"),
            std::string::npos);
  // Help texts start at column 24. This invocation is 38 characters long with its indent, so its
  // text moves to a line of its own, while the 21 characters of --interval INTERVAL leave room on
  // the same line.
  EXPECT_NE(h.find("  -uc UPNP_CONF, --upnp_conf UPNP_CONF\n                        YAML con los puertos. (default: None)\n"),
            std::string::npos);
  EXPECT_NE(h.find("  --once                Una vez. (default: False)\n"), std::string::npos);
  EXPECT_NE(h.find("  --interval INTERVAL   Segundos. (default: 120)\n"), std::string::npos);
}

namespace {
// A parser shaped like the setup command's: a secret value, two long options
// that share a beginning, short flags.
ArgParser setup_like() {
  ArgParser p("veltra-setup", "", true);
  p.option({"-e", "--email"}, "Correo.");
  p.option({"-p", "--password"}, "Contrasena.");
  p.flag({"--password-stdin"}, "Stdin.");
  // Both ends of the range are allowed.
  p.option({"--port"}, "Puerto.", "51820", ArgType::Int).range(1, 65535);
  p.flag({"--replace"}, "Trasladar.");
  p.flag({"--yes", "-y"}, "Si.");
  return p;
}
}  // namespace

TEST(ArgParser, AcceptsTheUsualConventions) {
  // In -ypSECRET the flag y is followed by p, which takes the rest as its value. --rep is enough
  // because only one option starts that way, and --password is an exact match even though
  // --password-stdin starts with it too. -secret remains a value despite its dash.
  struct {
    std::vector<std::string> args;
    // An empty optional means that the option was not given, which value() keeps apart from an
    // empty text.
    std::optional<std::string> email, password;
    bool yes, replace, password_stdin;
  } cases[] = {
      {{"-pSECRET"}, {}, "SECRET", false, false, false},
      {{"--password=SECRET"}, {}, "SECRET", false, false, false},
      {{"--password=a=b"}, {}, "a=b", false, false, false},
      {{"-eana@x"}, "ana@x", {}, false, false, false},
      {{"--em", "ana@x"}, "ana@x", {}, false, false, false},
      {{"--rep", "--password-s"}, {}, {}, false, true, true},
      {{"-yp", "SECRET"}, {}, "SECRET", true, false, false},
      {{"-ypSECRET", "-e", "ana@x"}, "ana@x", "SECRET", true, false, false},
      {{"-p", "-secret"}, {}, "-secret", false, false, false},
  };
  for (const auto& c : cases) {
    // A new parser for each case, so nothing set by one can leak into the next.
    auto p = setup_like();
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    ASSERT_EQ(p.parse(c.args), std::nullopt) << joined << p.last_error();
    EXPECT_EQ(p.value("email"), c.email) << joined;
    EXPECT_EQ(p.value("password"), c.password) << joined;
    EXPECT_EQ(p.is_set("yes"), c.yes) << joined;
    EXPECT_EQ(p.is_set("replace"), c.replace) << joined;
    EXPECT_EQ(p.is_set("password_stdin"), c.password_stdin) << joined;
  }
}

TEST(ArgParser, ErrorsNeverRepeatAValue) {
  // --pas fits two options and is ambiguous, while the misspelt --pasword fits none. For -PSECRET
  // only -P is reported, because the rest may be a password typed after the wrong letter. Stray
  // values are counted instead of shown.
  struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--pas", "SECRET"}, "error: ambiguous option: --pas could match --password, --password-stdin"},
      {{"--passw=SECRET"}, "error: ambiguous option: --passw could match --password, --password-stdin"},
      {{"--pasword=SECRET"}, "error: unrecognized arguments: --pasword"},
      {{"--pasword", "SECRET"}, "error: unrecognized arguments: --pasword (and 1 value)"},
      {{"-PSECRET"}, "error: unrecognized arguments: -P"},
      {{"--yes=SECRET"}, "error: argument --yes/-y: ignored explicit argument"},
      {{"-ySECRET"}, "error: argument --yes/-y: ignored explicit argument"},
      {{"--port", "SECRET"}, "error: argument --port: invalid int value"},
      {{"--port", "70000"}, "error: argument --port: must be between 1 and 65535"},
      {{"--port=0"}, "error: argument --port: must be between 1 and 65535"},
      {{"--port", "-1"}, "error: argument --port: must be between 1 and 65535"},
      {{"-y", "-p"}, "error: argument -p/--password: expected one argument"},
  };
  for (const auto& c : cases) {
    auto p = setup_like();
    EXPECT_EQ(p.parse(c.args), 2) << c.error;
    EXPECT_NE(p.last_error().find(c.error), std::string::npos) << p.last_error();
    // The rejected inputs must be absent from the whole message, usage included, and not just from
    // the part matched above.
    EXPECT_EQ(p.last_error().find("SECRET"), std::string::npos) << p.last_error();
    EXPECT_EQ(p.last_error().find("70000"), std::string::npos) << p.last_error();
  }
  auto p = setup_like();
  // The two limits themselves are accepted; the table above has 0 and 70000 refused.
  EXPECT_EQ(p.parse({"--port", "65535"}), std::nullopt);
  EXPECT_EQ(p.parse({"--port", "1"}), std::nullopt);
}

// The commands that speak Spanish get the parser's own words in Spanish too:
// no line of theirs is half one language, half the other.
TEST(ArgParser, SpanishFrameForTheCommandsThatSpeakIt) {
  ArgParser p("veltra-setup", "Vincula este equipo.", true, veltra::ArgLanguage::Spanish);
  p.option({"-e", "--email"}, "Correo.");
  p.option({"--port"}, "Puerto.", "51820", ArgType::Int).range(1, 65535);
  p.flag({"--yes", "-y"}, "Si.");
  // Declared before --password, the other way round from setup_like(), so the ambiguity error
  // below lists the candidates in this order.
  p.flag({"--password-stdin"}, "Stdin.");
  p.option({"--password"}, "Contrasena.");
  const std::string h = p.help();
  EXPECT_EQ(h.rfind("uso: veltra-setup [-h] [-e EMAIL] [--port PORT] [--yes] [--password-stdin]", 0), 0u) << h;
  EXPECT_NE(h.find("\nopciones:\n  -h, --help            muestra esta ayuda y termina\n"), std::string::npos) << h;
  EXPECT_NE(h.find("  --port PORT           Puerto. (por defecto: 51820)\n"), std::string::npos) << h;
  // The line ends right after the text: in Spanish an option without a default gets no note, where
  // the English help prints None.
  EXPECT_NE(h.find("  -e EMAIL, --email EMAIL\n                        Correo.\n"), std::string::npos) << h;
  EXPECT_NE(h.find("  --yes, -y             Si.\n"), std::string::npos) << h;
  // Looks for leftovers of the English frame anywhere in the help.
  for (const char* english : {"usage", "options", "default", "None", "False", "show this"})
    EXPECT_EQ(h.find(english), std::string::npos) << english << " in\n" << h;

  // The last two cases cover the plural and the singular of the count: two stray values give 2
  // valores, one gives 1 valor.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--port", "x"}, "veltra-setup: error: opcion --port: no es un numero entero"},
      {{"--port", "0"}, "veltra-setup: error: opcion --port: debe estar entre 1 y 65535"},
      {{"-e"}, "veltra-setup: error: opcion -e/--email: falta su valor"},
      {{"--yes=1"}, "veltra-setup: error: opcion --yes/-y: no lleva valor"},
      {{"--pass", "x"}, "veltra-setup: error: opcion ambigua: --pass puede ser --password-stdin, --password"},
      {{"--bogus", "x", "y"}, "veltra-setup: error: argumentos desconocidos: --bogus (y 2 valores)"},
      {{"z"}, "veltra-setup: error: argumentos desconocidos: 1 valor"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    // Whatever parse writes to stderr is captured and dropped around this call; the text is
    // checked through last_error() instead.
    EXPECT_EQ(p.parse(c.args), 2);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(p.last_error().rfind("uso: veltra-setup", 0), 0u) << p.last_error();
    // The leading newline requires the error to start a line of its own after the usage.
    EXPECT_NE(p.last_error().find("\n" + c.error), std::string::npos) << p.last_error();
  }
}
