#pragma once
// The schema of a settings file: for every key its type, accepted range,
// default and meaning, in one table that the loader checks values against
// and that the documentation is printed from. A value outside its range is
// refused at load with an error naming the file, the key, the value and what
// is accepted; nothing reads the raw text after that.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"

namespace veltra {

enum class SettingType {
  Text,     // one line of UTF-8
  Path,     // one line of UTF-8 naming a file or folder
  Integer,  // whole number within [min, max]
  Boolean,  // true/false, yes/no, on/off, 1/0
  Choice,   // one of a few words, compared without regard to case, given as the schema writes it
  TextList,  // a list of texts, or one text of comma-separated items
  Interface,  // a network interface name: 1 to 15 of A-Z a-z 0-9 _ = + . -, not starting with -
  IPv4        // a dotted-quad IPv4 address
};

struct SettingSpec {
  const char* key;  // as written in the file ("wireguard.keepalive", "[agent] upnp_interval", "ExternalPort")
  SettingType type;
  long long min = 0;  // Integer only
  long long max = 0;
  const char* choices = "";        // Choice only: words separated by '/'
  const char* default_text = "";   // the default as the documentation shows it
  const char* meaning = "";        // one line
  // Text only: an empty text is a value of its own ("no DNS line") rather
  // than "not set"; null in YAML still means not set.
  bool empty_is_value = false;
};

// A settings value that its schema refuses.
class SettingsError : public std::runtime_error {
 public:
  SettingsError(std::string file, std::string key, std::string value, std::string accepted);
  // For settings files that cannot be read at all (no key to name).
  explicit SettingsError(const std::string& message);

  const std::string& file() const { return file_; }
  const std::string& key() const { return key_; }
  const std::string& value() const { return value_; }
  const std::string& accepted() const { return accepted_; }

 private:
  std::string file_, key_, value_, accepted_;
};

// Longest text and path values accepted (in bytes).
inline constexpr size_t MAX_TEXT_SETTING = 1024;
inline constexpr size_t MAX_PATH_SETTING = 4096;

// What a key accepts, in a form that reads the same in every language
// ("10..3600", "true/false", "auto/native/pivpn").
std::string accepted_range(const SettingSpec& spec);

// The value checked against its spec and normalised: an Integer as a JSON
// integer, a Boolean as a JSON boolean, a Choice in lower case, a TextList as
// a JSON array of trimmed non-empty texts, Text, Path, Interface and IPv4 as
// strings. Text values come trimmed; null or blank text gives null (not set),
// except that a Text key with empty_is_value gives "" for a blank text. Throws SettingsError naming `file` and the key.
Json check_setting(const SettingSpec& spec, const Json& value, const std::string& file);

// The value as the error shows it: quoted, escaped, cut to a readable length.
std::string shown_value(const Json& value);

// Whether the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view text);

// The schema as a Markdown table: Key | Type | Accepted | Default | Meaning.
std::string schema_table_markdown(const std::vector<SettingSpec>& specs);

}  // namespace veltra
