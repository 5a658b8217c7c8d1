#pragma once
// The dynamic value type of the system: JSON that keeps the order of its keys
// (key order is part of the files and messages the system writes). YAML files
// are read into and written from the same type.

#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace veltra {

using Json = nlohmann::ordered_json;

class YamlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The same value as Json::parse(text, nullptr, false): a discarded value
// when the text is not one JSON value. Json keeps an object's keys in a list,
// so its own parser looks every key up in the list before adding it, which
// grows with the square of the number of keys (tens of milliseconds for a
// registry of thousands of clients); this one indexes the keys of large
// objects. Duplicate keys behave as there: the last value, at the place of the
// first.
Json parse_json(const std::string& text);

// The place of a key in one Json object, found through a hash index once the
// object has more than a few keys (Json itself walks the whole list for every
// key). operator[] adds a missing key as null at the end, as Json's does.
// While an index is in use, its object grows only through it.
class KeyIndex {
 public:
  explicit KeyIndex(Json& object);
  Json& operator[](const std::string& key);

 private:
  using Items = std::vector<std::pair<const std::string, Json>>;  // what a Json object is made of
  static constexpr std::size_t kLinear = 16;
  void index_all();
  Items* items_;
  std::unordered_map<std::string, std::size_t> at_;  // empty while the object is small
};

// Parses YAML text as a YAML 1.1 loader would type it: plain scalars become
// null (~, null, empty), booleans (true/false/yes/no/on/off in their usual
// cases), integers, floats or strings; quoted scalars stay strings. An empty
// document gives null. Throws YamlError with the parser's message.
Json parse_yaml(const std::string& text);

// Writes a value as block-style YAML, keys in their order, strings quoted
// whenever reading them back would give another type.
std::string dump_yaml(const Json& value);

// The value as display text: strings as they are, other scalars as JSON.
std::string json_text(const Json& value);

// Python-like truth value: null, false, 0, "" and empty containers are false.
bool json_truthy(const Json& value);

}  // namespace veltra
