/*
 * Asks the local firewall whether a port passes and adds an allow rule when it does not, by
 * running the firewall's own command-line tool. backend picks the tool, check_with turns its
 * answers into a state, and allow acts only when that state is CLOSED. The outcome travels as a
 * code plus params, which describe turns into a sentence. No state is kept between calls, so each
 * one questions the system again.
 */
#include "ostrel/firewall.h"

#include <sstream>

#include "base/files.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/process_runner.h"
#include "ostrel/config.h"

VELTRA_LOGGER(lc_firewall, "firewall")

namespace ostrel::firewall {

namespace {

// The cast to unsigned char matters: toupper is undefined for negative values, which bytes above
// 127 can be where char is signed.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A program that cannot be started counts as exit status 1 with its error as output.
veltra::RunResult run(const veltra::Argv& argv) {
  try {
    return veltra::process_runner().run(argv, veltra::RunOptions{.timeout = 60});
  } catch (const veltra::ProcessError& e) {
    veltra::log_debug(lc_firewall(), "no se pudo ejecutar %s: %s", veltra::describe_argv(argv), e.what());
    return veltra::RunResult{1, {}, e.what()};
  }
}

// Cuts to `n` bytes without splitting a UTF-8 character.
std::string cut(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  // s[end] is the first byte dropped; while it is a continuation byte the cut moves back. With
  // "añb" and n = 2, s[2] is the second byte of "ñ", so end becomes 1 and "a" is left.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// Takes stdout when stderr is blank, so a tool that reports its errors there still gives a reason.
std::string detail(const veltra::RunResult& r) {
  std::string err = veltra::trim(r.err);
  return cut(err.empty() ? veltra::trim(r.out) : err, 200);
}

std::string port_proto(int port, const std::string& proto) { return std::to_string(port) + "/" + proto; }

bool ufw_lists_port(const std::string& status, const std::string& pp) {
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line))
    if (line.find(pp) != std::string::npos && upper(line).find("ALLOW") != std::string::npos) return true;
  return false;
}


}  // namespace

// check_with finds the rule by this name alone and allow creates it under the same one. Change the
// format and rules added earlier are no longer found, so allow would add another.
std::string windows_rule_name(int port, const std::string& proto) {
  return std::string(RULE_NAME) + " (" + upper(proto) + " " + std::to_string(port) + ")";
}

// Presence of the program is all this tells; whether the firewall is active is left to check_with.
// With both installed, ufw wins.
std::optional<std::string> backend() {
  if (veltra::is_windows()) return "windows";
  if (veltra::is_mac()) return std::nullopt;
  if (find_executable("ufw")) return "ufw";
  if (find_executable("firewall-cmd")) return "firewalld";
  return std::nullopt;
}

// A tool that cannot be started reads as a failed command: CLOSED on Windows, but NO_FIREWALL for
// ufw and firewalld, where the activity question comes first.
static std::string check_with(const std::optional<std::string>& kind, int port, const std::string& proto) {
  if (!kind) return NO_FIREWALL;
  if (*kind == "windows")
    return run({"netsh", "advfirewall", "firewall", "show", "rule", "name=" + windows_rule_name(port, proto)}).ok()
               ? OPEN
               : CLOSED;
  if (*kind == "ufw") {
    auto st = run({"ufw", "status"});
    if (!st.ok() || st.out.find("Status: active") == std::string::npos) return NO_FIREWALL;
    auto again = run({"ufw", "status"});
    return ufw_lists_port(again.out, port_proto(port, proto)) ? OPEN : CLOSED;
  }
  if (*kind == "firewalld") {
    if (!run({"firewall-cmd", "--state"}).ok()) return NO_FIREWALL;
    return run({"firewall-cmd", "--query-port=" + port_proto(port, proto)}).ok() ? OPEN : CLOSED;
  }
  return NO_FIREWALL;
}

std::string check(int port, const std::string& proto) { return check_with(backend(), port, proto); }

Result allow(int port, const std::string& proto) {
  std::map<std::string, std::string> params{{"port", std::to_string(port)}, {"proto", proto}};
  auto kind = backend();
  if (!kind) return Result{false, "none", params};
  // Passes on the kind already found, so the state and the command below concern the same
  // firewall.
  std::string state = check_with(kind, port, proto);
  if (state == OPEN) return Result{false, "already", params};
  if (state == NO_FIREWALL) return Result{false, "inactive", params};

  std::string pp = port_proto(port, proto);
  std::optional<std::string> failure;
  if (*kind == "windows") {
    auto r = run({"netsh", "advfirewall", "firewall", "add", "rule", "name=" + windows_rule_name(port, proto), "dir=in",
                  "action=allow", "protocol=" + upper(proto), "localport=" + std::to_string(port)});
    if (!r.ok()) failure = detail(r);
  } else if (*kind == "ufw") {
    auto r = run({"ufw", "allow", pp, "comment", RULE_NAME});
    if (!r.ok()) failure = detail(r);
  } else {
    // --permanent changes only the saved configuration. The running firewall, which --query-port
    // asks in check_with, takes the port in after the reload.
    auto r = run({"firewall-cmd", "--permanent", "--add-port=" + pp});
    if (!r.ok()) {
      failure = detail(r);
    } else {
      auto reload = run({"firewall-cmd", "--reload"});
      // Reported as "failed" even though the rule is saved, because it is not in force yet.
      if (!reload.ok()) failure = "regla añadida pero recargar falló: " + cut(veltra::trim(reload.err), 150);
    }
  }
  if (failure) {
    params["error"] = *failure;
    return Result{false, "failed", params};
  }
  params["backend"] = *kind;
  return Result{true, "opened", params};
}

std::string describe(const Result& result) {
  static const std::map<std::string, std::string> _TEXTOS = {
      {"none", "No hay cortafuegos que gestionar en este equipo."},
      {"already", "El puerto {port}/{proto} ya estaba abierto en el cortafuegos."},
      {"inactive", "El cortafuegos no esta activo: no hay nada que abrir."},
      {"opened", "Puerto {port}/{proto} abierto en el cortafuegos ({backend})."},
      {"failed", "No se pudo abrir el puerto {port}/{proto} en el cortafuegos: {error}"},
  };
  auto it = _TEXTOS.find(result.code);
  // An unknown code gets a generic sentence: "x" gives "Cortafuegos: x". That is why {code} is
  // read from the result and not from params.
  std::string text = it == _TEXTOS.end() ? "Cortafuegos: {code}" : it->second;
  // Values are filled in one pass each, so a value holding "{...}" is never expanded again.
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '{') {
      // Every "{" in a template needs its "}", since the result of find is used unchecked. For
      // "{port}/" at i = 0, close is 5, key is "port" and i moves on to 6, the slash.
      size_t close = text.find('}', i);
      std::string key = text.substr(i + 1, close - i - 1);
      if (key == "code") {
        out += result.code;
      } else {
        auto p = result.params.find(key);
        // A param that was not set leaves an empty gap in the sentence.
        out += p == result.params.end() ? "" : p->second;
      }
      i = close + 1;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace ostrel::firewall
