#pragma once
// `veltra doctor`: why can't clients connect? One line per check, BIEN / AVISO /
// FALLO (OK / WARN / FAIL in the JSON report), each with the command that fixes it where there is one:
//   cuenta       the machine is linked (agent.yaml)
//   interfaz     the WireGuard server interface is up and listens on its port
//   reenvio      IP forwarding is on
//   nat          the MASQUERADE rule for the VPN network is there
//   reenvio6     IPv6 forwarding is on (only with wireguard.ipv6 on)
//   nat6         the IPv6 MASQUERADE rule for the server's IPv6 network (only with wireguard.ipv6 on)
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

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process_runner.h"
#include "ostrel/config.h"

namespace ostrel::doctor {

enum class Estado { OK, WARN, FAIL };
// "OK", "WARN", "FAIL": the codes of the JSON report, which scripts read.
const char* nombre(Estado estado);
// "BIEN", "AVISO", "FALLO": the words of the report a person reads, in the
// language of its lines.
const char* palabra_de(Estado estado);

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
  // Seconds the whole look may take: a check still running then is reported
  // as not checked (a network that answers nothing must not hold the report).
  // The fixes of `arreglar` run one after the other without it.
  double limite = LIMITE;
  static constexpr double LIMITE = 20;
};

// Runs the checks that apply (on a machine not linked yet: the account, the
// network and the clock; else all), in the order above. Without `arreglar`
// they run at once and within `limite`; with it one after the other, fixing
// as they go. `al_saber` gets each result in that order as soon as it and
// those before it are known.
std::vector<Resultado> revisar(const Settings& settings, const Opciones& opciones,
                               const std::function<void(const Resultado&)>& al_saber = {});
// Checks that have outlived their report and still run.
int sin_terminar();
// The width of the titles column: the longest title a check may have.
size_t ancho_titulos();

// "sudo <command> && sudo <command>", or the hint, or "".
std::string texto_arreglo(const Resultado& r);
// The report for a terminal (colours per `color`): the header, a line (and
// its fix) per check, the summary; the pieces are printed as they come.
std::string informe(const std::vector<Resultado>& resultados, bool color, bool punto_medio);
std::string cabecera_informe(bool color);
std::string linea_informe(const Resultado& r, bool color);
std::string resumen_informe(const std::vector<Resultado>& resultados);
// {"ok", "resumen": {OK, WARN, FAIL}, "checks": [{id, titulo, estado, mensaje, arreglo, arreglado?, error_arreglo?}]}
veltra::Json informe_json(const std::vector<Resultado>& resultados);
// 0 when nothing fails, 1 otherwise.
int codigo_salida(const std::vector<Resultado>& resultados);

// Whether a line of `iptables -t nat -S POSTROUTING` masquerades the traffic
// of network `red` (a rule for that source, or one for any source).
bool regla_nat_cubre(const std::string& regla, const std::string& red);

// The report as one line of JSON, bytes that are not UTF-8 replaced.
std::string texto_json(const veltra::Json& informe);

// Exit status when the checks could not run at all (not root, settings that
// cannot be read), unlike 1: checks ran and some failed.
inline constexpr int NO_SE_PUDO = 2;

// Says why the checks could not run (with --json, as a JSON document
// {"ok": false, "error", "checks": []}) and returns NO_SE_PUDO.
int no_se_pudo(const Opciones& opciones, const std::string& motivo);

// The whole command; prints the report (or the JSON) and returns the exit
// code: 0, 1 when a check failed, NO_SE_PUDO when the checks could not run.
int cmd_doctor(const Settings& settings, const Opciones& opciones);
// The same from the settings file (`config`, or the default one).
int main_doctor(const std::optional<std::string>& config, const Opciones& opciones);

}  // namespace ostrel::doctor
