#include "startup.h"

#include <QCoreApplication>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "agent_service.h"
#include "agent_services.h"
#include "base/lean_memory.h"
#include "base/log.h"
#include "base/platform.h"
#include "config.h"
#include "i18n.h"
#include "ostrel/agentfiles.h"
#include "ostrel/config.h"
#include "ostrel/service_stop.h"
#include "platform_utils.h"

VELTRA_LOGGER(lc_main, "main")

namespace veltra {

namespace {

bool has(const std::vector<std::string>& args, const char* word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

// The background agent: no windows, no toolkit beyond the core event loop.
int _run_headless(int argc, char** argv) {
  lean_malloc();  // before any thread starts
  QCoreApplication app(argc, argv);
  Config config;
  _setup_logging(config);
  log_info(lc_main(), "Agente de Veltra Server en %s (sin interfaz)", PLATFORM_NAME());
  if (!config.errors().empty()) {
    // Serving with another port, address or interval than the one written
    // would be a quiet surprise; status 2 is the one the unit does not restart on.
    for (const auto& e : config.errors()) log_error(lc_main(), "%s", e.what());
    log_error(lc_main(), "El agente no arranca: corrige %s", config.path().string());
    return 2;
  }

  ostrel::Settings settings(config.agent_overrides());
  try {
    if (!ostrel::load_agent_credentials(settings)) {
      log_error(lc_main(), "No hay credenciales guardadas: abre la app e inicia sesion una vez.");
      return 2;
    }
  } catch (const std::exception& e) {
    log_error(lc_main(), "no se pudieron leer las credenciales: %s", e.what());
    return 1;
  }
  int code;
  try {
    code = HeadlessAgent::run(config, make_agent_services);
  } catch (const std::exception& e) {
    // The services were stopped and the lock released before the error got
    // here. The reason goes to the log: nobody reads the standard error of a
    // service started at boot.
    log_error(lc_main(), "El agente se detiene por un error: %s", e.what());
    code = 1;
  } catch (...) {
    log_error(lc_main(), "El agente se detiene por un error desconocido");
    code = 1;
  }
  // A service left behind at the stop still runs: the agent has already waited
  // its stop bound, so it ends at once, without the process-wide clean-up.
  return ostrel::exit_after_releases(code, 0);
}

// The window role lives in a module of its own (Qt Gui, Widgets, Svg and the
// windows), loaded only here: the background agent, which runs for months on
// small boards, never maps the desktop libraries.
using DesktopEntry = int (*)(int, char**);

DesktopEntry _load_desktop(const std::filesystem::path& module, std::string& error) {
#ifdef _WIN32
  HMODULE handle = LoadLibraryW(module.wstring().c_str());
  if (!handle) {
    error = "LoadLibrary " + std::to_string(GetLastError());
    return nullptr;
  }
  auto entry = reinterpret_cast<DesktopEntry>(GetProcAddress(handle, DESKTOP_ENTRY));
  if (!entry) error = std::string("sin ") + DESKTOP_ENTRY;
  return entry;
#else
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* e = dlerror();
    error = e ? e : "dlopen";
    return nullptr;
  }
  auto entry = reinterpret_cast<DesktopEntry>(dlsym(handle, DESKTOP_ENTRY));
  if (!entry) error = std::string("sin ") + DESKTOP_ENTRY;
  return entry;
#endif
}

int _run_window(int argc, char** argv) {
  std::vector<std::filesystem::path> candidates = desktop_module_candidates(executable_path().parent_path());
  std::error_code ec;
  for (const auto& module : candidates) {
    if (!std::filesystem::is_regular_file(module, ec)) continue;
    std::string error;
    DesktopEntry entry = _load_desktop(module, error);
    if (!entry) {
      std::cerr << "veltra-server: no se pudo cargar " << module.string() << ": " << error << "\n";
      return 1;
    }
    return entry(argc, argv);
  }
  std::cerr << "veltra-server: falta el modulo de escritorio " << DESKTOP_MODULE << " junto al programa; "
            << "usa --agent para el agente sin interfaz.\n";
  return 1;
}

}  // namespace

Switches parse_switches(const std::vector<std::string>& args) {
  return {has(args, "--agent"), has(args, "--no-admin"), has(args, "-h") || has(args, "--help"),
          has(args, "--version")};
}

bool window_can_open(const std::function<const char*(const char*)>& getenv) {
  if (is_windows() || is_mac()) return true;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = getenv(name);
    if (value && *value) return true;
  }
  return false;
}

