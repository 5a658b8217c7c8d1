#pragma once
// `veltra doctor`: why can't clients connect? One line per check, OK / WARN /
// FAIL, each with the command that fixes it where there is one:
//   cuenta       the machine is linked (agent.yaml)
//   interfaz     the WireGuard server interface is up and listens on its port
//   reenvio      IP forwarding is on
//   nat          the MASQUERADE rule for the VPN network is there
//   cortafuegos  the local firewall (ufw, firewalld) lets the port in
//   puerto       the router maps the port to this machine (UPnP), or the relay
//                tunnel is up with a recent handshake
//   red          the public address and the reachability diagnosis
//   clientes     clients with a recent handshake
//   reloj        the system clock is plausible
//   canales      both backend channels connected recently (estado.json fresh)
//   agente       the agent runs (holds the run lock, or its units are active)
// Nothing is changed unless asked to fix, and then only the commands the
// failing lines show are run, through the process runner, each check being
// looked at again right after its own fix (so a restarted interface that
// brings its NAT rule back is not given a second one).

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process_runner.h"
#include "ostrel/config.h"

namespace ostrel::doctor {

enum class Estado { OK, WARN, FAIL };
// "OK", "WARN", "FAIL"
const char* nombre(Estado estado);

struct Resultado {
  std::string id;
  std::string titulo;
  Estado estado = Estado::OK;
  std::string mensaje;
  // Commands that fix it, run in order by --fix.
  std::vector<veltra::Argv> arreglo;
  // A fix the user has to carry out (interactive, or outside this machine's
  // reach); shown, never run.
  std::string pista;
  // With --fix, for a check whose commands were run: whether they all went
  // well and the check is OK now, and the failed command's error text.
  std::optional<bool> arreglado;
  std::string error_arreglo;
};

struct Opciones {
  bool json = false;
  bool arreglar = false;
  // No router or echo-service questions: the diagnosis and the router's state
  // come from the agent's state files only.
  bool rapido = false;
};

// Runs every check (fixing as it goes with `arreglar`), in the order above.
std::vector<Resultado> revisar(const Settings& settings, const Opciones& opciones);

// "sudo <command> && sudo <command>", or the hint, or "".
std::string texto_arreglo(const Resultado& r);
// The report for a terminal (colours per `color`).
std::string informe(const std::vector<Resultado>& resultados, bool color, bool punto_medio);
// {"ok", "resumen": {OK, WARN, FAIL}, "checks": [{id, titulo, estado, mensaje, arreglo, arreglado?, error_arreglo?}]}
veltra::Json informe_json(const std::vector<Resultado>& resultados);
// 0 when nothing fails, 1 otherwise.
int codigo_salida(const std::vector<Resultado>& resultados);

// Whether a line of `iptables -t nat -S POSTROUTING` masquerades the traffic
// of network `red` (a rule for that source, or one for any source).
bool regla_nat_cubre(const std::string& regla, const std::string& red);

// The whole command; prints the report (or the JSON) and returns the exit code.
int cmd_doctor(const Settings& settings, const Opciones& opciones);

}  // namespace ostrel::doctor
