/*
 * Watches whether the address published for a zone still matches the router's external address,
 * and calls the update service when they differ. The command reads the configuration, builds one
 * update URL from it and hands both to a service that runs until stopped. The service makes a
 * check, then sets a timer for the next. Problems within a check are logged and do not end the
 * loop, while configuration errors end the command before the service starts.
 */
#include "ostrel/DDNS/ddns.h"

#include <QLoggingCategory>
#include <iostream>

#include "base/argparse.h"
#include "base/files.h"
#include "base/http.h"
#include "base/interrupt.h"
#include "base/json.h"
#include "base/log.h"
#include "base/messages.h"
#include "base/yaml_file.h"
#include "ostrel/config.h"
#include "ostrel/netutil.h"
#include "ostrel/upnp/upnp.h"


VELTRA_LOGGER(lc_ddns, "DDNS")

namespace ostrel {

namespace {

const char* NO_ROUTER = "%s: There is no router with upnp enabled.";
const char* NEED_CONF = "Please enter the path to the DDNS configuration file.";

}  // namespace

DdnsConfig load_ddns_config(const std::filesystem::path& path) {
  veltra::Json doc = veltra::parse_yaml_file(path);
  if (!doc.is_object()) throw std::runtime_error(path.string() + ": expected a map with zone, token and ipv4");
  DdnsConfig c;
  // Pairs each key with the field it fills. The first missing key throws and names itself and the
  // file, so a returned configuration has all three entries.
  for (auto [key, field] : {std::pair{"zone", &c.zone}, {"token", &c.token}, {"ipv4", &c.ipv4}}) {
    if (!doc.contains(key)) throw std::runtime_error(std::string("missing key '") + key + "' in " + path.string());
    *field = veltra::json_text(doc[key]);
  }
  return c;
}

// Trailing slashes are dropped so the path is not joined with a double one: a base of "x//" gives
// "x/api/update?" and the query. The ipv4 value sent is the one from the configuration, not the
// address read from the router.
std::string ddns_update_url(const std::string& base_url, const DdnsConfig& c) {
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/update?" + veltra::url_query({{"token", c.token}, {"zone", c.zone}, {"ipv4", c.ipv4}});
}

// Catches standard exceptions itself, because schedule() sets the next timer only after this
// returns; an exception passing through would end the checks.
void ddns_check(const std::string& zone, const std::string& update_url) {
  try {
    auto devices = igd_client().discover();
    if (devices.empty()) veltra::log_warning(lc_ddns(), NO_ROUTER, now_text());
    std::shared_ptr<WanService> wan;
    for (const auto& d : devices) {
      // The first device offering this service with a non-null pointer is used, and later ones are
      // not looked at.
      auto it = d.services.find("WANIPConn1");
      if (it != d.services.end() && it->second) {
        wan = it->second;
        break;
      }
    }
    if (!wan) {
      veltra::log_warning(lc_ddns(), NO_ROUTER, now_text());
      return;
    }
    // A failed lookup or router call ends this round here, since without both addresses there is
    // nothing to compare; no update request is sent and the next round tries again.
    std::string published, router_ip;
    try {
      published = resolve_ipv4(zone).front();  // what the published record says
      auto out = wan->call("GetExternalIPAddress", {});
      router_ip = out.count("NewExternalIPAddress") ? out["NewExternalIPAddress"] : "";
    } catch (const std::exception& e) {
      veltra::log_error(lc_ddns(), e.what());
      return;
    }
    if (published != router_ip) {
      veltra::HttpOptions opts;
      opts.timeout = 30;
      auto res = veltra::http_get(update_url, opts);
      if (res.ok())
        veltra::log_info(lc_ddns(), res.body);
      else
        veltra::log_error(lc_ddns(), "%s", res.failure());
    }
    // Printed as well as logged because ddns_command() turns info messages off, so this line is
    // what its user sees.
    std::cout << "Current IP: " << router_ip << std::endl;
    veltra::log_info(lc_ddns(), "Current IP: %s", router_ip);
  } catch (const std::exception& e) {
    veltra::log_error(lc_ddns(), e.what());
  }
}

DdnsService::DdnsService(std::string zone, std::string update_url, double interval)
    : AsyncService("DDNS"), zone_(std::move(zone)), url_(std::move(update_url)), interval_(interval) {}

// The pending timer uses this object's zone and URL, so the loop must have ended before those
// members are destroyed; waiting in the base destructor would be too late.
DdnsService::~DdnsService() { stop_and_wait(); }

void DdnsService::main(AsyncTask& task) { schedule(task); }

void DdnsService::schedule(AsyncTask& task) {
  // Each check blocks the loop while it runs; the next follows `interval_` later, whatever its outcome.
  ddns_check(zone_, url_);
  // A timer, not a loop, lets the service handle a stop between checks. The callback keeps a
  // reference to the task, which must therefore outlive it.
  task.after(interval_, [this, &task] { schedule(task); });
}

// Exit codes: 0 for the version or a normal end, 1 for a missing option or an unusable DDNS file,
// 2 when the application's own settings fail to load. The argument parser may end the command
// earlier with its own code.
int ddns_command(int argc, const char* const* argv) {
  // This command speaks English: so do the errors of the code it shares.
  veltra::set_message_language(veltra::MessageLanguage::English);
  veltra::ArgParser args("DDNS", "Update the IP in the DynDNS server.", true);
  args.flag({"-d", "--DDNS"}, "Update the IP in DDNS server.");
  args.option({"-dc", "--DDNS_conf"}, "DDNS configuration file.");
  args.flag({"--version"}, "package version.");
  if (auto code = args.parse(argc, argv)) return *code;
  if (args.is_set("version")) {
    std::cout << VELTRA_VERSION << std::endl;
    return 0;
  }
  veltra::setup_stderr_logging();
  // Warnings and errors only.
  QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
  if (!args.is_set("DDNS")) {
    std::cerr << "Access help by running: DDNS -h " << std::endl;
    return 1;
  }
  auto conf = args.value("DDNS_conf");
  if (!conf || conf->empty()) {
    veltra::log_warning(lc_ddns(), NEED_CONF);
    std::cerr << NEED_CONF << std::endl;
    return 1;
  }
  std::string url;
  DdnsConfig config;
  try {
    // Loaded before the settings, so when both are faulty the DDNS file's error is the one
    // reported.
    config = load_ddns_config(*conf);
    // The update service's address is a deployment setting of config.yaml.
    url = ddns_update_url(Settings::load().dynv6_url(), config);
  } catch (const SettingsError& e) {
    std::cerr << "DDNS: " << e.what() << std::endl;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "DDNS: " << e.what() << std::endl;
    return 1;
  }
  veltra::install_interrupt_handler();
  DdnsService service(config.zone, url);
  service.run_forever();
  return 0;
}

}  // namespace ostrel
