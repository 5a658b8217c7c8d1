// veltra-bench: one table of figures, each next to its floor measured in the
// same run, and their ratio.
//
//   add_client      with 250 peers (a /24) and 5,000 peers (a /16) on a running
//                   wireguard-go interface   vs a bare `wg set` adding a peer
//   remove_client   the same                 vs a bare `wg set ... remove`
//   veltra status   on those machines        vs a bare `wg show <interface>`
//   idle notify / veltra-server --agent, both channels connected to the
//                   backend simulator: RSS after a minute (vs the 16 MB goal)
//                   and CPU over that minute; where the memory goes follows
//                   the table
//   add order       the simulator sends an "add" order; time until the
//                   "add-user-notify/" acknowledgement arrives back at it
//                   (simulator clock)            vs a bare `wg set` plus one
//                                                HTTP call to the simulator
//
// Every WireGuard command runs through `ip netns exec` in a network namespace
// this program makes, for the product and its floor alike; the services run
// in the 250-peer namespace too, the simulator on this machine's loopback
// reached through a bridge. Needs root, /dev/net/tun and wireguard-go;
// otherwise it says why and exits. Everything it starts is stopped by pid and
// the namespaces are deleted on the way out.
//
//   veltra-bench [--idle SECONDS] [--rounds N] [--no-services] [--no-5000] [--bin DIR]
//
// --bin takes notify, veltra and veltra-server from DIR instead of this build.
#include <QCoreApplication>
#include <QLoggingCategory>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend_sim.h"
#include "base/files.h"
#include "base/log.h"
#include "netns.h"
#include "ostrel/agentfiles.h"
#include "ostrel/wireguard/backend.h"
#include "ostrel/wireguard/keys.h"
#include "ostrel/wireguard/tunnel.h"
#include "temp_dir.h"
#include "test_paths.h"

using namespace ostrel::wireguard;
using namespace veltra::testing;
using ostrel::Settings;
using veltra::Json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* EMAIL = "ana@example.com";
constexpr const char* DEVICE = "equipo-bench";
constexpr double RSS_GOAL_MB = 16;

