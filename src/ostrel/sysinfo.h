#pragma once
// A few system figures in the fixed text format the backend expects.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/json.h"
#include "ostrel/config.h"

namespace ostrel {

// "System load", "Up time", "Memory usage", "CPU temp", "Usage of /", "IP",
// "OS", in that order; a figure that cannot be read is left out (IP and OS
// are always there). With no `public_ip`, `ask_public_ip` is asked (default:
// get_public_ip()).
veltra::Json system_info(const std::optional<std::string>& public_ip = std::nullopt,
                         const Settings& settings = Settings(),
                         const std::function<std::optional<std::string>()>& ask_public_ip = {});

// 512B, 15.5G, ... (units B K M G T, P beyond).
std::string format_size(double bytes);
// "1 days, 3:05" or "0:59".
std::string format_uptime(double seconds);
// "37% of 16.0G"
std::string format_usage(double percent, double total_bytes);

// The Windows release from "<version>|<product type>" as Win32_OperatingSystem
// gives them ("10.0.22631|1" is 11, "10.0.20348|3" is Server 2022); empty
// when the text is not such.
std::string _windows_release(const std::string& version_and_type);

// Temperature sensor readings by group (the hwmon chip or thermal zone name),
// in the order found; `sys_class` is /sys/class (tests give their own).
std::vector<std::pair<std::string, std::vector<double>>> _linux_temperatures(const std::string& sys_class = "/sys/class");
// The reading used for "CPU temp" among the groups.
std::optional<double> _pick_temperature(const std::vector<std::pair<std::string, std::vector<double>>>& groups);

}  // namespace ostrel