std::optional<int> _answer_first(const Switches& switches, bool display, std::ostream& out, std::ostream& err) {
  if (switches.help) {
    out << "uso: veltra-server [-h] [--version] [--agent] [--no-admin]\n"
           "\n"
           "Veltra Server: la ventana de la aplicacion o, con --agent, el agente en segundo plano.\n"
           "\n"
           "opciones:\n"
           "  -h, --help  muestra esta ayuda y termina\n"
           "  --version   muestra la version y termina\n"
           "  --agent     el agente sin ventana que el sistema arranca al iniciar; no necesita pantalla\n"
           "  --no-admin  abre la ventana sin pedir permisos de administrador (solo para mirarla)\n"
           "\n"
           "En un servidor sin pantalla: sudo veltra setup, luego veltra status.\n";
    out.flush();
    return 0;
  }
  if (switches.version) {
    out << VELTRA_VERSION << std::endl;
    return 0;
  }
  if (!switches.agent && !display) {
    // Qt would abort with a platform-plugin message that tells to reinstall.
    err << "veltra-server: la ventana necesita una pantalla (no hay DISPLAY ni WAYLAND_DISPLAY); "
           "sin pantalla, el agente es veltra-server --agent\n";
    err.flush();
    return 2;
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> desktop_module_candidates(const std::filesystem::path& executable_dir) {
  return {executable_dir / DESKTOP_MODULE, executable_dir.parent_path() / "lib" / "veltra-server" / DESKTOP_MODULE};
}

std::string elevation_hint() {
  if (is_windows()) return t("platform.elevation_windows");
  if (is_mac()) return t("platform.elevation_macos");
  return t("platform.elevation_linux");
}

StartupHooks default_startup_hooks() { return {is_admin, relaunch_elevated}; }

bool _ensure_admin(const StartupHooks& hooks) {
  if (hooks.is_admin()) return true;
  if (hooks.relaunch_elevated()) return false;
  log_warning(lc_main(), "Sin privilegios y sin poder elevar: %s", elevation_hint());
  return true;
}

std::filesystem::path _setup_logging(const Config& config) {
  std::filesystem::path used = setup_logging(config.data_dir());
  // What a power cut or a killed process left half-written beside the
  // product's files (keys, tokens) goes before anything reads them.
  try {
    ostrel::sweep_own_temporaries(ostrel::Settings(config.agent_overrides()));
  } catch (const std::exception& e) {
    log_warning(lc_main(), "no se pudieron barrer los temporales: %s", e.what());
  }
  // Outside Windows the log set-up has made the directory 0700 already; on
  // Windows a new folder would inherit ProgramData's rights, readable by all users.
  if (!used.empty() && is_windows()) restrict_dir_to_admins(config.data_dir());
  return used;
}

int run_main(int argc, char** argv, const StartupHooks& hooks) {
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  set_own_arguments(args);
  setup_stderr_logging();  // the rights warning comes before the log file exists
  Switches switches = parse_switches(args);
  // Help, version and the missing display need no rights: asking for them
  // first would send a user who only wanted to read to a password prompt.
  if (auto code = _answer_first(switches, window_can_open([](const char* n) { return std::getenv(n); }), std::cout,
                                std::cerr))
    return *code;
  if (!switches.no_admin && !_ensure_admin(hooks)) return 0;
  if (switches.agent) return _run_headless(argc, argv);
  return _run_window(argc, argv);
}

}  // namespace veltra
