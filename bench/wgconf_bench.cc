// parse + dump of a server file with 10,000 named peers (the target is well
// under 50 ms for the pair). Prints the best and median of several rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ostrel/wireguard/keys.h"
#include "ostrel/wireguard/wgconf.h"

using namespace ostrel::wireguard;

// An optional first argument sets the peer count; atoi turns text that is not a number into 0,
// which leaves a file with only the interface section.
int main(int argc, char** argv) {
  int peers = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = 15;
  std::string text = "[Interface]\nPrivateKey = " + generate_keypair().first +
                     "\nAddress = 10.8.0.1/16\nListenPort = 51820\nMTU = 1420\n"
                     "PostUp = iptables -A FORWARD -i %i -j ACCEPT\n";
  for (int i = 0; i < peers; ++i) {
    std::string name = "client" + std::to_string(i);
    text += "\n### begin " + name + "\n[Peer]\nPublicKey = " + genpsk() + "\nPresharedKey = " + genpsk() +
            "\nAllowedIPs = 10.8." + std::to_string((i + 2) / 256) + "." + std::to_string((i + 2) % 256) +
            "/32\n### end " + name + "\n";
  }
  std::vector<double> parse_ms, dump_ms, strip_ms;
  size_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    WGConfig c = parse(text);
    auto t1 = std::chrono::steady_clock::now();
    std::string out = dump(c);
    auto t2 = std::chrono::steady_clock::now();
    std::string stripped = strip_for_wg(c);
    auto t3 = std::chrono::steady_clock::now();
    sink += out.size() + stripped.size() + c.peers.size();
    // Compared after the last clock reading, so it costs no measured time; a difference is printed
    // but leaves the exit code alone.
    if (out != text) std::fprintf(stderr, "round trip differs\n");
    parse_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    dump_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    strip_ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  // Takes its vector by value: sorting the caller's would break the round order that the paired
  // sums below rely on. With 15 rounds the median is v[7].
  auto report = [](const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%-14s best %7.2f ms   median %7.2f ms\n", what, v.front(), v[v.size() / 2]);
  };
  std::printf("server file: %d peers, %zu bytes, %d rounds\n", peers, text.size(), rounds);
  report("parse", parse_ms);
  report("dump", dump_ms);
  report("strip_for_wg", strip_ms);
  std::vector<double> both;
  // Added round by round: parses of 10 and 12 with dumps of 9 and 5 give a best of 17, not 10 + 5.
  for (size_t i = 0; i < parse_ms.size(); ++i) both.push_back(parse_ms[i] + dump_ms[i]);
  report("parse + dump", both);
  return sink ? 0 : 1;
}
