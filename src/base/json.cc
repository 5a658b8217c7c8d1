#include "base/json.h"

#include "base/files.h"
#include "base/yaml_file.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <regex>

namespace veltra {

namespace {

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
  try {
    if (std::regex_match(s, int_re)) return std::stoll(strip(s));
    if (std::regex_match(s, hex_re)) return std::stoll(strip(s), nullptr, 16);
    if (std::regex_match(s, float_re) && s != "." && s != "+." && s != "-.") return std::stod(strip(s));
  } catch (const std::out_of_range&) {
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
    e << v.get<double>();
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
    throw YamlError(ex.what());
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
  if (v.is_null()) return "None";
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

}  // namespace veltra