// The programs measured: those of this build, or of --bin DIR (to compare two builds).
std::string notify_program = veltra::testing::built("notify"), veltra_program = veltra::testing::built("veltra"),
            server_program = veltra::testing::built("veltra-server");

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The machine may be shared: the best round is the cost least disturbed by
// other load; the medians go to the details.
double best(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

std::vector<std::string> details;

std::string fmt(const char* format, double v);

void note_medians(const std::string& what, const std::vector<double>& product, const std::vector<double>& floor) {
  details.push_back(what + ": median " + fmt("%.2f", median(product)) + " ms vs " + fmt("%.2f", median(floor)) +
                    " ms (ratio " + fmt("%.1f", median(product) / std::max(1e-9, median(floor))) + "x), " +
                    std::to_string(product.size()) + " rounds\n");
}

// ---------------------------------------------------------------- the table

struct Row {
  std::string what;
  std::string value;
  std::string floor_what;
  std::string floor;
  double ratio = 0;  // 0: none
};

std::vector<Row> table;

std::string fmt(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

void add_row(const std::string& what, double value, const char* unit, const std::string& floor_what, double floor) {
  std::string u = std::string(" ") + unit;
  table.push_back({what, fmt("%.2f", value) + u, floor_what, floor > 0 ? fmt("%.2f", floor) + u : "-",
                   floor > 0 ? value / floor : 0});
}

void print_table() {
  size_t w0 = 4, w1 = 6, w2 = 5, w3 = 5;
  for (const auto& r : table) {
    w0 = std::max(w0, r.what.size());
    w1 = std::max(w1, r.value.size());
    w2 = std::max(w2, r.floor_what.size());
    w3 = std::max(w3, r.floor.size());
  }
  std::printf("\ntimes: best round of each (product and floor alternate); medians below the table\n");
  std::printf("\n%-*s  %*s  %-*s  %*s  %6s\n", int(w0), "what", int(w1), "figure", int(w2), "floor", int(w3), "", "ratio");
  std::printf("%s\n", std::string(w0 + w1 + w2 + w3 + 14, '-').c_str());
  for (const auto& r : table)
    std::printf("%-*s  %*s  %-*s  %*s  %6s\n", int(w0), r.what.c_str(), int(w1), r.value.c_str(), int(w2),
                r.floor_what.c_str(), int(w3), r.floor.c_str(), r.ratio > 0 ? fmt("%.1fx", r.ratio).c_str() : "-");
  for (const auto& d : details) std::printf("%s", d.c_str());
  std::fflush(stdout);
}

// ---------------------------------------------------------------- /proc

long clock_ticks() { return sysconf(_SC_CLK_TCK); }

// utime + stime of a process, in seconds.
double cpu_seconds(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string s; fields >> s;) f.push_back(s);
  // fields after the name start at field 3 (state): utime is field 14, stime 15.
  if (f.size() < 13) return 0;
  return double(std::stoll(f[11]) + std::stoll(f[12])) / double(clock_ticks());
}

// A value of /proc/PID/status in kB ("VmRSS" ...), 0 when missing.
long status_kb(long pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  return 0;
}

// Where the resident memory of a process goes: per mapping kind (heap, other
// anonymous memory such as thread stacks and malloc arenas, the executable,
// each shared library), Rss and Pss summed from /proc/PID/smaps.
std::string memory_report(long pid, const std::string& label) {
  struct Use {
    long rss = 0, pss = 0, priv = 0;
  };
  std::map<std::string, Use> by;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string current;
  std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string();
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17 &&
        line.find(':') > 20) {
      std::istringstream words(line);
      std::string range, perms, offset, dev, inode, path;
      words >> range >> perms >> offset >> dev >> inode;
      std::getline(words, path);
      path = veltra::trim(path);
      if (path.empty()) current = "[anonymous: malloc arenas, thread stacks]";
      else if (path == exe) current = "[executable] " + fs::path(path).filename().string();
      else if (path[0] == '[') current = path;
      else current = fs::path(path).filename().string();
      continue;
    }
    auto value = [&](const char* key) -> long {
      size_t n = std::strlen(key);
      return line.compare(0, n, key) == 0 ? std::atol(line.c_str() + n) : -1;
    };
    if (long v = value("Rss:"); v >= 0) by[current].rss += v;
    if (long v = value("Pss:"); v >= 0) by[current].pss += v;
    if (long v = value("Private_Dirty:"); v >= 0) by[current].priv += v;
  }
  std::vector<std::pair<std::string, Use>> items(by.begin(), by.end());
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.second.rss > b.second.rss; });
  long libs_rss = 0, libs_pss = 0;
  for (const auto& [name, use] : items)
    if (name.find(".so") != std::string::npos) libs_rss += use.rss, libs_pss += use.pss;
  std::ostringstream out;
  out << "\nwhere the memory of " << label << " goes (kB; Rss counts shared pages fully, Pss shares them out):\n";
  char buf[256];
  std::snprintf(buf, sizeof buf, "  VmRSS %ld  RssAnon %ld  RssFile %ld  RssShmem %ld  threads %ld\n",
                status_kb(pid, "VmRSS"), status_kb(pid, "RssAnon"), status_kb(pid, "RssFile"),
                status_kb(pid, "RssShmem"), status_kb(pid, "Threads"));
  out << buf;
  std::snprintf(buf, sizeof buf, "  all shared libraries: Rss %ld  Pss %ld\n", libs_rss, libs_pss);
  out << buf;
  int shown = 0;
  for (const auto& [name, use] : items) {
    if (shown++ == 14) break;
    std::snprintf(buf, sizeof buf, "  %7ld Rss %7ld Pss %7ld private dirty  %s\n", use.rss, use.pss, use.priv,
                  name.c_str());
    out << buf;
  }
  return out.str();
}

