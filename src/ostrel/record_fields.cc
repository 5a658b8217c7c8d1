/*
 * Reads single values out of untrusted JSON without throwing on a wrong type. The typed readers go
 * through field(), which finds the key, and then test the JSON type before converting, because a
 * conversion from the wrong type would throw. Whole numbers share int_value(), which accepts
 * several notations and applies the caller's range.
 */
#include "ostrel/record_fields.h"

#include <cmath>

#include "base/files.h"

namespace ostrel {

// The pointer leads into `map`, so it is valid only while that document lives unchanged. A key
// holding null gives a pointer to that null, not nullptr.
const Json* field(const Json& map, const char* key) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

std::optional<std::string> field_text(const Json& map, const char* key) {
  const Json* v = field(map, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::string> field_nonempty_text(const Json& map, const char* key) {
  auto text = field_text(map, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

std::optional<long long> int_value(const Json& v, long long lo, long long hi) {
  std::optional<long long> n;
  // Unsigned values must be tested first, since is_number_integer() is true for them too.
  if (v.is_number_unsigned()) {
    // above the signed range the conversion would wrap round
    if (v.get<unsigned long long>() <= static_cast<unsigned long long>(hi < 0 ? 0 : hi)) n = v.get<long long>();
  } else if (v.is_number_integer()) {
    n = v.get<long long>();
  } else if (v.is_number_float()) {
    // Converting a double outside the integer range is undefined: look first.
    double d = v.get<double>();
    // 25.0 gives 25, while 25.5 and infinity give nothing.
    if (std::isfinite(d) && d == std::floor(d) && d >= static_cast<double>(lo) && d <= static_cast<double>(hi))
      n = static_cast<long long>(d);
  } else if (v.is_string()) {
    std::string s = veltra::trim(v.get<std::string>());
    // Eighteen characters, sign included, always fit a long long, so std::stoll cannot overflow
    // below.
    bool digits = !s.empty() && s.size() <= 18;
    size_t start = !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
    // A lone sign has no digits to convert.
    if (start == s.size()) digits = false;
    for (size_t i = start; i < s.size() && digits; ++i) digits = s[i] >= '0' && s[i] <= '9';
    if (digits) n = std::stoll(s);
  }
  if (!n || *n < lo || *n > hi) return std::nullopt;
  return n;
}

std::optional<long long> field_int(const Json& map, const char* key, long long lo, long long hi) {
  const Json* v = field(map, key);
  if (!v) return std::nullopt;
  return int_value(*v, lo, hi);
}

std::optional<bool> field_bool(const Json& map, const char* key) {
  const Json* v = field(map, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

const Json* field_map(const Json& map, const char* key) {
  const Json* v = field(map, key);
  return v && v->is_object() ? v : nullptr;
}

std::optional<std::vector<std::string>> field_text_list(const Json& map, const char* key) {
  const Json* v = field(map, key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& item : *v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
    else if (item.is_number_integer()) out.push_back(item.dump());  // a name the backend sent as a number
  }
  return out;
}

std::string shown_value(const Json& value) {
  // Without the replace handler dump() throws on bytes that are not UTF-8.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace ostrel
