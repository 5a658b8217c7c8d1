#pragma once
// Command-line options for the console commands, parsed and explained the way
// their users know them: "usage: prog [-h] [-x X] ...", an options list with
// each option's default, "prog: error: ..." with exit status 2 on bad input;
// in Spanish ("uso:", "opciones:") for the commands that speak it.
//
//   ArgParser p("upnp", "Abre los puertos ...", /*show_defaults=*/true);
//   p.option({"-uc", "--upnp_conf"}, "YAML con los puertos ...");
//   p.flag({"--once"}, "Aplica los puertos una vez y termina.");
//   p.option({"--interval"}, "Segundos entre renovaciones.", "120", ArgType::Float);
//   if (auto code = p.parse(argc, argv)) return *code;   // -h, or an error
//   double interval = p.number("interval");

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltra {

enum class ArgType { Text, Int, Float };

// The language of the parser's own words (usage, options list, errors): the
// command's own. The console commands speak Spanish; DDNS speaks English.
enum class ArgLanguage { English, Spanish };

class ArgParser {
 public:
  ArgParser(std::string prog, std::string description, bool show_defaults = false,
            ArgLanguage language = ArgLanguage::English);

  // A switch that is off unless given. The key is the first long name without
  // dashes (else the first name without its dash).
  ArgParser& flag(const std::vector<std::string>& names, const std::string& help);
  // An option taking one value; nothing (shown as None) when no default.
  ArgParser& option(const std::vector<std::string>& names, const std::string& help,
                    std::optional<std::string> default_value = std::nullopt, ArgType type = ArgType::Text,
                    const std::string& metavar = {});

  // Parses argv[1..]. Returns nothing to go on; otherwise the exit status to end
  // with: 0 after printing the help (-h/--help) to standard output, 2 after
  // printing the usage and the error to standard error.
  // Values may follow in the next argument, after "=" ("--password=X"), or
  // straight after a short option ("-pX"); short flags combine ("-yp X");
  // a long option may be shortened while only one option begins so; "--"
  // ends the options (what follows is never taken for one).
  // Error messages never repeat a value.
  std::optional<int> parse(int argc, const char* const* argv);
  std::optional<int> parse(const std::vector<std::string>& args);

  // Limits the last option's numeric value to [min, max]; outside it is a
  // usage error like any other.
  ArgParser& range(long min, long max);

  bool is_set(const std::string& key) const;
  std::optional<std::string> value(const std::string& key) const;
  double number(const std::string& key) const;

  std::string usage() const;
  std::string help() const;
  // What parse() printed for an error (tests), without the trailing newline.
  const std::string& last_error() const { return last_error_; }

 private:
  struct Option {
    std::vector<std::string> names;
    std::string key;
    std::string help;
    bool takes_value = false;
    std::optional<std::string> default_value;
    ArgType type = ArgType::Text;
    std::string metavar;
    std::optional<std::pair<long, long>> range;
  };
  struct Resolved {
    const Option* opt = nullptr;
    std::optional<std::string> attached;
    std::string shown;  // the option's name as typed, never its value
    bool ambiguous = false;
    std::vector<std::string> candidates;
  };
  Resolved resolve(const std::string& arg) const;
  bool looks_like_option(const std::string& arg) const;
  static std::string shown_names(const Option& opt);
  Option& add(const std::vector<std::string>& names, const std::string& help);
  const Option* find(const std::string& name) const;
  std::optional<int> error(const std::string& message);
  // The parser's own words in its language: `en` or `es`.
  const char* say(const char* en, const char* es) const { return language_ == ArgLanguage::Spanish ? es : en; }

  std::string prog_;
  std::string description_;
  bool show_defaults_;
  ArgLanguage language_;
  std::vector<Option> options_;
  std::map<std::string, std::string> values_;
  std::map<std::string, bool> flags_;
  std::string last_error_;
};

}  // namespace veltra
