/*
 * Turns command-line words into stored options and writes the usage, help and error texts. Options
 * are declared first with flag(), option() and range(); parse() then walks the arguments, using
 * resolve() to match each one to a declaration. Switches end up in flags_ and checked values,
 * still as text, in values_, where is_set(), value() and number() read them by key. Most errors
 * end the parse at once, while unknown arguments are gathered and reported together at the end.
 */
#include "base/argparse.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <sstream>

namespace veltra {

namespace {

std::string upper_key(const std::string& key) {
  std::string out;
  for (char c : key) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Greedy word wrap of `text` at `width` columns, each line after the first
// indented by `indent` blanks.
std::string wrap(const std::string& text, size_t first_col, size_t indent, size_t width) {
  std::istringstream words(text);
  std::string word, out;
  // Counting starts at first_col because the caller has already filled the line up to there.
  size_t col = first_col;
  bool line_start = true;
  while (words >> word) {
    // With width 78, a five-letter word at column 72 still fits (72 + 1 + 5 = 78), but at column
    // 73 it moves to the next line. A word at the start of a line is never moved, so one longer
    // than the width simply runs over.
    if (!line_start && col + 1 + word.size() > width) {
      out += "\n" + std::string(indent, ' ');
      col = indent;
      line_start = true;
    }
    if (!line_start) {
      out += ' ';
      ++col;
    }
    out += word;
    col += word.size();
    line_start = false;
  }
  return out;
}

bool valid_number(const std::string& text, ArgType type) {
  if (type == ArgType::Text) return true;
  try {
    // The whole text must be used: for "12abc" stol stops after 2 of 5 characters, so it is
    // refused. Empty text and numbers out of the type's range throw, and are refused in the catch.
    size_t used = 0;
    if (type == ArgType::Int)
      (void)std::stol(text, &used);
    else
      (void)std::stod(text, &used);
    return used == text.size();
  } catch (...) {
    return false;
  }
}

}  // namespace

ArgParser::ArgParser(std::string prog, std::string description, bool show_defaults, ArgLanguage language)
    : prog_(std::move(prog)),
      description_(std::move(description)),
      show_defaults_(show_defaults),
      language_(language) {}

// The returned reference points into options_ and holds only until the next option is added, so
// callers finish filling it in straight away.
ArgParser::Option& ArgParser::add(const std::vector<std::string>& names, const std::string& help) {
  Option s;
  s.names = names;
  s.help = help;
  std::string key;
  // {"-uc", "--upnp_conf"} gets the key "upnp_conf", {"-x"} gets "x", and "--dry-run" becomes
  // "dry_run", as dashes inside a name turn into underscores.
  for (const auto& n : names)
    if (n.rfind("--", 0) == 0) {
      key = n.substr(2);
      break;
    }
  if (key.empty() && !names.empty()) key = names[0].substr(names[0].find_first_not_of('-'));
  for (auto& c : key)
    if (c == '-') c = '_';
  s.key = key;
  options_.push_back(s);
  return options_.back();
}

ArgParser& ArgParser::flag(const std::vector<std::string>& names, const std::string& help) {
  add(names, help);
  return *this;
}

ArgParser& ArgParser::option(const std::vector<std::string>& names, const std::string& help,
                             std::optional<std::string> default_value, ArgType type, const std::string& metavar) {
  Option& s = add(names, help);
  s.takes_value = true;
  s.default_value = std::move(default_value);
  s.type = type;
  s.metavar = metavar.empty() ? upper_key(s.key) : metavar;
  return *this;
}

const ArgParser::Option* ArgParser::find(const std::string& name) const {
  for (const auto& s : options_)
    for (const auto& n : s.names)
      if (n == name) return &s;
  return nullptr;
}

std::optional<int> ArgParser::error(const std::string& message) {
  // usage() already ends with a newline, so the message starts on its own line.
  last_error_ = usage() + prog_ + ": error: " + message;
  std::cerr << last_error_ << std::endl;
  return 2;
}

std::optional<int> ArgParser::parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Starts at 1 because argv[0] is the program's name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse(args);
}

// Where an argument names an option: exactly, as the one long option its
// text begins ("--passw" for --password when nothing else begins so), or as
// a short option followed by its value or by more short flags ("-pSECRET",
// "-yp"). `attached` is what follows the option's name in the same argument.
ArgParser::Resolved ArgParser::resolve(const std::string& arg) const {
  Resolved r;
  // Plain words and a lone "-" name no option; the empty result tells the caller so.
  if (arg.size() < 2 || arg[0] != '-') return r;
  if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
    std::string name = arg;
    size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      name = arg.substr(0, eq);
      // "--password=" leaves attached set but empty, which is a given empty value and differs from
      // no "=" at all.
      r.attached = arg.substr(eq + 1);
    }
    r.shown = name;
    // An exact name wins before shortened ones are tried, so "--port" stays usable beside a
    // "--port-range".
    if ((r.opt = find(name))) return r;
    for (const auto& s : options_)
      for (const auto& n : s.names)
        if (n.rfind("--", 0) == 0 && n.rfind(name, 0) == 0) {
          // Two long names of the same option may both match a beginning without making it
          // ambiguous; only a second option does that.
          if (std::find(r.candidates.begin(), r.candidates.end(), n) == r.candidates.end()) r.candidates.push_back(n);
          if (!r.opt) r.opt = &s;
          else if (r.opt != &s) r.ambiguous = true;
        }
    if (r.ambiguous) r.opt = nullptr;
    return r;
  }
  // Only the first two characters are kept for messages, so "-pSECRET" is shown as "-p".
  r.shown = arg.substr(0, 2);
  // The whole argument is tried first, so a short name of several letters such as "-uc" is not
  // read as "-u" with the value "c".
  if ((r.opt = find(arg))) {
    r.shown = arg;
    return r;
  }
  if (arg[1] != '-' && (r.opt = find(arg.substr(0, 2)))) r.attached = arg.substr(2);
  return r;
}

