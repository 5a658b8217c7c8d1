// veltra-bench: one table of figures, each next to its floor measured in the
// same run, and their ratio.
//
//   add_client      with 250 peers (a /24) and 5,000 peers (a /16) on a running
//                   wireguard-go interface   vs a bare `wg set` adding a peer
//   remove_client   the same                 vs a bare `wg set ... remove`
//   veltra status   on those machines, linked to an account (the agent files
//                   are written first), with no agent beside it, and on the
//                   250-peer machine once more while the agent serves there
//                                            vs a bare `wg show <interface>`
//                   and vs the console floor (bench/status_floor.cc: a
//                   program on the same stack, Qt Core and Network, libcrypto
//                   and yaml-cpp, asking one `wg show all dump`), and vs the
//                   same floor built without Qt; both floors are also set
//                   beside `wg show`
//   idle notify / veltra-server --agent, both channels connected to the
//                   backend simulator: RSS, private dirty memory and CPU
//                   (its own and that of the programs it ran) over the idle
//                   window            vs the bare floor (bench/idle_floor.cc:
//                   the same libraries, two WebSocket channels, one
//                   `wg show all dump` and a status message every 20 s) and
//                   the goals; where the memory goes follows the table
//   add order       the simulator sends an "add" order; time until the
//                   "add-user-notify/" acknowledgement arrives back at it
//                   (simulator clock)            vs a bare `wg set` plus one
//                                                HTTP call to the simulator
//
// Floors are bare programs started by a minimal spawn-and-wait (posix_spawn,
// waitpid): nothing of the product's own process handling is in them. Product
// and floor are paired round by round (their order alternates), and each row
// gives medians with the lowest and highest round, the median of the
// per-round ratios, and CPU time (the program's own and that of the programs
// it waited for). The machine may be shared: read the ranges too.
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

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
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
#include "ostrel/servidor_linux.h"
#include "ostrel/wireguard/backend.h"
#include "ostrel/wireguard/keys.h"
#include "ostrel/wireguard/tunnel.h"
#include "temp_dir.h"
#include "test_paths.h"

extern char** environ;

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
constexpr double PRIVATE_DIRTY_GOAL_MB = 2.5;
// The idle floor's WebSocket server and address echo, on the namespace's own loopback.
constexpr int FLOOR_WS_PORT = 18997, FLOOR_ECHO_PORT = 18998;

