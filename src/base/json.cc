#include "base/json.h"

#include "base/messages.h"

#include "base/files.h"
#include "base/yaml_file.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <regex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace veltra {

namespace {

// Builds the value as nlohmann's own DOM parser does, but finds the keys of an
// object with more than a few of them through a hash index.
class IndexedDomBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit IndexedDomBuilder(Json& root) : root_(root) {}

  bool null() override { return value(nullptr); }
  bool boolean(bool v) override { return value(v); }
  bool number_integer(number_integer_t v) override { return value(v); }
  bool number_unsigned(number_unsigned_t v) override { return value(v); }
  bool number_float(number_float_t v, const string_t&) override { return value(v); }
  bool string(string_t& v) override { return value(std::move(v)); }
  bool binary(binary_t& v) override { return value(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override {
    open(place(Json::object()));
    return true;
  }
  bool key(string_t& k) override {
    next_ = &(*frames_.back().keys)[k];
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    open(place(Json::array()));
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    Json* value;
    std::optional<KeyIndex> keys;  // for an object
  };

  // Where a new value goes: the root, the end of the open array, or the
  // place of the key just read.
  Json* place(Json v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* parent = frames_.back().value;
    if (parent->is_array()) {
      parent->get_ref<Json::array_t&>().push_back(std::move(v));
      return &parent->get_ref<Json::array_t&>().back();
    }
    *next_ = std::move(v);
    return next_;
  }
  template <typename V>
  bool value(V&& v) {
    place(Json(std::forward<V>(v)));
    return true;
  }
  void open(Json* container) {
    frames_.push_back(Frame{container, container->is_object() ? std::optional<KeyIndex>(*container) : std::nullopt});
  }

  Json& root_;
  std::vector<Frame> frames_;
  Json* next_ = nullptr;
};

Json scalar_value(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  // A quoted scalar (or one with an explicit !!str tag) is a string, whatever it looks like.
  if (n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str") return s;
  static const std::regex null_re("~|null|Null|NULL|");
  static const std::regex true_re("y|Y|yes|Yes|YES|true|True|TRUE|on|On|ON");
  static const std::regex false_re("n|N|no|No|NO|false|False|FALSE|off|Off|OFF");
  static const std::regex int_re("[-+]?(0|[1-9][0-9_]*)");
  static const std::regex hex_re("[-+]?0x[0-9a-fA-F_]+");
  static const std::regex float_re("[-+]?([0-9][0-9_]*)?\\.[0-9_]*([eE][-+][0-9]+)?|[-+]?[0-9][0-9_]*[eE][-+]?[0-9]+");
  static const std::regex inf_re("[-+]?\\.(inf|Inf|INF)");
  static const std::regex nan_re("\\.(nan|NaN|NAN)");
  if (std::regex_match(s, null_re)) return nullptr;
  // Single letters y/n are strings for practical loaders; keep them text.
  if (s != "y" && s != "Y" && s != "n" && s != "N") {
    if (std::regex_match(s, true_re)) return true;
    if (std::regex_match(s, false_re)) return false;
  }
  auto strip = [](std::string v) {
    v.erase(std::remove(v.begin(), v.end(), '_'), v.end());
    return v;
  };
  // What looks like a number but holds none once the underscores are gone
  // ("._", "-._") or is out of range stays the text it is.
  try {
    if (std::regex_match(s, int_re)) return std::stoll(strip(s));
    if (std::regex_match(s, hex_re)) return std::stoll(strip(s), nullptr, 16);
    if (std::regex_match(s, float_re)) return std::stod(strip(s));
  } catch (const std::logic_error&) {
    return s;
  }
  if (std::regex_match(s, inf_re)) return s[0] == '-' ? -INFINITY : INFINITY;
  if (std::regex_match(s, nan_re)) return s;  // JSON holds no NaN; keep the text
  return s;
}

Json to_json(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
    case YAML::NodeType::Scalar:
      return scalar_value(n);
    case YAML::NodeType::Sequence: {
      Json a = Json::array();
      for (const auto& item : n) a.push_back(to_json(item));
      return a;
    }
    case YAML::NodeType::Map: {
      Json o = Json::object();
      for (const auto& kv : n) {
        Json key = to_json(kv.first);
        std::string k = key.is_string() ? key.get<std::string>() : json_text(key);
        if (kv.first.IsScalar() && !key.is_string()) k = kv.first.Scalar();
        o[k] = to_json(kv.second);
      }
      return o;
    }
  }
  return nullptr;
}

bool needs_quotes(const std::string& s) {
  if (s.empty()) return true;
  // A control character (a lone CR above all) can read back differently in
  // context than the probe below reads it alone: "x\r" probes as itself but,
  // once a line break follows it in the file, the CR joins that break and is
  // lost. Double quotes write every one of them as an escape.
  if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return true;
  YAML::Node probe;
  try {
    probe = YAML::Load(s);
  } catch (...) {
    return true;
  }
  if (!probe.IsScalar() || probe.Scalar() != s) return true;
  Json back = scalar_value(probe);
  return !back.is_string() || back.get<std::string>() != s;
}

void emit(YAML::Emitter& e, const Json& v) {
  if (v.is_object()) {
    if (v.empty()) {
      e << YAML::Flow << YAML::BeginMap << YAML::EndMap;
      return;
    }
    e << YAML::BeginMap;
    for (auto it = v.begin(); it != v.end(); ++it) {
      e << YAML::Key;
      if (needs_quotes(it.key())) e << YAML::DoubleQuoted;
      e << it.key() << YAML::Value;
      emit(e, it.value());
    }
    e << YAML::EndMap;
  } else if (v.is_array()) {
    if (v.empty()) {
      e << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
      return;
    }
    e << YAML::BeginSeq;
    for (const auto& item : v) emit(e, item);
    e << YAML::EndSeq;
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (needs_quotes(s)) e << YAML::DoubleQuoted;
    e << s;
  } else if (v.is_null()) {
    e << YAML::Null;
  } else if (v.is_boolean()) {
    e << YAML::TrueFalseBool << v.get<bool>();
  } else if (v.is_number_integer()) {
    e << v.get<long long>();
  } else if (v.is_number_unsigned()) {
    e << v.get<unsigned long long>();
  } else if (v.is_number_float()) {
    // A whole number written as a float ("0" for 0.0) would read back as an
    // integer: a value that was a float stays one in the file.
    YAML::Emitter number;
    number << v.get<double>();
    std::string text = number.c_str();
    if (text.find_first_of(".eEnN") == std::string::npos) text += ".0";
    e << text;
  } else {
    e << v.dump();
  }
}

}  // namespace

Json parse_yaml(const std::string& text) {
  try {
    YAML::Node n = YAML::Load(text);
    return to_json(n);
  } catch (const YAML::Exception& ex) {
    // yaml-cpp words its errors in English only: a Spanish command names the place.
    if (message_language() == MessageLanguage::English) throw YamlError(ex.what());
    throw YamlError(ex.mark.is_null() ? std::string("no es YAML valido")
                                      : "no es YAML valido (linea " + std::to_string(ex.mark.line + 1) + ", columna " +
                                            std::to_string(ex.mark.column + 1) + ")");
  }
}

Json parse_yaml_file(const std::filesystem::path& path) {
  std::string text = read_file_or_throw(path);
  try {
    return parse_yaml(text);
  } catch (const YamlError& e) {
    throw YamlError(path.string() + ": " + e.what());
  }
}

std::string dump_yaml(const Json& value) {
  YAML::Emitter e;
  e.SetIndent(2);
  emit(e, value);
  std::string out = e.c_str();
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

std::string json_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};  // nothing to show: never the word of some language for it
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  // Lists and maps read from YAML may hold text that is not UTF-8: show it
  // with replacement characters rather than failing the caller.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool json_truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

KeyIndex::KeyIndex(Json& object) : items_(&static_cast<Items&>(object.get_ref<Json::object_t&>())) {
  if (items_->size() > kLinear) index_all();
}

void KeyIndex::index_all() {
  for (std::size_t i = 0; i < items_->size(); ++i) at_.emplace((*items_)[i].first, i);
}

Json& KeyIndex::operator[](const std::string& key) {
  Items& items = *items_;
  std::size_t at = items.size();
  if (!at_.empty()) {
    if (auto found = at_.find(key); found != at_.end()) at = found->second;
  } else {
    for (std::size_t i = 0; i < items.size(); ++i)
      if (items[i].first == key) at = i;
  }
  if (at == items.size()) {
    items.emplace_back(key, nullptr);
    if (!at_.empty()) at_.emplace(key, at);
    else if (items.size() > kLinear) index_all();
  }
  return items[at].second;
}

Json parse_json(const std::string& text) {
  Json root;
  IndexedDomBuilder builder(root);
  if (!Json::sax_parse(text, &builder)) return Json(Json::value_t::discarded);
  return root;
}

}  // namespace veltra
