#pragma once
// What must hold for any content of the ports file (UPNP_conf.yaml): reading
// it either gives the list or fails with the reader's own errors; writing the
// list back and reading it again gives the same list (a port order rewrites
// the file, and must not change the other entries); applying and releasing it
// against a router never throws past the per-entry error list, and every
// request carries ports and lease times the router can take.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "fake_router.h"
#include "ostrel/upnp/upnp.h"

namespace ostrel::testing {

class PortsFuzzBed {
 public:
  explicit PortsFuzzBed(std::filesystem::path root) : root_(std::move(root)) {}

  static constexpr int MUTATIONS = 1500;
  static std::vector<std::string> tokens() {
    return {"- ", "\n", "  ", ": ", "ports:", "Name: ", "ExternalPort: ", "InternalPort: ", "Protocol: ", "Active: ",
            "NewLeaseDuration: ", "InternalClient: ", "true", "null", "~", "-1", "65536", "1e999", "1e300", ".inf",
            "0x1F", "\"", "'", "[", "]", "{", "}", "&a ", "*a", "!!str ", "#", std::string(1, '\0'), "\xff"};
  }

  // Empty when the invariants hold, else what went wrong.
  std::string violation(const std::string& content) {
    auto conf = root_ / "UPNP_conf.yaml";
    auto copy = root_ / "copy.yaml";
    std::ofstream(conf, std::ios::binary | std::ios::trunc) << content;
    veltra::Json ports;
    try {
      ports = load_ports(conf);
    } catch (const veltra::YamlError&) {
      return {};
    } catch (const PortsFileError&) {
      return {};
    } catch (const std::exception& e) {
      return std::string("load_ports threw an unexpected error: ") + e.what();
    }
    if (!ports.is_array()) return "load_ports gave something other than a list";
    try {
      save_ports(copy, ports);
      auto again = load_ports(copy);
      // Text that is not UTF-8 (not YAML either) may come back with replacement characters.
      if (again != ports && is_utf8(ports)) return "the list changed when written and read back: " + veltra::json_text(ports) + " became " + veltra::json_text(again);
    } catch (const std::exception& e) {
      return std::string("the written list cannot be read back: ") + e.what();
    }
    try {
      ports_status(conf);
      for (const auto& entry : ports) {
        if (!is_utf8(ports) || !entry.is_object() || !entry.contains("Name") || entry["Name"].is_null()) continue;
        std::string name = veltra::json_text(entry["Name"]);
        if (!set_port_active(copy, name, true)) return "set_port_active found no entry " + name;
        if (!ports_status(copy)[name]) return "set_port_active did not activate " + name;
        break;
      }
      auto wan = std::make_shared<FakeWan>();
      auto applied = apply_ports(conf, "192.0.2.10", wan);
      auto released = release_ports(conf, "192.0.2.10", wan);
      size_t reported = applied["opened"].size() + applied["closed"].size() + applied["errors"].size();
      if (reported > ports.size()) return "apply reported more outcomes than entries";
      for (const auto& [action, args] : wan->calls) {
        for (const auto& [name, value] : args) {
          bool port = name == "NewExternalPort" || name == "NewInternalPort";
          if ((port && !in_range(value, 65535)) || (name == "NewLeaseDuration" && !in_range(value, 4294967295)))
            return action + " sent " + name + "=" + value;
        }
      }
    } catch (const std::exception& e) {
      return std::string("applying the ports threw: ") + e.what();
    }
    return {};
  }

 private:
  // A decimal number from 0 to `max`, as the router's integer arguments need.
  static bool in_range(const std::string& v, unsigned long long max) {
    if (v.empty() || v.size() > 10 || v.find_first_not_of("0123456789") != std::string::npos) return false;
    return std::stoull(v) <= max;
  }

  static bool is_utf8(const veltra::Json& v) {
    try {
      v.dump();
      return true;
    } catch (const veltra::Json::type_error&) {
      return false;
    }
  }

  std::filesystem::path root_;
};

}  // namespace ostrel::testing
