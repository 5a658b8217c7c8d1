#include "ostrel/upnp/cli.h"

#include <iostream>

#include "base/argparse.h"
#include "base/interrupt.h"
#include "base/log.h"
#include "ostrel/agentfiles.h"
#include "ostrel/config.h"
#include "ostrel/upnp/upnp.h"

namespace ostrel {

int upnp_command(int argc, const char* const* argv) {
  veltra::ArgParser args("upnp", "Abre los puertos necesarios en el router mediante UPnP.", true,
                         veltra::ArgLanguage::Spanish);
  args.option({"-uc", "--upnp_conf"}, "YAML con los puertos (por defecto el de config.yaml).");
  args.flag({"-u"}, "Compatibilidad con la llamada antigua 'upnp -u -uc'.");
  args.flag({"--once"}, "Aplica los puertos una vez y termina.");
  args.option({"--interval"}, "Segundos entre renovaciones.", "120", veltra::ArgType::Float);
  args.option({"--protocol"},
              "Como pedir los puertos al router: upnp, pcp, natpmp o auto (UPnP, luego PCP, luego NAT-PMP); "
              "por defecto el upnp.protocol de config.yaml, y si no, auto.",
              std::nullopt, veltra::ArgType::Text, "{upnp,pcp,natpmp,auto}");
  args.flag({"--version"}, "Version del paquete.");
  if (auto code = args.parse(argc, argv)) return *code;
  if (args.is_set("version")) {
    std::cout << VELTRA_VERSION << std::endl;
    return 0;
  }
  const double interval = args.number("interval");
  if (!(interval >= MIN_UPNP_INTERVAL && interval <= MAX_UPNP_INTERVAL)) {
    std::cerr << "upnp: --interval " << args.value("interval").value_or("") << " no es valido (se acepta: "
              << MIN_UPNP_INTERVAL << ".." << MAX_UPNP_INTERVAL << ")" << std::endl;
    return 2;
  }
  std::optional<MapProtocol> forced;
  if (auto text = args.value("protocol")) {
    forced = parse_map_protocol(*text);
    if (!forced) {
      std::cerr << "upnp: --protocol no es valido (se acepta: upnp, pcp, natpmp, auto)" << std::endl;
      return 2;
    }
  }
  veltra::setup_stderr_logging();
  try {
    Settings settings = Settings::load();
    const MapProtocol wanted = forced.value_or(mapping_protocol(settings));
    sweep_own_temporaries(settings);  // what a power cut left half-written
    fs::path conf = args.value("upnp_conf").value_or(settings.upnp_conf().string());
    if (args.is_set("once")) {
      veltra::Json result = apply_ports_via(conf, std::nullopt, wanted, default_finders(conf), nullptr, settings);
      std::cout << result.dump(-1, ' ', false, veltra::Json::error_handler_t::replace) << std::endl;
      return result["router"] == true && result["errors"].empty() ? 0 : 1;
    }
    // As a service, before setup: nothing to map, and the unit would restart
    // it for ever. Exit status 2 is the one its unit does not restart on.
    // Given a ports file (-uc), the command serves without a link.
    if (!args.value("upnp_conf") && !load_agent_credentials(settings)) {
      std::cerr << "upnp: este equipo no esta vinculado: no hay puertos que abrir. Vinculalo con:  sudo veltra setup"
                << std::endl;
      return 2;
    }
    veltra::install_interrupt_handler();
    UpnpService service(conf, interval, nullptr, settings, wanted);
    service.run_forever();
    return 0;
  } catch (const SettingsError& e) {
    // Like a missing link: the unit does not restart on 2, and a restart
    // would meet the same configuration.
    std::cerr << "upnp: " << e.what() << std::endl;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "upnp: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace ostrel