std::optional<int> ArgParser::parse(const std::vector<std::string>& args) {
  // Results of an earlier parse are dropped, so one parser can be used again.
  values_.clear();
  flags_.clear();
  last_error_.clear();
  std::vector<std::string> unrecognized;
  size_t stray_words = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "--") {
      // The end of the options: what follows are words, whatever they begin with.
      stray_words += args.size() - i - 1;
      break;
    }
    // Help takes effect when the walk reaches it: an earlier bad value has already ended with 2,
    // but earlier unknown arguments have not, and the status is 0.
    if (arg == "-h" || arg == "--help") {
      std::cout << help() << std::flush;
      return 0;
    }
    Resolved r = resolve(arg);
    if (r.ambiguous) {
      std::string list;
      for (const auto& c : r.candidates) list += (list.empty() ? "" : ", ") + c;
      return error(say("ambiguous option: ", "opcion ambigua: ") + r.shown + say(" could match ", " puede ser ") + list);
    }
    if (!r.opt) {
      // Never repeat what may be a value (a mistyped --password=...).
      if (arg.size() > 1 && arg[0] == '-') unrecognized.push_back(r.shown);
      else ++stray_words;
      continue;
    }
    // Short flags may share one argument ("-yp"): each flag hands the rest on.
    while (r.opt && !r.opt->takes_value) {
      // For "-yp X", the first round sets y and hands on "-p", which takes a value, so the loop
      // ends and X is read from the next argument.
      const Option* opt = r.opt;
      bool long_form = r.shown.rfind("--", 0) == 0;
      // A long switch takes no value, so "--once=1" is an error.
      if (r.attached && (long_form || r.attached->empty()))
        return error(say("argument ", "opcion ") + shown_names(*opt) + say(": ignored explicit argument", ": no lleva valor"));
      flags_[opt->key] = true;
      if (!r.attached) break;
      std::string rest = "-" + *r.attached;
      r = resolve(rest);
      // The rest must again be short options: "-y-once" would turn into "--once" here and is
      // refused.
      if (!r.opt || r.shown.rfind("--", 0) == 0 || r.ambiguous)
        return error(say("argument ", "opcion ") + shown_names(*opt) + say(": ignored explicit argument", ": no lleva valor"));
    }
    // A switch was recorded in the loop above; only options with a value go on.
    if (!r.opt || !r.opt->takes_value) continue;
    const Option* opt = r.opt;
    // An attached value comes first, then the next argument unless it names an option. A negative
    // number such as "-5" therefore passes as a value as long as no option matches it.
    std::string value;
    if (r.attached) {
      value = *r.attached;
    } else if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
      value = args[++i];
    } else {
      return error(say("argument ", "opcion ") + shown_names(*opt) + say(": expected one argument", ": falta su valor"));
    }
    if (!valid_number(value, opt->type))
      return error(say("argument ", "opcion ") + shown_names(*opt) +
                   (opt->type == ArgType::Int ? say(": invalid int value", ": no es un numero entero")
                                              : say(": invalid float value", ": no es un numero")));
    if (opt->range) {
      // Both bounds are allowed values. Comparing as double serves whole and decimal numbers
      // alike.
      double n = std::stod(value);
      if (n < opt->range->first || n > opt->range->second)
        return error(say("argument ", "opcion ") + shown_names(*opt) + say(": must be between ", ": debe estar entre ") +
                     std::to_string(opt->range->first) + say(" and ", " y ") + std::to_string(opt->range->second));
    }
    // An option given twice keeps its last value.
    values_[opt->key] = value;
  }
  // Stray words are only counted, since one may be a misplaced secret: "--foo=1 a b" with no such
  // option reports "--foo (and 2 values)".
  if (!unrecognized.empty() || stray_words) {
    std::string list;
    for (const auto& u : unrecognized) list += (list.empty() ? "" : " ") + u;
    if (stray_words) {
      std::string more = std::to_string(stray_words) +
                         (stray_words == 1 ? say(" value", " valor") : say(" values", " valores"));
      list += list.empty() ? more : say(" (and ", " (y ") + more + ")";
    }
    return error(say("unrecognized arguments: ", "argumentos desconocidos: ") + list);
  }
  return std::nullopt;
}

