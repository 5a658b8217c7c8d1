// add_client / remove_client of the native backend on a running wireguard-go
// interface (in a network namespace of its own), against the bare `wg set`
// calls they wrap, with 250 existing peers in a /24 and 5,000 in a /16.
// Every command runs through `ip netns exec`, for both sides alike.
// Needs root, /dev/net/tun and wireguard-go; otherwise it says why and exits.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "netns.h"
#include "ostrel/wireguard/backend.h"
#include "ostrel/wireguard/keys.h"
#include "ostrel/wireguard/tunnel.h"
#include "temp_dir.h"

using namespace ostrel::wireguard;
using namespace veltra::testing;
using ostrel::Settings;
using veltra::Json;

namespace {

double median_ms(int rounds, const std::function<void(int)>& op) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    auto a = std::chrono::steady_clock::now();
    op(i);
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

std::string address_in(int prefix, int i) {
  int host = i + 2;
  return prefix == 24 ? "10.230.0." + std::to_string(host)
                      : "10.231." + std::to_string(host / 256) + "." + std::to_string(host % 256);
}

void run_case(int peers, int prefix, int rounds) {
  TempDir dir;
  Netns ns("bench");
  std::string iface = unique_name("wgB");
  std::string server = "[Interface]\nPrivateKey = " + generate_keypair().first + "\nAddress = " +
                       (prefix == 24 ? std::string("10.230.0.1/24") : std::string("10.231.0.1/16")) +
                       "\nListenPort = 51850\n";
  for (int i = 0; i < peers; ++i)
    server += "\n### begin p" + std::to_string(i) + "\n[Peer]\nPublicKey = " + genpsk() + "\nPresharedKey = " +
              genpsk() + "\nAllowedIPs = " + address_in(prefix, i) + "/32\n### end p" + std::to_string(i) + "\n";
  auto conf = dir.write(iface + ".conf", server);
  NetnsRunner runner(ns);
  veltra::ScopedProcessRunner scoped(runner);
  up(conf, iface);
  NativeBackend backend(Settings(Json{{"wireguard",
                                       {{"backend", "native"},
                                        {"interface", iface},
                                        {"server_conf", conf.string()},
                                        {"configs_dir", (dir / "clients").string()},
                                        {"endpoint_host", "vpn.example.net"}}}}));

  // Add and remove in turn, so that the /24 (3 free addresses) never fills up.
  std::vector<double> adds, removes;
  for (int i = 0; i < rounds; ++i) {
    std::string name = "bench" + std::to_string(i);
    adds.push_back(median_ms(1, [&](int) { backend.add_client(name); }));
    removes.push_back(median_ms(1, [&](int) { backend.remove_client(name); }));
  }
  std::sort(adds.begin(), adds.end());
  std::sort(removes.begin(), removes.end());
  double add = adds[adds.size() / 2], remove = removes[removes.size() / 2];

  std::vector<std::string> keys;
  for (int i = 0; i < rounds; ++i) keys.push_back(genpsk());
  auto psk_file = dir.write("psk.key", genpsk() + "\n");
  std::string free_ip = address_in(prefix, peers) + "/32";
  double bare_add = median_ms(rounds, [&](int i) {
    run_wg({"set", iface, "peer", keys[i], "preshared-key", psk_file.string(), "allowed-ips", free_ip});
  });
  double bare_remove = median_ms(rounds, [&](int i) { run_wg({"set", iface, "peer", keys[i], "remove"}); });
  down(iface, conf);

  std::printf("%5d peers in a /%d, %d rounds (median):\n", peers, prefix, rounds);
  std::printf("  add_client    %8.2f ms   bare wg set add    %6.2f ms   ratio %5.1f\n", add, bare_add, add / bare_add);
  std::printf("  remove_client %8.2f ms   bare wg set remove %6.2f ms   ratio %5.1f\n", remove, bare_remove,
              remove / bare_remove);
}

}  // namespace

int main() {
  std::string why = netns_unavailable_reason();
  if (!why.empty()) {
    std::printf("peer_backend_bench skipped: %s\n", why.c_str());
    return 0;
  }
  // Keep the per-client warnings out of the figures.
  QLoggingCategory::setFilterRules("wireguard.warning=false\ntunnel.info=false");
  // Caught here so that the namespaces and interfaces of a failed case are cleaned up.
  try {
    run_case(250, 24, 20);
    run_case(5000, 16, 10);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "peer_backend_bench failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
