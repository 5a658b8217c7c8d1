#include "base/argparse.h"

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
  size_t col = first_col;
  bool line_start = true;
  while (words >> word) {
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

ArgParser::ArgParser(std::string prog, std::string description, bool show_defaults)
    : prog_(std::move(prog)), description_(std::move(description)), show_defaults_(show_defaults) {}

ArgParser::Option& ArgParser::add(const std::vector<std::string>& names, const std::string& help) {
  Option s;
  s.names = names;
  s.help = help;
  std::string key;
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
  last_error_ = usage() + prog_ + ": error: " + message;
  std::cerr << last_error_ << std::endl;
  return 2;
}

std::optional<int> ArgParser::parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse(args);
}

std::optional<int> ArgParser::parse(const std::vector<std::string>& args) {
  values_.clear();
  flags_.clear();
  last_error_.clear();
  std::vector<std::string> unrecognized;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << help() << std::flush;
      return 0;
    }
    std::optional<std::string> inline_value;
    size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    const Option* opt = arg.size() > 1 && arg[0] == '-' ? find(arg) : nullptr;
    if (!opt) {
      unrecognized.push_back(args[i]);
      continue;
    }
    std::string shown;
    for (const auto& n : opt->names) shown += (shown.empty() ? "" : "/") + n;
    if (!opt->takes_value) {
      if (inline_value) return error("argument " + shown + ": ignored explicit argument '" + *inline_value + "'");
      flags_[opt->key] = true;
      continue;
    }
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-' && find(args[i + 1]))) {
      value = args[++i];
    } else {
      return error("argument " + shown + ": expected one argument");
    }
    if (!valid_number(value, opt->type))
      return error("argument " + shown + ": invalid " + (opt->type == ArgType::Int ? "int" : "float") +
                   " value: '" + value + "'");
    values_[opt->key] = value;
  }
  if (!unrecognized.empty()) {
    std::string list;
    for (const auto& u : unrecognized) list += (list.empty() ? "" : " ") + u;
    return error("unrecognized arguments: " + list);
  }
  return std::nullopt;
}

bool ArgParser::is_set(const std::string& key) const {
  auto it = flags_.find(key);
  return it != flags_.end() && it->second;
}

std::optional<std::string> ArgParser::value(const std::string& key) const {
  auto it = values_.find(key);
  if (it != values_.end()) return it->second;
  for (const auto& s : options_)
    if (s.key == key) return s.default_value;
  return std::nullopt;
}

double ArgParser::number(const std::string& key) const {
  auto v = value(key);
  return v ? std::stod(*v) : 0.0;
}

std::string ArgParser::usage() const {
  std::string line = "usage: " + prog_;
  std::string text = line + " [-h]";
  size_t col = text.size();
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
  out += "options:\n";
  auto entry = [&out](const std::string& invocation, const std::string& help) {
    const size_t help_col = 24;
    std::string line = "  " + invocation;
    if (line.size() + 2 <= help_col) {
      line += std::string(help_col - line.size(), ' ');
    } else {
      line += "\n" + std::string(help_col, ' ');
    }
    out += line + wrap(help, help_col, help_col, 78) + "\n";
  };
  entry("-h, --help", "show this help message and exit");
  for (const auto& s : options_) {
    std::string inv;
    for (const auto& n : s.names) inv += (inv.empty() ? "" : ", ") + n + (s.takes_value ? " " + s.metavar : "");
    std::string help = s.help;
    if (show_defaults_) {
      std::string def = s.takes_value ? s.default_value.value_or("None") : "False";
      help += " (default: " + def + ")";
    }
    entry(inv, help);
  }
  return out;
}

}  // namespace veltra
