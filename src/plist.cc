/*
 * Turns a JSON value into an XML property list by walking it recursively. plist_xml writes the
 * fixed header, hands the value to write_value, which appends to one shared string, and closes the
 * root element. An exception on a null at any depth leaves the caller with no partial text.
 */
#include "plist.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace veltra {

namespace {

// Each source character is handled once, so the ampersands of inserted entities are not escaped
// again. Quotes stay as they are, which is valid because the result is used only as element text,
// not in attributes.
std::string xml_escape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

void write_value(std::string& out, const Json& v, int depth) {
  const std::string indent(depth, '\t');
  if (v.is_object()) {
    // Sorting makes the output independent of the order in which the object yields its keys.
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    out += indent + "<dict>\n";
    for (const auto& k : keys) {
      out += indent + "\t<key>" + xml_escape(k) + "</key>\n";
      // The value goes one level deeper, which puts it in the same column as its key line, written
      // with one extra tab.
      write_value(out, v.at(k), depth + 1);
    }
    out += indent + "</dict>\n";
  } else if (v.is_array()) {
    out += indent + "<array>\n";
    for (const auto& item : v) write_value(out, item, depth + 1);
    out += indent + "</array>\n";
  } else if (v.is_string()) {
    out += indent + "<string>" + xml_escape(v.get<std::string>()) + "</string>\n";
  } else if (v.is_boolean()) {
    out += indent + (v.get<bool>() ? "<true/>\n" : "<false/>\n");
  } else if (v.is_number_integer()) {
    out += indent + "<integer>" + v.dump() + "</integer>\n";
  } else if (v.is_number_float()) {
    out += indent + "<real>" + v.dump() + "</real>\n";
  } else {
    throw std::invalid_argument("a property list cannot hold null");
  }
}

}  // namespace

std::string plist_xml(const Json& value) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  write_value(out, value, 0);
  out += "</plist>\n";
  return out;
}

}  // namespace veltra
