/*
 * Carries what does not depend on the backend: pin files, the relay overrides, the choice of
 * backend and the small text helpers. Each pin operation finds its file through the virtual
 * client_conf_path, so the pin lands in whatever directory the concrete backend uses. pin and
 * note_remade read the old pin before writing the new one, because both need what it held. The
 * overrides live only in memory, and one mutex guards both of them.
 */
#include "ostrel/wireguard/backend.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/files.h"
#include "base/strfmt.h"

namespace ostrel::wireguard {

namespace {

// Both branches fill a caller-owned struct, unlike std::localtime with its shared static buffer,
// so threads cannot overwrite each other's result. The two functions take their arguments in
// opposite order.
std::tm local_tm(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return tm;
}

std::string ymd_text(const std::chrono::year_month_day& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

}  // namespace

veltra::Json ClientRecord::to_json() const {
  veltra::Json j = veltra::Json::object();
  j["name"] = name;
  j["public_key"] = public_key;
  j["address"] = address;
  // Without an IPv6 address the key is left out altogether, while `expires` and `conf_path` stay
  // present as null.
  if (address6) j["address6"] = *address6;
  j["created"] = created;
  j["expires"] = expires ? veltra::Json(*expires) : veltra::Json(nullptr);
  j["conf_path"] = conf_path ? veltra::Json(conf_path->string()) : veltra::Json(nullptr);
  j["extra"] = extra;
  return j;
}

fs::path WireGuardBackend::pin_path(const std::string& name) const {
  fs::path path = client_conf_path(name);
  // The whole last path component is replaced, so dots in a name survive: "ana.v2" gives
  // "ana.v2.pin".
  return path.replace_filename(name + ".pin");
}

std::optional<WireGuardBackend::Pin> WireGuardBackend::pin_of(const std::string& name) const {
  std::optional<std::string> text;
  // Covers the path lookup as well as the read, so a name that client_conf_path refuses counts as
  // having no pin.
  try {
    text = veltra::read_file(pin_path(name));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  Pin pin;
  veltra::Json data = veltra::parse_json(*text);
  // A damaged pin still pins: the user did show the code.
  if (data.is_object()) {
    // A missing or wrongly typed field keeps its default: `since` stays empty and `remade` unset.
    if (data.contains("since") && data["since"].is_string()) pin.since = data["since"].get<std::string>();
    if (data.contains("remade") && data["remade"].is_string()) pin.remade = data["remade"].get<std::string>();
  }
  return pin;
}

namespace {

void write_pin(const fs::path& path, const WireGuardBackend::Pin& pin) {
  veltra::Json data = veltra::Json::object();
  data["since"] = pin.since;
  data["remade"] = pin.remade ? veltra::Json(*pin.remade) : veltra::Json(nullptr);
  veltra::ensure_private_dir(path.parent_path());
  veltra::write_private_file(path, data.dump() + "\n");
}

}  // namespace

std::optional<WireGuardBackend::Pin> WireGuardBackend::pin(const std::string& name) {
  std::optional<Pin> before = pin_of(name);
  // A new showing starts a fresh pin: an earlier `remade` day is dropped, since it only counts
  // after the last showing.
  write_pin(pin_path(name), Pin{_today(), std::nullopt});
  return before;
}

void WireGuardBackend::note_remade(const std::string& name) {
  // An existing `since` is kept. A client without a pin gets one here, with both days set to
  // today.
  Pin pin = pin_of(name).value_or(Pin{_today(), std::nullopt});
  pin.remade = _today();
  write_pin(pin_path(name), pin);
}

void WireGuardBackend::drop_pin(const std::string& name) const {
  try {
    veltra::remove_with_temps(pin_path(name));
  } catch (const std::exception&) {
    // an invalid name has no pin
  }
}

std::optional<std::string> WireGuardBackend::client_endpoint_override() const {
  // The value is copied out under the lock, so the caller never holds a reference that a setter
  // could change.
  std::lock_guard lock(overrides_mutex_);
  return endpoint_override_;
}

void WireGuardBackend::set_client_endpoint_override(std::optional<std::string> endpoint) {
  std::lock_guard lock(overrides_mutex_);
  endpoint_override_ = std::move(endpoint);
}

std::optional<int> WireGuardBackend::client_mtu_override() const {
  std::lock_guard lock(overrides_mutex_);
  return mtu_override_;
}

void WireGuardBackend::set_client_mtu_override(std::optional<int> mtu) {
  std::lock_guard lock(overrides_mutex_);
  mtu_override_ = mtu;
}

std::unique_ptr<WireGuardBackend> get_backend(const Settings& settings) {
  std::string kind = settings.wg_backend();
  if (kind == "pivpn") return std::make_unique<PiVPNBackend>(settings);
  if (kind == "native") return std::make_unique<NativeBackend>(settings);
  // An unknown kind is an error and does not fall back to either backend.
  throw WireGuardError("Backend WireGuard desconocido: " + kind);
}

bool _valid_client_name(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    // Explicit ranges, not isalnum, keep the answer independent of the C locale; each byte of a
    // non-ASCII letter is refused.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

WireGuardError _invalid_name_error(const std::string& name) {
  return WireGuardError("Nombre de cliente no valido: '" + name + "'");
}

std::string _today() {
  std::tm tm = local_tm(std::time(nullptr));
  // tm_year counts from 1900 and tm_mon from 0: 124 and 1 mean February 2024.
  return ymd_text(std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900},
                                              std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                              std::chrono::day{static_cast<unsigned>(tm.tm_mday)}});
}

std::string _add_days(const std::string& date, int days) {
  int y = 0;
  unsigned m = 0, d = 0;
  if (std::sscanf(date.c_str(), "%d-%u-%u", &y, &m, &d) != 3) throw std::invalid_argument("fecha no valida: " + date);
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  // Needed before the conversion to sys_days, which would roll 2023-02-30 over to 2 March instead
  // of refusing it.
  if (!ymd.ok()) throw std::invalid_argument("fecha no valida: " + date);
  // Adding to a day count lets the calendar handle month ends and leap years: 2024-02-28 plus 2
  // days is 2024-03-01.
  return ymd_text(std::chrono::year_month_day{std::chrono::sys_days{ymd} + std::chrono::days{days}});
}

std::string _human_bytes(std::int64_t bytes) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // Stops at the last unit, so larger values just grow in TiB. 1536 is divided once and becomes
  // "1.5KiB".
  while (unit + 1 < std::size(units) && !(value < 1024)) {
    value /= 1024;
    ++unit;
  }
  if (unit == 0) return std::to_string(bytes) + "B";
  // to_chars: one decimal, correctly rounded, whatever the C locale says.
  char buf[64];
  auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1).ptr;
  return std::string(buf, end) + units[unit];
}

std::string _last_seen(std::int64_t unix_seconds) {
  if (unix_seconds == 0) return "never";
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm = local_tm(static_cast<std::time_t>(unix_seconds));
  char buf[64];
  // Built by hand because strftime's %b would follow the C locale.
  std::snprintf(buf, sizeof buf, "%s %02d %04d - %02d:%02d:%02d", months[tm.tm_mon % 12], tm.tm_mday,
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace ostrel::wireguard
