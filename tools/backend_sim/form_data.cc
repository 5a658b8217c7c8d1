/*
 * Turns a request body into a FormData, with the Content-Type header choosing between the
 * URL-encoded and the multipart reader. Both readers append to the same FormData in the order of
 * the body. Trouble is reported in its error text and not by an exception; fields and files read
 * before the trouble stay in the result, so a caller has to look at error first.
 */
#include "form_data.h"

#include <QByteArray>

#include <algorithm>
#include <cctype>

namespace veltra::sim {

namespace {

// The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
// char can hold.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string strip(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// The size check keeps a lone quote from counting as both the opening and the closing one.
std::string unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// The value of `name=` among the ";"-separated parameters of a header value.
std::string header_param(std::string_view value, std::string_view name) {
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t end = value.find(';', pos);
    if (end == std::string_view::npos) end = value.size();
    std::string item = strip(value.substr(pos, end - pos));
    size_t eq = item.find('=');
    // Only the parameter's own name is lowered, so callers must pass name in lower case. For
    // `form-data; name="a"` the first item has no "=" and is passed over, the second yields a.
    if (eq != std::string::npos && lower(strip(item.substr(0, eq))) == name) return unquote(strip(item.substr(eq + 1)));
    pos = end + 1;
  }
  // An absent parameter and an empty one look the same to the caller.
  return {};
}

std::string percent_decode(std::string_view s) {
  std::string plus(s);
  // Must come before the decoding, so that an encoded plus survives: "a+b%2Bc" becomes "a b+c".
  std::replace(plus.begin(), plus.end(), '+', ' ');
  return QByteArray::fromPercentEncoding(QByteArray(plus.data(), static_cast<qsizetype>(plus.size()))).toStdString();
}

void parse_urlencoded(std::string_view body, FormData& form) {
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find('&', pos);
    if (end == std::string_view::npos) end = body.size();
    std::string_view item = body.substr(pos, end - pos);
    if (!item.empty()) {
      // Splits at the first "=", so "k=a=b" has the value "a=b". A name without "=" becomes a
      // field with an empty value, and empty items, as in "a&&b=1", are skipped.
      size_t eq = item.find('=');
      if (eq == std::string_view::npos)
        form.fields.emplace_back(percent_decode(item), "");
      else
        form.fields.emplace_back(percent_decode(item.substr(0, eq)), percent_decode(item.substr(eq + 1)));
    }
    pos = end + 1;
  }
}

void parse_multipart(std::string_view body, const std::string& boundary, FormData& form) {
  const std::string delimiter = "--" + boundary;
  size_t pos = body.find(delimiter);
  if (pos == std::string_view::npos) {
    form.error = "no boundary in body";
    return;
  }
  // At the top of each round pos is at the "--" of a delimiter. Leaving by break means a malformed
  // body; only the closing delimiter returns without an error.
  while (true) {
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") return;  // closing delimiter
    if (body.substr(pos, 2) != "\r\n") break;
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) break;
    std::string_view head = body.substr(pos, head_end - pos);
    size_t content_start = head_end + 4;
    // The line break before the delimiter belongs to the delimiter, so it is searched for together
    // with it and stays out of the content.
    size_t next = body.find("\r\n" + delimiter, content_start);
    if (next == std::string_view::npos) break;
    std::string_view content = body.substr(content_start, next - content_start);

    std::string disposition, type;
    size_t line_start = 0;
    while (line_start <= head.size()) {
      size_t line_end = head.find("\r\n", line_start);
      if (line_end == std::string_view::npos) line_end = head.size();
      std::string_view line = head.substr(line_start, line_end - line_start);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string name = lower(strip(line.substr(0, colon)));
        if (name == "content-disposition") disposition = strip(line.substr(colon + 1));
        if (name == "content-type") type = strip(line.substr(colon + 1));
      }
      line_start = line_end + 2;
    }
    std::string field = header_param(disposition, "name");
    // An empty filename still makes a file part, as when a form is sent with no file chosen.
    bool is_file = disposition.find("filename=") != std::string::npos;
    if (is_file)
      form.files.push_back({field, header_param(disposition, "filename"), type, std::string(content)});
    else
      form.fields.emplace_back(field, std::string(content));
    // Skips the line break only, so the next round starts at the delimiter just found.
    pos = next + 2;
  }
  form.error = "malformed multipart body";
}

}  // namespace

FormData parse_form(std::string_view content_type, std::string_view body) {
  FormData form;
  std::string type = lower(strip(content_type.substr(0, content_type.find(';'))));
  if (type == "application/x-www-form-urlencoded") {
    parse_urlencoded(body, form);
  } else if (type == "multipart/form-data") {
    // Read from the header as sent and not from the lowered type, because boundaries are
    // case-sensitive.
    std::string boundary = header_param(content_type, "boundary");
    if (boundary.empty())
      form.error = "multipart body without boundary";
    else
      parse_multipart(body, boundary, form);
  } else {
    form.error = "not a form (" + std::string(content_type) + ")";
  }
  return form;
}

}  // namespace veltra::sim
