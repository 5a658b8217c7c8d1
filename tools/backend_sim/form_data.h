#pragma once
// Form bodies as the backend's notice views receive them: URL-encoded fields,
// or multipart/form-data with fields and file parts.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltra::sim {

struct FormFile {
  std::string field;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct FormData {
  std::vector<std::pair<std::string, std::string>> fields;  // in the order sent
  std::vector<FormFile> files;
  std::string error;  // non-empty when the body could not be read as a form
};

// Reads a body by its Content-Type header value.
FormData parse_form(std::string_view content_type, std::string_view body);

}  // namespace veltra::sim
