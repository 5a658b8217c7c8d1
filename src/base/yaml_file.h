#pragma once
// Reading a YAML file whose errors say which file they come from.

#include <filesystem>

#include "base/json.h"

namespace veltra {

// parse_yaml of the file's content. A YamlError names the file
// ("<path>: <reason>"); a file that cannot be read gives the FileError of
// read_file_or_throw.
Json parse_yaml_file(const std::filesystem::path& path);

}  // namespace veltra