// The programs measured: those of this build, or of --bin DIR (to compare two builds).
std::string notify_program = veltra::testing::built("notify"), veltra_program = veltra::testing::built("veltra"),
            server_program = veltra::testing::built("veltra-server");

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double seconds_of(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

std::string fmt(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// ---------------------------------------------------------------- measuring

// One run of something: wall time and CPU time (ms), the CPU including the
// programs it started and waited for.
struct Sample {
  double wall = 0, cpu = 0;
};

// A bare program, started the cheapest way there is and waited for; output
// goes to /dev/null. Returns the exit status (128+N for a signal, -1 when it
// could not start). `extra_env` is added to this process's environment.
int spawn_and_wait(const std::vector<std::string>& argv, Sample& sample,
                   const std::vector<std::string>& extra_env = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  for (const auto& e : extra_env) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto t0 = Clock::now();
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  sample.wall = ms_since(t0);
  sample.cpu = (seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime)) * 1000.0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// CPU time so far of this thread and of the children this process waited for (s).
double cpu_now() {
  rusage self{}, children{};
  getrusage(RUSAGE_THREAD, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  return seconds_of(self.ru_utime) + seconds_of(self.ru_stime) + seconds_of(children.ru_utime) +
         seconds_of(children.ru_stime);
}

// Something run in this process (the product's own code), timed the same way.
Sample in_process(const std::function<void()>& op) {
  double c0 = cpu_now();
  auto t0 = Clock::now();
  op();
  return {ms_since(t0), (cpu_now() - c0) * 1000.0};
}

struct Stats {
  double median = 0, low = 0, high = 0;
};

Stats stats_of(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
}

std::string range_text(const Stats& s, const char* unit) {
  return fmt("%.2f", s.median) + " [" + fmt("%.2f", s.low) + "-" + fmt("%.2f", s.high) + "] " + unit;
}

// Product and floor, one pair per round.
struct Pairs {
  std::vector<double> product, floor, ratio, product_cpu, floor_cpu;
  void add(const Sample& p, const Sample& f) {
    product.push_back(p.wall);
    floor.push_back(f.wall);
    ratio.push_back(p.wall / std::max(1e-9, f.wall));
    product_cpu.push_back(p.cpu);
    floor_cpu.push_back(f.cpu);
  }
};

// ---------------------------------------------------------------- the table

struct Row {
  std::string what;
  std::string value;
  std::string floor_what;
  std::string floor;
  std::string ratio;
};

std::vector<Row> table;
std::vector<std::string> details;

void add_pairs_row(const std::string& what, const std::string& floor_what, const Pairs& p) {
  Stats r = stats_of(p.ratio);
  table.push_back({what, range_text(stats_of(p.product), "ms"), floor_what, range_text(stats_of(p.floor), "ms"),
                   fmt("%.1fx", r.median) + " [" + fmt("%.1f", r.low) + "-" + fmt("%.1f", r.high) + "]"});
  details.push_back(what + ": CPU median " + fmt("%.2f", stats_of(p.product_cpu).median) + " ms vs " +
                    fmt("%.2f", stats_of(p.floor_cpu).median) + " ms (" + floor_what + "), " +
                    std::to_string(p.product.size()) + " rounds\n");
}

void add_row(const std::string& what, const std::string& value, const std::string& floor_what,
             const std::string& floor, const std::string& ratio = "-") {
  table.push_back({what, value, floor_what, floor, ratio});
}

void print_table() {
  size_t w0 = 4, w1 = 6, w2 = 5, w3 = 5, w4 = 5;
  for (const auto& r : table) {
    w0 = std::max(w0, r.what.size());
    w1 = std::max(w1, r.value.size());
    w2 = std::max(w2, r.floor_what.size());
    w3 = std::max(w3, r.floor.size());
    w4 = std::max(w4, r.ratio.size());
  }
  std::printf("\ntimes: median [lowest-highest round]; ratio: median of the per-round ratios [range]\n");
  std::printf("\n%-*s  %*s  %-*s  %*s  %*s\n", int(w0), "what", int(w1), "figure", int(w2), "floor", int(w3), "",
              int(w4), "ratio");
  std::printf("%s\n", std::string(w0 + w1 + w2 + w3 + w4 + 8, '-').c_str());
  for (const auto& r : table)
    std::printf("%-*s  %*s  %-*s  %*s  %*s\n", int(w0), r.what.c_str(), int(w1), r.value.c_str(), int(w2),
                r.floor_what.c_str(), int(w3), r.floor.c_str(), int(w4), r.ratio.c_str());
  std::printf("\n");
  for (const auto& d : details) std::printf("%s", d.c_str());
  std::fflush(stdout);
}

// ---------------------------------------------------------------- /proc

long clock_ticks() { return sysconf(_SC_CLK_TCK); }

// CPU time of a process, in seconds: its own (utime + stime) and that of the
// children it waited for (cutime + cstime), which is where the programs a
// service runs (`wg`, `ip`) are counted.
struct ProcessCpu {
  double own = 0, children = 0;
};

ProcessCpu cpu_seconds(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string s; fields >> s;) f.push_back(s);
  // fields after the name start at field 3 (state): utime is field 14, then
  // stime, cutime, cstime.
  if (f.size() < 15) return {};
  double tick = double(clock_ticks());
  return {double(std::stoll(f[11]) + std::stoll(f[12])) / tick, double(std::stoll(f[13]) + std::stoll(f[14])) / tick};
}

// A value in kB of a /proc/PID file of "Key: value kB" lines ("status" for
// "VmRSS", "smaps_rollup" for "Private_Dirty" ...), 0 when missing.
long proc_kb(long pid, const char* file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  return 0;
}
long status_kb(long pid, const std::string& key) { return proc_kb(pid, "status", key); }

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
// server file (as setup creates it, plus the peers) and clients.json as the
// product keeps them, and the files notify, `veltra` and the agent read
// (config.yaml; agent.yaml of a machine linked to the simulator's account;
// config.ini beside a copy of veltra-server).
struct Machine {
  int peers, prefix;
  TempDir dir;
  Netns ns{"bench"};
  std::string iface = unique_name("wgB");
  fs::path conf;
  fs::path config_yaml;
  bool is_up = false;
  double bare_set_ms = 0;  // the floor of applying a peer, once measured

  Machine(int peers_, int prefix_, const BackendSim& sim, const Json& linked) : peers(peers_), prefix(prefix_) {
    conf = data() / (iface + ".conf");
    fs::create_directories(data());
    fs::permissions(data(), fs::perms::owner_all);
    std::string server = ostrel::contenido_servidor(generate_keypair().first, 51850,
                                                    prefix == 24 ? "10.230.0.1/24" : "10.231.0.1/16");
    Json registry = Json::object();
    // All but the last client written at once (one rewrite per client would
    // be quadratic); the last is added by the product, which keeps the file
    // as it keeps it on a real server.
    for (int i = 0; i < peers - 1; ++i) {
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
    point_at(sim);
    ostrel::write_agent_files(Settings(Json{{"data_dir", data().string()}}), linked);
    NetnsRunner runner(ns);
    veltra::ScopedProcessRunner scoped(runner);
    NativeBackend(settings()).add_client("p" + std::to_string(peers - 1));  // the interface is down yet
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
  // add_client takes the first free address; the floor one beyond it.
  std::string free_ip = address_in(m.prefix, m.peers + 1) + "/32";
  auto bare_wg = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ip", "netns", "exec", m.ns.name(), "wg"};
    argv.insert(argv.end(), args.begin(), args.end());
    Sample s;
    if (int rc = spawn_and_wait(argv, s); rc != 0)
      throw std::runtime_error("the floor failed: wg " + args.at(0) + " exited " + std::to_string(rc));
    return s;
  };
  // Add and remove in turn, so that the /24 (3 free addresses) never fills
  // up; product and floor alternate which goes first.
  Pairs adds, removes;
  for (int i = 0; i < rounds; ++i) {
    std::string name = "bench" + std::to_string(i);
    auto product_add = [&] { return in_process([&] { backend.add_client(name); }); };
    auto floor_add = [&] {
      return bare_wg({"set", m.iface, "peer", keys[i], "preshared-key", psk_file.string(), "allowed-ips", free_ip});
    };
    auto product_remove = [&] {
      return in_process([&] {
        if (!backend.remove_client(name)) throw std::runtime_error("remove_client found no " + name);
      });
    };
    auto floor_remove = [&] { return bare_wg({"set", m.iface, "peer", keys[i], "remove"}); };
    if (i % 2 == 0) {
      Sample p = product_add(), f = floor_add();
      adds.add(p, f);
      p = product_remove(), f = floor_remove();
      removes.add(p, f);
    } else {
      Sample f = floor_add(), p = product_add();
      adds.add(p, f);
      f = floor_remove(), p = product_remove();
      removes.add(p, f);
    }
  }
  m.bare_set_ms = stats_of(adds.floor).median;
  add_pairs_row("add_client, " + label, "wg set (add)", adds);
  add_pairs_row("remove_client, " + label, "wg set (remove)", removes);
}

// `serving`: an agent runs beside it (exit 0 expected), else none does (exit 2).
void bench_status(Machine& m, int rounds, bool serving = false) {
  std::vector<std::string> status_argv = {"ip", "netns", "exec", m.ns.name(), veltra_program, "status"};
  std::vector<std::string> wg_argv = {"ip", "netns", "exec", m.ns.name(), "wg", "show", m.iface};
  std::vector<std::string> console_argv = {"ip", "netns", "exec", m.ns.name(), VELTRA_STATUS_FLOOR,
                                           m.config_yaml.string()};
  std::vector<std::string> bare_console_argv = {"ip", "netns", "exec", m.ns.name(), VELTRA_STATUS_FLOOR_NOQT,
                                                m.config_yaml.string()};
  std::vector<std::string> env = {"VELTRA_CONFIG=" + m.config_yaml.string(), "LANG=C.UTF-8"};
  Sample warm;
  spawn_and_wait(status_argv, warm, env);  // the page cache warm for all of them
  spawn_and_wait(console_argv, warm);
  spawn_and_wait(bare_console_argv, warm);
  Pairs pairs, console_pairs, bare_console_pairs, console_vs_wg, bare_console_vs_wg;
  std::map<int, int> exits;
  for (int i = 0; i < rounds; ++i) {
    Sample p, f, c, b;
    int code = 0;
    if (i % 2 == 0) {
      code = spawn_and_wait(status_argv, p, env);
      spawn_and_wait(wg_argv, f);
      spawn_and_wait(console_argv, c);
      spawn_and_wait(bare_console_argv, b);
    } else {
      spawn_and_wait(bare_console_argv, b);
      spawn_and_wait(console_argv, c);
      spawn_and_wait(wg_argv, f);
      code = spawn_and_wait(status_argv, p, env);
    }
    // 0: serving; 2: linked, but no agent runs beside it. Anything else (1 is
    // "not linked") means the figure is not the one wanted.
    if (code != (serving ? 0 : 2))
      throw std::runtime_error("veltra status exited " + std::to_string(code) + " on a linked machine " +
                               (serving ? "with" : "without") + " an agent beside it");
    ++exits[code];
    pairs.add(p, f);
    console_pairs.add(p, c);
    bare_console_pairs.add(p, b);
    console_vs_wg.add(c, f);
    bare_console_vs_wg.add(b, f);
  }
  const std::string label = "veltra status, " + peers_label(m.peers) + (serving ? ", serving" : "");
  add_pairs_row(label, "wg show", pairs);
  add_pairs_row("  the same", "console floor", console_pairs);
  add_pairs_row("  the same", "console floor, no Qt", bare_console_pairs);
  add_pairs_row("  console floor", "wg show", console_vs_wg);
  add_pairs_row("  console floor, no Qt", "wg show", bare_console_vs_wg);
  std::string how;
  for (auto [code, n] : exits)
    how += (how.empty() ? "" : ", ") + std::to_string(n) + "x exit " + std::to_string(code) +
           (code == 0 ? " (serving)" : " (linked, not serving: no agent runs beside it)");
  details.push_back(label + ": " + how + "\n");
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
  return stats_of(t).median;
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

// What an idle process costs: CPU over the window, its own and that of the
// programs it ran, and memory as the machine pays it at the end (kB, from
// /proc/PID/smaps_rollup): resident, private dirty, anonymous.
struct Idle {
  double own = 0, children = 0;
  long rss = 0, rss_max = 0, private_dirty = 0, anonymous = 0;
};

Idle measure_idle(long pid, int idle_seconds) {
  Idle out;
  ProcessCpu cpu0 = cpu_seconds(pid);
  for (int s = 0; s < idle_seconds; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    out.rss_max = std::max(out.rss_max, status_kb(pid, "VmRSS"));
  }
  ProcessCpu cpu1 = cpu_seconds(pid);
  out.own = cpu1.own - cpu0.own;
  out.children = cpu1.children - cpu0.children;
  out.rss = proc_kb(pid, "smaps_rollup", "Rss");
  out.private_dirty = proc_kb(pid, "smaps_rollup", "Private_Dirty");
  out.anonymous = proc_kb(pid, "smaps_rollup", "Anonymous");
  return out;
}

// A program just built or copied sits in the page cache as written, not yet
// saved: until it is, its pages count as the private dirty memory of the one
// process that maps them, which they are not. Saved first, they count as
// what they are (shared, clean file pages).
void settle_written_files() { ::sync(); }

std::string mb(long kb) { return fmt("%.2f MB", kb / 1024.0); }
std::string times(double a, double b) { return fmt("%.2fx", a / std::max(1e-9, b)); }

// The rows of an idle service beside the bare floor's, with the goals.
void add_idle_rows(const std::string& label, const Idle& i, const Idle& floor, int idle_seconds) {
  add_row(label + " idle RSS", mb(i.rss), "bare floor (goal " + fmt("%.0f MB)", RSS_GOAL_MB), mb(floor.rss),
          times(i.rss, floor.rss));
  add_row(label + " idle private dirty", mb(i.private_dirty), "bare floor (goal " + fmt("%.1f MB)", PRIVATE_DIRTY_GOAL_MB),
          mb(floor.private_dirty), times(i.private_dirty, floor.private_dirty));
  add_row(label + " idle CPU (" + std::to_string(idle_seconds) + " s)",
          fmt("%.0f ms", (i.own + i.children) * 1000.0) + " = " + fmt("%.0f", i.own * 1000.0) + " own + " +
              fmt("%.0f", i.children * 1000.0) + " programs",
          "bare floor", fmt("%.0f ms", (floor.own + floor.children) * 1000.0),
          fmt("%.3f %% of a core", 100.0 * (i.own + i.children) / idle_seconds));
  details.push_back("\n" + label + ": RSS " + mb(i.rss) + " at the end, " + mb(i.rss_max) +
                    " highest during the idle window; private dirty " + mb(i.private_dirty) + ", anonymous " +
                    mb(i.anonymous) + "\n");
}

// The bare floor of an idle service (bench/idle_floor.cc) in the namespace,
// against the floor's own server there.
Idle bench_idle_floor(Machine& m, int idle_seconds) {
  settle_written_files();
  veltra::RunOptions o;
  o.capture = false;
  veltra::ChildProcess* child = m.ns.spawn({VELTRA_IDLE_FLOOR, "client", std::to_string(FLOOR_WS_PORT)}, o);
  // Connected, its first status message sent, start-up done.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  Idle floor = measure_idle(child->pid(), idle_seconds);
  details.push_back(memory_report(child->pid(), "the bare floor"));
  child->terminate();
  child->wait_for(20);
  details.push_back("\nbare floor: RSS " + mb(floor.rss) + ", private dirty " + mb(floor.private_dirty) +
                    ", anonymous " + mb(floor.anonymous) + "\n");
  return floor;
}

void bench_service(Machine& m, BackendSim& sim, const std::string& label, const veltra::Argv& argv,
                   const veltra::RunOptions& options, int idle_seconds, const Idle& floor,
                   int status_rounds = 0) {
  sim.clear_received();
  settle_written_files();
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
  Idle idle = measure_idle(pid, idle_seconds);
  details.push_back(memory_report(pid, label));
  add_idle_rows(label, idle, floor, idle_seconds);

  // `veltra status` on a serving machine: what the agent keeps fresh (its
  // state, the public address) is read, not asked again.
  if (status_rounds > 0) bench_status(m, status_rounds, true);

  auto latencies = add_order_latencies(m, sim, label.substr(0, 6) + "lat", 5);
  double floor_ms = m.bare_set_ms + http_floor_ms(sim);
  Stats l = stats_of(latencies);
  add_row(label + " add order -> ack", range_text(l, "ms"), "wg set + one HTTP call", fmt("%.2f ms", floor_ms),
          latencies.empty() ? "-" : fmt("%.1fx", l.median / std::max(1e-9, floor_ms)));
  details.push_back(label + " RSS after the orders: " + fmt("%.2f", status_kb(pid, "VmRSS") / 1024.0) + " MB\n");
  child->terminate();
  child->wait_for(20);
  BackendSim::wait_until([&] { return sim.channels().empty(); }, 20);
}

void bench_services(Machine& m, BackendSim& sim, int idle_seconds, int status_rounds) {
  LoopbackBridge bridge(m.ns, sim.port());
  if (!bridge.ok()) throw std::runtime_error("cannot bridge the simulator into the namespace");
  if (sim.port() == FLOOR_WS_PORT || sim.port() == FLOOR_ECHO_PORT)
    throw std::runtime_error("the simulator took a port the idle floor needs; run again");

  // The floor's server, and the address echo the agent asks (as a real one
  // would answer), for the whole of this part.
  veltra::RunOptions quiet;
  quiet.capture = false;
  veltra::ChildProcess* floor_server = m.ns.spawn(
      {VELTRA_IDLE_FLOOR, "serve", std::to_string(FLOOR_WS_PORT), std::to_string(FLOOR_ECHO_PORT)}, quiet);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Idle floor = bench_idle_floor(m, idle_seconds);

  veltra::RunOptions notify_options;
  notify_options.env = {{"VELTRA_CONFIG", m.config_yaml.string()}};
  notify_options.capture = false;
  bench_service(m, sim, "notify", {notify_program}, notify_options, idle_seconds, floor);

  // config.ini is read from the executable's own folder: a copy gets one.
  fs::create_directories(m.dir / "app");
  veltra::testing::copy_program(server_program, m.dir / "app" / "veltra-server");
  m.dir.write("app/config.ini", "[backend]\nbase_url = " + sim.url() + "\n[agent]\ndata_dir = " + m.data().string() +
                                    "\n[wireguard]\ninterface_name = " + m.iface + "\nlisten_port = 51850" +
                                    "\nendpoint_host = vpn.example.net\n[network]\nip_echo_services = " +
                                    "http://127.0.0.1:" + std::to_string(FLOOR_ECHO_PORT) + "/" +
                                    "\nprobe_host = 127.0.0.1\nprobe_port = " + std::to_string(sim.port()) + "\n");
  // systemctl as the agent sees it: answers at once, changes nothing.
  m.dir.write("bin/systemctl", "#!/bin/sh\nexit 0\n");
  fs::permissions(m.dir / "bin/systemctl", fs::perms::owner_all);
  veltra::RunOptions agent_options;
  agent_options.env["PATH"] = (m.dir / "bin").string() + ":" + veltra::env_var("PATH").value_or("/usr/bin:/bin");
  agent_options.capture = false;
  bench_service(m, sim, "agent", {(m.dir / "app" / "veltra-server").string(), "--agent", "--no-admin"},
                agent_options, idle_seconds, floor, status_rounds);
  floor_server->terminate();
  floor_server->wait_for(20);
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
    BackendSim sim;
    sim.add_account({{"email", EMAIL}, {"password", "pw"}, {"upnp_config", Json::array()}});
    Json linked = sim.link_device(EMAIL, "pw", DEVICE);
    {
      Machine small(250, 24, sim, linked);
      small.bring_up();
      std::printf("250 peers: add_client / remove_client, veltra status ...\n");
      std::fflush(stdout);
      bench_peers(small, rounds);
      bench_status(small, rounds);
      if (services) {
        std::printf("services idle for %d s each, then add orders ...\n", idle);
        std::fflush(stdout);
        bench_services(small, sim, idle, rounds);
      }
    }
    if (big) {
      std::printf("5,000 peers: bringing the server up ...\n");
      std::fflush(stdout);
      Machine large(5000, 16, sim, linked);
      auto t0 = Clock::now();
      large.bring_up();
      add_row("server up, 5,000 peers (once)", fmt("%.0f ms", ms_since(t0)), "", "");
      std::printf("5,000 peers: add_client / remove_client, veltra status ...\n");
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