bool ArgParser::looks_like_option(const std::string& arg) const {
  // The help switches are not in options_, so resolve() would not know them.
  if (arg == "-h" || arg == "--help") return true;
  Resolved r = resolve(arg);
  return r.opt || r.ambiguous;
}

std::string ArgParser::shown_names(const Option& opt) {
  std::string shown;
  for (const auto& n : opt.names) shown += (shown.empty() ? "" : "/") + n;
  return shown;
}

ArgParser& ArgParser::range(long min, long max) {
  // Applies to the option declared just before, so it must follow option() directly; with none
  // declared it does nothing.
  if (!options_.empty()) options_.back().range = std::make_pair(min, max);
  return *this;
}

bool ArgParser::is_set(const std::string& key) const {
  auto it = flags_.find(key);
  // Only switches are recorded in flags_, so the key of an option with a value gives false, as
  // does an unknown key.
  return it != flags_.end() && it->second;
}

std::optional<std::string> ArgParser::value(const std::string& key) const {
  auto it = values_.find(key);
  // A parsed value goes before the declared default; an unknown key gives nothing.
  if (it != values_.end()) return it->second;
  for (const auto& s : options_)
    if (s.key == key) return s.default_value;
  return std::nullopt;
}

double ArgParser::number(const std::string& key) const {
  auto v = value(key);
  // Gives 0 when there is neither a value nor a default. parse() does not check defaults, so a
  // default that is not a number makes stod throw here.
  return v ? std::stod(*v) : 0.0;
}

std::string ArgParser::usage() const {
  std::string line = say("usage: ", "uso: ") + prog_;
  std::string text = line + " [-h]";
  size_t col = text.size();
  // Continuation lines start under "[-h]": "usage: upnp" has 11 characters, so they are indented
  // by 12.
  size_t indent = line.size() + 1;
  for (const auto& s : options_) {
    std::string part = "[" + s.names[0] + (s.takes_value ? " " + s.metavar : "") + "]";
    if (col + 1 + part.size() > 78) {
      text += "\n" + std::string(indent, ' ') + part;
      col = indent + part.size();
    } else {
      text += " " + part;
      col += 1 + part.size();
    }
  }
  return text + "\n";
}

std::string ArgParser::help() const {
  std::string out = usage() + "\n";
  if (!description_.empty()) out += description_ + "\n\n";
  out += say("options:\n", "opciones:\n");
  auto entry = [&out](const std::string& invocation, const std::string& help) {
    const size_t help_col = 24;
    std::string line = "  " + invocation;
    // Invocations of up to 20 characters share the line with their help, which starts at column
    // 24; longer ones push it to the next line.
    if (line.size() + 2 <= help_col) {
      line += std::string(help_col - line.size(), ' ');
    } else {
      line += "\n" + std::string(help_col, ' ');
    }
    out += line + wrap(help, help_col, help_col, 78) + "\n";
  };
  entry("-h, --help", say("show this help message and exit", "muestra esta ayuda y termina"));
  for (const auto& s : options_) {
    std::string inv;
    for (const auto& n : s.names) inv += (inv.empty() ? "" : ", ") + n + (s.takes_value ? " " + s.metavar : "");
    std::string help = s.help;
    // In English each entry gets a default, "None" for an option without one and "False" for a
    // switch.
    if (show_defaults_ && language_ == ArgLanguage::English) {
      std::string def = s.takes_value ? s.default_value.value_or("None") : "False";
      help += " (default: " + def + ")";
    } else if (show_defaults_ && s.takes_value && s.default_value) {
      help += " (por defecto: " + *s.default_value + ")";  // nothing to say of an option without one, or of a switch
    }
    entry(inv, help);
  }
  return out;
}

}  // namespace veltra