// ---------------------------------------------------------------- a machine

std::string address_in(int prefix, int i) {
  int host = i + 2;
  return prefix == 24 ? "10.230.0." + std::to_string(host)
                      : "10.231." + std::to_string(host / 256) + "." + std::to_string(host % 256);
}

// A namespace with a running wireguard-go server of `peers` named clients, the
// server file and clients.json as the product keeps them, and the files
// notify, `veltra` and the agent read (config.yaml; config.ini beside a copy
// of veltra-server).
struct Machine {
  int peers, prefix;
  TempDir dir;
  Netns ns{"bench"};
  std::string iface = unique_name("wgB");
  fs::path conf;
  fs::path config_yaml;
  bool is_up = false;
  double bare_set_ms = 0;  // the floor of applying a peer, once measured

  Machine(int peers_, int prefix_) : peers(peers_), prefix(prefix_) {
    conf = data() / (iface + ".conf");
    fs::create_directories(data());
    fs::permissions(data(), fs::perms::owner_all);
    std::string server = "[Interface]\nPrivateKey = " + generate_keypair().first + "\nAddress = " +
                         (prefix == 24 ? std::string("10.230.0.1/24") : std::string("10.231.0.1/16")) +
                         "\nListenPort = 51850\n";
    Json registry = Json::object();
    for (int i = 0; i < peers; ++i) {
      std::string name = "p" + std::to_string(i), key = generate_keypair().second;
      server += "\n### begin " + name + "\n[Peer]\nPublicKey = " + key + "\nPresharedKey = " + genpsk() +
                "\nAllowedIPs = " + address_in(prefix, i) + "/32\n### end " + name + "\n";
      registry[name] = {{"public_key", key}, {"address", address_in(prefix, i)}, {"created", "2026-01-01"},
                        {"expires", "2027-01-01"}};
    }
    veltra::write_private_file(conf, server);
    fs::create_directories(clients());
    veltra::write_file_atomic(clients() / "clients.json", registry.dump(2));
    veltra::write_file_atomic(data() / "device_id", DEVICE);

    Json c = {{"data_dir", data().string()},
              {"upnp_conf", (data() / "UPNP_conf.yaml").string()},
              {"key_file", (dir / "no-key").string()},
              {"backend", {{"url", "http://127.0.0.1:9"}}},
              {"wireguard",
               {{"backend", "native"},
                {"interface", iface},
                {"server_conf", conf.string()},
                {"configs_dir", clients().string()},
                {"endpoint_host", "vpn.example.net"}}},
              {"firewall", {{"manage", false}}},
              {"relay", {{"enabled", false}}},
              {"network",
               {{"probe_host", "127.0.0.1"}, {"probe_port", 9}, {"ip_echo_services", {"http://127.0.0.1:9"}}}}};
    config_yaml = dir.write("config.yaml", veltra::dump_yaml(c));
  }
  ~Machine() {
    if (is_up) {
      NetnsRunner runner(ns);
      veltra::ScopedProcessRunner scoped(runner);
      try {
        down(iface, conf);
      } catch (const std::exception&) {
      }
    }
  }

  fs::path data() const { return dir / "data"; }
  fs::path clients() const { return dir / "clients"; }
  Settings settings() const {
    return Settings(Json{{"wireguard",
                          {{"backend", "native"},
                           {"interface", iface},
                           {"server_conf", conf.string()},
                           {"configs_dir", clients().string()},
                           {"endpoint_host", "vpn.example.net"}}}});
  }

  void bring_up() {
    NetnsRunner runner(ns);
    veltra::ScopedProcessRunner scoped(runner);
    up(conf, iface);
    is_up = true;
  }

  // The backend URL the services use, once the simulator runs.
  void point_at(const BackendSim& sim) {
    auto c = veltra::parse_yaml(veltra::read_file(config_yaml).value_or(""));
    c["backend"]["url"] = sim.url();
    c["network"]["probe_port"] = sim.port();
    veltra::write_file_atomic(config_yaml, veltra::dump_yaml(c));
  }
};

