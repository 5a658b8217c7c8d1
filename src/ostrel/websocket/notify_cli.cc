/*
 * Runs the agent in the foreground: it reads the options, settles the credentials, builds the
 * shared context, connects the relay coordinator to it and blocks in the service loop. Settings
 * and context are built inside one try block, so a failure there ends with a message and an exit
 * status before any service starts. The context's callbacks are filled in before NotifyService
 * starts, since an order may arrive as soon as its channel opens. The relay watchdog starts before
 * the service and stops after it.
 */
#include "ostrel/websocket/notify_cli.h"

#include <iostream>
#include <memory>

#include "base/argparse.h"
#include "base/interrupt.h"
#include "base/log.h"
#include "ostrel/agentfiles.h"
#include "ostrel/provisioning.h"
#include "ostrel/cli.h"
#include "ostrel/cli_agente.h"
#include "ostrel/config.h"
#include "ostrel/relay_mode.h"
#include "ostrel/websocket/context.h"
#include "ostrel/websocket/notify_service.h"

VELTRA_LOGGER(lc_notify, "notify")

namespace ostrel {

namespace {

// Makes an empty value count as missing, so an empty -t falls through to the environment variable.
std::optional<std::string> no_vacio(const std::optional<std::string>& v) {
  if (v && !v->empty()) return v;
  return std::nullopt;
}

}  // namespace

int notify_command(int argc, const char* const* argv) {
  veltra::ArgParser args("notify", "Conecta este servidor VPN con Veltra (estado y ordenes).", true,
                         veltra::ArgLanguage::Spanish);
  args.option({"-t", "--token"}, "Token del dispositivo (Veltra.token).");
  args.option({"-e", "--email"}, "Correo del usuario propietario.");
  args.option({"--ws-token"}, "Token ya cifrado por el backend (evita necesitar la clave local).");
  args.option({"--key-file"}, "Fichero con la clave compartida (por defecto el de config.yaml).");
  args.option({"--config"}, "Ruta de config.yaml.");
  args.option({"--backend-url"}, "Host del backend (Veltra).");
  args.flag({"--no-verify-ssl"}, "No verificar el certificado TLS (solo pruebas).");
  args.flag({"--version"}, "Version del paquete.");
  // A value from parse() ends the command with that status; otherwise the run continues.
  if (auto code = args.parse(argc, argv)) return *code;
  if (args.is_set("version")) {
    std::cout << VELTRA_VERSION << std::endl;
    return 0;
  }
  veltra::setup_stderr_logging(veltra::LogFormat::TimeLevelMessage);

  // Only options actually given are entered, so the others keep their configured values. The
  // nested "backend" object is created on first use.
  Json overrides = Json::object();
  if (auto v = args.value("key_file")) overrides["key_file"] = *v;
  if (auto v = args.value("backend_url")) overrides["backend"]["url"] = *v;
  if (args.is_set("no_verify_ssl")) overrides["backend"]["verify_ssl"] = false;

  std::shared_ptr<NotifyContext> ctx;
  Settings settings;
  try {
    settings = cli::cargar_settings(args.value("config"), overrides);
    sweep_own_temporaries(settings);  // what a power cut left half-written

    auto token = no_vacio(args.value("token"));
    auto email = no_vacio(args.value("email"));
    auto ws_token = no_vacio(args.value("ws_token"));
    // The environment is consulted only for what the options left out.
    if (!token) token = no_vacio(veltra::env_var("VELTRA_TOKEN"));
    if (!email) email = no_vacio(veltra::env_var("VELTRA_EMAIL"));
    // If either half is still missing, both are replaced by the saved pair, so a token is not
    // joined to another account's email. For example, -t A without an email, with B and its email
    // saved, connects as B. An encrypted token given as an option is kept.
    if (!token || !email) {
      std::optional<Json> cred;
      try {
        cred = load_agent_credentials(settings);
      } catch (const std::exception& e) {
        // An unreadable file is only a warning here; the check below then ends the command for
        // lack of credentials.
        veltra::log_warning(lc_notify(), "agent.yaml: %s", e.what());
      }
      if (cred) {
        const ChannelCredentials saved = parse_credentials(*cred);
        token = no_vacio(saved.device_token);
        email = no_vacio(saved.email);
        if (!ws_token) ws_token = no_vacio(saved.ws_token);
      }
    }
    if (!token || !email) {
      std::cerr << "Faltan las credenciales del agente: usa -t/-e, VELTRA_TOKEN/VELTRA_EMAIL o ejecuta antes "
                   "'veltra-setup'. Ayuda: notify -h"
                << std::endl;
      return 2;
    }
    ContextOptions options;
    options.ws_token = ws_token.value_or("");
    options.settings = settings;
    ctx = build_context(*token, *email, options);
  } catch (const SettingsError& e) {
    std::cerr << "notify: " << e.what() << std::endl;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "notify: " << e.what() << std::endl;
    return 1;
  }

  // No backend client here: the coordinator follows the backend's relay
  // orders but never asks for a relay itself; the separate upnp service
  // renews the router ports.
  RelayCoordinator::Options co;
  co.port_status = []() -> std::optional<Json> { return std::nullopt; };
  // The coordinator gets a plain pointer to the backend, which stays owned by the context. The
  // context must therefore outlive its use; `ctx` holds it until this function returns.
  auto coordinator = std::make_shared<RelayCoordinator>(settings, ctx->backend.get(), co);
  ctx->on_relay_change = [coordinator](const Json& order) { coordinator->handle_order(order); };
  ctx->on_plan_change = [coordinator](const Json& order) { coordinator->handle_plan(order); };
  ctx->relay_status = [coordinator]() { return coordinator->status(); };
  // A shared pointer captured in the context's own callback would form a cycle, and the context
  // would never be freed.
  std::weak_ptr<NotifyContext> weak = ctx;
  ctx->on_unlinked = [settings, weak]() {
    auto c = weak.lock();
    // If the context has already gone, the machine is still retired, with no backend passed.
    cli::retirar_equipo(settings, c ? c->backend.get() : nullptr);
  };
  // Done before the watchdog and the channels start, so they begin with the relay mode already
  // adopted.
  if (coordinator->adopt() == RELAY)
    veltra::log_info(lc_notify(), "Este equipo sirve a traves de un relay; se mantiene el tunel.");

  veltra::install_interrupt_handler();
  RelayService watchdog(coordinator);
  watchdog.start();
  {
    // The inner block matters: the destructor of NotifyService stops it and waits, so its channels
    // have ended before the watchdog is stopped.
    NotifyService service(ctx);
    service.run_forever();
  }
  watchdog.stop();
  return 0;
}

}  // namespace ostrel
