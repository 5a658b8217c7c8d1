#pragma once
// Reading one field of a JSON document that came from outside (a backend
// answer, a state file another process or a crash left behind) into a typed
// value. Each reader answers nothing when the key is absent, null or of
// another type, so that the record that uses it falls back to its default;
// none of them throws, whatever the document holds.

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace ostrel {

using veltra::Json;

// The key's value when the document is a map holding it, else nullptr.
const Json* field(const Json& map, const char* key);

// A text: only a JSON string counts.
std::optional<std::string> field_text(const Json& map, const char* key);
// The same, an empty text counting as absent too.
std::optional<std::string> field_nonempty_text(const Json& map, const char* key);

// A whole number between `lo` and `hi`: a JSON integer, a float with no
// fraction, or a text of decimal digits (with blanks around). Anything else,
// or a number outside the range, is nothing.
std::optional<long long> field_int(const Json& map, const char* key, long long lo, long long hi);
std::optional<long long> int_value(const Json& value, long long lo, long long hi);

// A boolean: only JSON true and false.
std::optional<bool> field_bool(const Json& map, const char* key);

// A map (object), when the key holds one.
const Json* field_map(const Json& map, const char* key);

// A list of texts, when the key holds a list; whole numbers in it become
// their text, other items that are not texts are left out.
std::optional<std::vector<std::string>> field_text_list(const Json& map, const char* key);

// The value as a log line shows it: its JSON form (texts quoted), bytes that
// are not UTF-8 replaced.
std::string shown_value(const Json& value);

}  // namespace ostrel