std::string peers_label(int peers) {
  if (peers < 1000) return std::to_string(peers) + " peers";
  return std::to_string(peers / 1000) + "," + fmt("%03.0f", peers % 1000) + " peers";
}

void bench_peers(Machine& m, int rounds) {
  NetnsRunner runner(m.ns);
  veltra::ScopedProcessRunner scoped(runner);
  NativeBackend backend(m.settings());
  std::string label = peers_label(m.peers);

  std::vector<std::string> keys;
  for (int i = 0; i < rounds; ++i) keys.push_back(generate_keypair().second);
  auto psk_file = m.dir.write("psk.key", genpsk() + "\n");
  std::string free_ip = address_in(m.prefix, m.peers + 1) + "/32";  // add_client takes the first free one
  auto timed = [](std::vector<double>& into, const std::function<void()>& op) {
    auto t0 = Clock::now();
    op();
    into.push_back(ms_since(t0));
  };
  // Add and remove in turn, so that the /24 (3 free addresses) never fills
  // up; product and floor alternate, so that both meet the same load.
  std::vector<double> adds, removes, bare_adds, bare_removes;
  for (int i = 0; i < rounds; ++i) {
    std::string name = "bench" + std::to_string(i);
    timed(adds, [&] { backend.add_client(name); });
    timed(bare_adds, [&] {
      run_wg({"set", m.iface, "peer", keys[i], "preshared-key", psk_file.string(), "allowed-ips", free_ip});
    });
    timed(removes, [&] { backend.remove_client(name); });
    timed(bare_removes, [&] { run_wg({"set", m.iface, "peer", keys[i], "remove"}); });
  }
  m.bare_set_ms = best(bare_adds);
  add_row("add_client, " + label, best(adds), "ms", "wg set (add)", best(bare_adds));
  add_row("remove_client, " + label, best(removes), "ms", "wg set (remove)", best(bare_removes));
  note_medians("add_client, " + label, adds, bare_adds);
  note_medians("remove_client, " + label, removes, bare_removes);
}

void bench_status(Machine& m, int rounds) {
  veltra::RunOptions o;
  o.env = {{"VELTRA_CONFIG", m.config_yaml.string()}, {"LANG", "C.UTF-8"}};
  o.timeout = 60;
  m.ns.exec({veltra_program, "status"}, o);  // warm the page cache for both sides
  std::vector<double> status, wg;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto r = m.ns.exec({veltra_program, "status"}, o);
    status.push_back(ms_since(t0));
    // 1: "not serving" (no systemd units here); anything else is a fault.
    if (r.exit_code > 1) std::fprintf(stderr, "veltra status: %d %s\n", r.exit_code, r.err.c_str());
    t0 = Clock::now();
    m.ns.exec({"wg", "show", m.iface});
    wg.push_back(ms_since(t0));
  }
  add_row("veltra status, " + peers_label(m.peers), best(status), "ms", "wg show", best(wg));
  note_medians("veltra status, " + peers_label(m.peers), status, wg);
}

// ---------------------------------------------------------------- services

// One HTTP call to the simulator: with a bare `wg set`, the floor of an add
// order's round trip (the peer applied, the notice posted).
double http_floor_ms(BackendSim& sim) {
  std::vector<double> t;
  for (int i = 0; i < 9; ++i) {
    auto t0 = Clock::now();
    sim.control("GET", "state");
    t.push_back(ms_since(t0));
  }
  return best(t);
}

bool both_channels(BackendSim& sim) {
  bool status = false, commands = false;
  for (const auto& c : sim.channels()) {
    status = status || c.value("channel", "") == "status";
    commands = commands || (c.value("channel", "") == "commands" && c.value("ready", false));
  }
  return status && commands;
}

