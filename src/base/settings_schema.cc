/*
 * Checks configuration values against their SettingSpec and turns them into one normal JSON form.
 * check_setting() picks the rule by the spec's type, and either returns the cleaned value or
 * throws a SettingsError that names the file, the key, the shortened value and what is accepted.
 * accepted_range() supplies that last text and also fills the Markdown table, so errors and
 * documentation agree. Its wording is separate from the checks themselves: a changed rule must be
 * changed in both places.
 */
#include "base/settings_schema.h"

#include <cctype>
#include <climits>
#include <cmath>

#include "base/files.h"
#include "base/strfmt.h"

namespace veltra {

namespace {

// How much of a refused value the error repeats.
constexpr size_t SHOWN_VALUE_CHARS = 60;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Keeps empty pieces: "a,,b" gives three, and an empty text gives one empty piece.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // The <= lets a separator at the very end yield a last empty piece, so "1.2.3.4." has five parts
  // and is refused as an address.
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool has_control(std::string_view text) {
  // The bytes are read as unsigned; as signed chars, the UTF-8 bytes from 0x80 up would be
  // negative and count as control characters.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

const char* type_name(SettingType type) {
  switch (type) {
    case SettingType::Text: return "text";
    case SettingType::Path: return "path";
    case SettingType::Integer: return "integer";
    case SettingType::Boolean: return "boolean";
    case SettingType::Choice: return "choice";
    case SettingType::TextList: return "list of texts";
    case SettingType::Interface: return "interface name";
    case SettingType::IPv4: return "IPv4 address";
  }
  return "?";
}

// Whole numbers written as digits, with an optional sign; nothing else.
std::optional<long long> integer_of(const Json& v) {
  // Tested first because the JSON library also calls unsigned numbers integers, and one above
  // LLONG_MAX would turn negative in the signed read below.
  if (v.is_number_unsigned()) {
    auto n = v.get<unsigned long long>();
    if (n <= static_cast<unsigned long long>(LLONG_MAX)) return static_cast<long long>(n);
    return std::nullopt;
  }
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Below 9e15 a double still holds each whole number exactly (the limit is 2^53, about
    // 9.007e15). So 8080.0 is taken as 8080, while 1.5 is refused.
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9e15) return static_cast<long long>(d);
    return std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  std::string s = trim(v.get_ref<const std::string&>());
  size_t digits = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  // Refuses an empty text or a lone sign. At most 18 digits are let through, leading zeros
  // included, so stoll cannot overflow: LLONG_MAX has 19.
  if (digits == s.size() || s.size() - digits > 18) return std::nullopt;
  for (size_t i = digits; i < s.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  return std::stoll(s);
}

}  // namespace

// The base class is initialised before the members, so the message is built while the four strings
// are still intact; only then are they moved.
SettingsError::SettingsError(std::string file, std::string key, std::string value, std::string accepted)
    : std::runtime_error(strfmt("%s: %s = %s no es valido (se acepta: %s)", file, key, value, accepted)),
      file_(std::move(file)),
      key_(std::move(key)),
      value_(std::move(value)),
      accepted_(std::move(accepted)) {}

SettingsError::SettingsError(const std::string& message) : std::runtime_error(message) {}

bool valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the length of the sequence. A stray continuation byte, or
    // 0xf8 and above, gives 0 and is refused, as is a sequence cut off by the end of the text.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > text.size()) return false;
    unsigned long cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    static const unsigned long MIN_FOR_LEN[] = {0, 0, 0x80, 0x800, 0x10000};
    // Example: the bytes c0 af have length 2 and decode to 0x2f, which is below the minimum of
    // 0x80 for two bytes, so this second spelling of "/" is refused.
    if (cp < MIN_FOR_LEN[len] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return false;
    i += len;
  }
  return true;
}

std::string shown_value(const Json& value) {
  // Values that are not strings are shown as compact JSON. The replace handler matters because
  // dump would otherwise throw on invalid UTF-8 inside a list, hiding the error being reported.
  if (!value.is_string()) return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  const std::string& s = value.get_ref<const std::string&>();
  std::string shown = printable(utf8_prefix(s, SHOWN_VALUE_CHARS));
  // The count is the size of the whole string, not of the part left out.
  if (utf8_prefix(s, SHOWN_VALUE_CHARS).size() < s.size()) shown += strfmt("... (%s bytes)", s.size());
  return "\"" + shown + "\"";
}

std::string accepted_range(const SettingSpec& spec) {
  switch (spec.type) {
    case SettingType::Integer: return strfmt("%s..%s", spec.min, spec.max);
    case SettingType::Boolean: return "true/false/yes/no/on/off/1/0";
    case SettingType::Choice: return spec.choices;
    case SettingType::Text: return strfmt("UTF-8, 1 line, <= %s bytes", MAX_TEXT_SETTING);
    case SettingType::Path: return strfmt("UTF-8, 1 line, <= %s bytes", MAX_PATH_SETTING);
    case SettingType::TextList: return strfmt("list or comma-separated, each UTF-8, <= %s bytes", MAX_TEXT_SETTING);
    case SettingType::Interface: return "1-15 of A-Z a-z 0-9 _ = + . -, not first -";
    case SettingType::IPv4: return "0.0.0.0..255.255.255.255";
  }
  return "?";
}

// A null result means "not set" for texts, paths, interfaces and addresses. Lists give an empty
// array instead, and integers, switches and choices refuse a null value.
Json check_setting(const SettingSpec& spec, const Json& value, const std::string& file) {
  auto refuse = [&]() -> SettingsError {
    return SettingsError(file, spec.key, shown_value(value), accepted_range(spec));
  };
  // One line of text; null and blanks mean "not set" (the default applies).
  auto text_of = [&](const Json& v, size_t limit) -> std::optional<std::string> {
    if (v.is_null()) return std::string();
    if (!v.is_string() && !v.is_number()) return std::nullopt;
    // Numbers are accepted as text, since YAML reads a bare 1234 as a number. The size limit
    // counts bytes after trimming.
    std::string s = v.is_string() ? trim(v.get_ref<const std::string&>()) : json_text(v);
    if (s.size() > limit || !valid_utf8(s) || has_control(s)) return std::nullopt;
    return s;
  };
  switch (spec.type) {
    case SettingType::Text:
    case SettingType::Path: {
      auto s = text_of(value, spec.type == SettingType::Path ? MAX_PATH_SETTING : MAX_TEXT_SETTING);
      if (!s) throw refuse();
      // With empty_is_value, a string that is empty or blank stays as "", a value in its own
      // right; a null still means "not set".
      if (s->empty() && !(spec.empty_is_value && value.is_string())) return nullptr;
      return *s;
    }
    case SettingType::Interface: {
      // Also a file name (<interface>.conf): no separators, no "..".
      auto s = text_of(value, MAX_TEXT_SETTING);
      if (!s) throw refuse();
      if (s->empty()) return nullptr;
      // Nor a leading '-', which a command would take for an option.
      bool ok = s->size() <= 15 && *s != "." && *s != ".." && (*s)[0] != '-';
      for (unsigned char c : *s)
        if (!std::isalnum(c) && c != '_' && c != '=' && c != '+' && c != '.' && c != '-') ok = false;
      if (!ok) throw refuse();
      return *s;
    }
    case SettingType::IPv4: {
      auto s = text_of(value, MAX_TEXT_SETTING);
      if (!s) throw refuse();
      if (s->empty()) return nullptr;
      auto parts = split(*s, '.');
      bool ok = parts.size() == 4;
      for (const auto& part : parts) {
        if (!ok) break;
        // The order of the tests protects stoi, which is reached only with one to three digits and
        // so neither throws nor overflows. "256" passes the first three tests and fails the last.
        ok = !part.empty() && part.size() <= 3 &&
             part.find_first_not_of("0123456789") == std::string::npos && std::stoi(part) <= 255;
      }
      if (!ok) throw refuse();
      return *s;
    }
    case SettingType::Integer: {
      auto n = integer_of(value);
      if (!n || *n < spec.min || *n > spec.max) throw refuse();
      return *n;
    }
    case SettingType::Boolean: {
      if (value.is_boolean()) return value;
      // Only the whole numbers 0 and 1 count as switches; 2 and 1.0 both fall through to the
      // refusal.
      if (value.is_number_integer() && (value == 0 || value == 1)) return value == 1;
      if (value.is_string()) {
        std::string l = lower(trim(value.get_ref<const std::string&>()));
        if (l == "1" || l == "yes" || l == "true" || l == "on") return true;
        if (l == "0" || l == "no" || l == "false" || l == "off") return false;
      }
      throw refuse();
    }
    case SettingType::Choice: {
      // YAML reads a bare on/off as a switch: it names the choice "on" or "off".
      const Json given = value.is_boolean() ? Json(value.get<bool>() ? "on" : "off") : value;
      if (given.is_string()) {
        std::string l = lower(trim(given.get_ref<const std::string&>()));
        // Letter case is ignored in the comparison, but the word returned is spelled as in the
        // spec: with choices "Auto/off", "AUTO" gives "Auto".
        for (const auto& word : split(spec.choices, '/'))
          if (l == lower(word)) return word;
      }
      throw refuse();
    }
    case SettingType::TextList: {
      Json out = Json::array();
      if (value.is_null()) return out;
      std::vector<Json> items;
      if (value.is_array()) {
        items.assign(value.begin(), value.end());
      } else if (value.is_string()) {
        for (const auto& item : split(value.get_ref<const std::string&>(), ',')) items.emplace_back(item);
      } else {
        throw refuse();
      }
      // Blank items are dropped, so "a, ,b" gives ["a","b"]. One bad item refuses the whole
      // setting, and the error then shows the full value rather than the item.
      for (const auto& item : items) {
        auto s = text_of(item, MAX_TEXT_SETTING);
        if (!s) throw refuse();
        if (!s->empty()) out.push_back(*s);
      }
      return out;
    }
  }
  // Reached only when the type is none of the listed ones, as each case above returns or throws.
  throw refuse();
}

std::string schema_table_markdown(const std::vector<SettingSpec>& specs) {
  std::string out = "| Key | Type | Accepted | Default | Meaning |\n|---|---|---|---|---|\n";
  // A bare | would end the table cell, so "a|b" is written as "a\|b".
  auto cell = [](std::string s) {
    std::string o;
    for (char c : s) o += c == '|' ? std::string("\\|") : std::string(1, c);
    return o.empty() ? std::string("(empty)") : o;
  };
  for (const auto& s : specs)
    out += "| `" + std::string(s.key) + "` | " + type_name(s.type) + " | " + cell(accepted_range(s)) + " | " +
           cell(s.default_text) + " | " + cell(s.meaning) + " |\n";
  return out;
}

}  // namespace veltra