// Order-to-acknowledgement of `count` "add" orders, one at a time (ms, simulator clock).
// Each client is removed again afterwards (the /24 has 3 free addresses).
std::vector<double> add_order_latencies(Machine& m, BackendSim& sim, const std::string& tag, int count) {
  NetnsRunner runner(m.ns);
  veltra::ScopedProcessRunner scoped(runner);
  NativeBackend backend(m.settings());
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    std::string name = tag + std::to_string(i);
    sim.queue_order({{"mode", "add"}, {"name", name}});
    Json post = sim.wait_for("form_posts", [&](const Json& p) {
      return p.value("view", "") == "add-user-notify" && p["fields"].value("name", "") == name;
    }, 60);
    Json sent = sim.wait_for("orders_sent", [&](const Json& o) { return o["frame"].dump().find(name) != std::string::npos; }, 5);
    if (post.is_null() || sent.is_null()) {
      std::fprintf(stderr, "no acknowledgement of the order for %s\n", name.c_str());
      continue;
    }
    out.push_back((post["at"].get<double>() - sent["at"].get<double>()) * 1000.0);
    backend.remove_client(name);
  }
  return out;
}

void bench_service(Machine& m, BackendSim& sim, const std::string& label, const veltra::Argv& argv,
                   const veltra::RunOptions& options, int idle_seconds) {
  sim.clear_received();
  // Its log goes to a file of its own, out of the table.
  veltra::Argv logged = {"/bin/sh", "-c", "exec \"$@\" >>\"$SERVICE_LOG\" 2>&1", "sh"};
  logged.insert(logged.end(), argv.begin(), argv.end());
  veltra::RunOptions o = options;
  o.env["SERVICE_LOG"] = (m.dir / (label + ".log")).string();
  veltra::ChildProcess* child = m.ns.spawn(logged, o);
  long pid = child->pid();
  if (!BackendSim::wait_until([&] { return both_channels(sim); }, 60)) {
    std::fprintf(stderr, "%s did not connect both channels\n", label.c_str());
    child->terminate();
    child->wait_for(20);
    return;
  }
  // Settle: the first status message, start-up work done.
  sim.wait_for("status_messages", [](const Json&) { return true; }, 30);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  double cpu0 = cpu_seconds(pid);
  long rss_max = 0;
  for (int s = 0; s < idle_seconds; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rss_max = std::max(rss_max, status_kb(pid, "VmRSS"));
  }
  double cpu = cpu_seconds(pid) - cpu0;
  long rss = status_kb(pid, "VmRSS");
  details.push_back(memory_report(pid, label));
  add_row(label + " idle RSS", rss / 1024.0, "MB", "goal", RSS_GOAL_MB);
  add_row(label + " idle CPU (" + std::to_string(idle_seconds) + " s)", cpu * 1000.0, "ms", "", 0);
  table.back().floor = fmt("%.3f %% of a core", 100.0 * cpu / idle_seconds);
  table.back().floor_what = "=";

  auto latencies = add_order_latencies(m, sim, label.substr(0, 6) + "lat", 5);
  add_row(label + " add order -> ack", best(latencies), "ms", "wg set + one HTTP call",
          m.bare_set_ms + http_floor_ms(sim));
  if (!latencies.empty()) {
    details.push_back("\n" + label + " add order -> ack, each (ms):");
    for (double l : latencies) details.back() += fmt(" %.0f", l);
    details.back() += "\n";
  }
  details.push_back("\n" + label + " RSS: " + fmt("%.2f", rss / 1024.0) + " MB at the end, " +
                    fmt("%.2f", rss_max / 1024.0) + " MB highest during the idle minute\n");
  details.push_back(label + " RSS after the orders: " + fmt("%.2f", status_kb(pid, "VmRSS") / 1024.0) + " MB\n");
  child->terminate();
  child->wait_for(20);
  BackendSim::wait_until([&] { return sim.channels().empty(); }, 20);
}

void bench_services(Machine& m, int idle_seconds) {
  BackendSim sim;
  sim.add_account({{"email", EMAIL}, {"password", "pw"}, {"upnp_config", Json::array()}});
  Json ready = sim.link_device(EMAIL, "pw", DEVICE);
  ostrel::write_agent_files(Settings(Json{{"data_dir", m.data().string()}}), ready);
  m.point_at(sim);
  LoopbackBridge bridge(m.ns, sim.port());
  if (!bridge.ok()) throw std::runtime_error("cannot bridge the simulator into the namespace");

  veltra::RunOptions notify_options;
  notify_options.env = {{"VELTRA_CONFIG", m.config_yaml.string()}};
  notify_options.capture = false;
  bench_service(m, sim, "notify", {notify_program}, notify_options, idle_seconds);

  // config.ini is read from the executable's own folder: a copy gets one.
  fs::create_directories(m.dir / "app");
  fs::copy_file(server_program, m.dir / "app" / "veltra-server", fs::copy_options::overwrite_existing);
  m.dir.write("app/config.ini", "[backend]\nbase_url = " + sim.url() + "\n[agent]\ndata_dir = " + m.data().string() +
                                    "\n[wireguard]\ninterface_name = " + m.iface + "\nlisten_port = 51850" +
                                    "\nendpoint_host = vpn.example.net\n[network]\nip_echo_services = http://127.0.0.1:9" +
                                    "\nprobe_host = 127.0.0.1\nprobe_port = " + std::to_string(sim.port()) + "\n");
  // systemctl as the agent sees it: answers at once, changes nothing.
  m.dir.write("bin/systemctl", "#!/bin/sh\nexit 0\n");
  fs::permissions(m.dir / "bin/systemctl", fs::perms::owner_all);
  veltra::RunOptions agent_options;
  agent_options.env["PATH"] = (m.dir / "bin").string() + ":" + veltra::env_var("PATH").value_or("/usr/bin:/bin");
  agent_options.capture = false;
  bench_service(m, sim, "agent", {(m.dir / "app" / "veltra-server").string(), "--agent", "--no-admin"},
                agent_options, idle_seconds);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int idle = 60, rounds = 15;
  bool services = true, big = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--idle" && i + 1 < argc) idle = std::atoi(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--no-services") services = false;
    else if (a == "--no-5000") big = false;
    else if (a == "--bin" && i + 1 < argc) {
      fs::path dir = argv[++i];
      notify_program = (dir / "notify").string();
      veltra_program = (dir / "veltra").string();
      server_program = (dir / "veltra-server").string();
    }
    else {
      std::printf("usage: veltra-bench [--idle SECONDS] [--rounds N] [--no-services] [--no-5000] [--bin DIR]\n");
      return a == "-h" || a == "--help" ? 0 : 2;
    }
  }
  std::string why = netns_unavailable_reason();
  if (!why.empty()) {
    std::printf("veltra-bench skipped: %s\n", why.c_str());
    return 0;
  }
  // Keep the per-client log lines out of the figures.
  QLoggingCategory::setFilterRules("wireguard.warning=false\ntunnel.info=false");
  // Caught here so that the namespaces and processes of a failed part are cleaned up.
  try {
    {
      Machine small(250, 24);
      small.bring_up();
      std::printf("250 peers: add_client / remove_client ...\n");
      std::fflush(stdout);
      bench_peers(small, rounds);
      bench_status(small, rounds);
      if (services) {
        std::printf("services idle for %d s each, then add orders ...\n", idle);
        std::fflush(stdout);
        bench_services(small, idle);
      }
    }
    if (big) {
      Machine large(5000, 16);
      large.bring_up();
      std::printf("5,000 peers: add_client / remove_client ...\n");
      std::fflush(stdout);
      bench_peers(large, std::max(1, rounds * 2 / 3));
      bench_status(large, std::max(1, rounds / 3));
    }
  } catch (const std::exception& e) {
    print_table();
    std::fprintf(stderr, "veltra-bench failed: %s\n", e.what());
    return 1;
  }
  print_table();
  return 0;
}
