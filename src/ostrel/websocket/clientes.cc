#include "ostrel/websocket/clientes.h"

#include <algorithm>
#include <set>

#include "base/strfmt.h"
#include "ostrel/websocket/ordenes.h"
#include "ostrel/wireguard/backend.h"

namespace ostrel {

namespace {

// `dir` lies below `ancestor`, comparing the paths as written (no links resolved).
bool lies_below(const std::filesystem::path& dir, const std::filesystem::path& ancestor) {
  auto d = dir.lexically_normal(), a = ancestor.lexically_normal();
  auto di = d.begin(), ai = a.begin();
  for (; ai != a.end(); ++ai, ++di) {
    if (ai->empty() && std::next(ai) == a.end()) break;  // trailing separator of the ancestor
    if (di == d.end() || *di != *ai) return false;
  }
  return di != d.end() && !di->empty();
}

}  // namespace

std::vector<std::filesystem::path> _confs_huerfanas(const NotifyContext& ctx, const std::vector<std::string>& names) {
  std::vector<std::filesystem::path> out;
  try {
    std::filesystem::path dir = ctx.settings.configs_dir();
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec) || !lies_below(dir, ctx.settings.data_dir())) return {};
    std::set<std::string> wanted(names.begin(), names.end());
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const auto& p = entry.path();
      if (p.extension() != ".conf" || !entry.is_regular_file()) continue;
      if (!wanted.count(p.stem().string())) out.push_back(p);
    }
    std::sort(out.begin(), out.end());
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

std::vector<std::string> rehacer_clientes(NotifyContext& ctx, const std::optional<std::vector<std::string>>& names,
                                          const std::string& vpn_name) {
  std::vector<std::string> lines;
  if (!names) return lines;
  std::vector<std::string> local;
  try {
    if (!ctx.backend) throw std::runtime_error("sin backend de peers");
    local = ctx.backend->list_clients();
  } catch (const std::exception& e) {
    return {std::string("No se pudieron listar los clientes locales: ") + e.what()};
  }
  for (const auto& name : local) {
    try {
      ctx.backend->remove_client(name);
    } catch (const std::exception& e) {
      lines.push_back("No se pudo borrar el cliente '" + name + "': " + e.what());
    }
  }
  if (!local.empty())
    lines.push_back(veltra::strfmt(
        "Borrados los %d cliente(s) que habia en el equipo: se rehacen desde la lista de la cuenta.", local.size()));
  bool running = sirviendo(ctx);
  const std::vector<std::string>& wanted = *names;
  for (const auto& name : wanted) {
    try {
      ctx.backend->add_client(name);
      if (!running) {
        lines.push_back("Cliente '" + name + "' rehecho con claves nuevas.");
      } else {
        Json order = Json::object();
        order["name"] = name;
        order["vpn_name"] = vpn_name;
        std::string result = cmd_url(ctx, order);
        lines.push_back("Cliente '" + name + "' rehecho con claves nuevas; configuracion subida (" + result + ").");
      }
    } catch (const std::exception& e) {
      lines.push_back("No se pudo rehacer el cliente '" + name + "': " + e.what());
    }
  }
  if (!wanted.empty() && !running)
    lines.push_back("El servidor esta parado: las configuraciones se entregaran cuando arranque.");
  try {
    ctx.backend->asegurar_rutas();
  } catch (const std::exception& e) {
    lines.push_back(std::string("No se pudieron revisar las rutas: ") + e.what());
  }
  for (const auto& path : _confs_huerfanas(ctx, *names)) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) lines.push_back("No se pudo borrar '" + path.filename().string() + "': " + ec.message());
    else lines.push_back("Borrada la configuracion huerfana '" + path.filename().string() + "'.");
  }
  return lines;
}

std::vector<std::string> sync_clients(NotifyContext& ctx, const std::optional<std::vector<std::string>>& names,
                                      const std::string& vpn_name) {
  return rehacer_clientes(ctx, names, vpn_name);
}

}  // namespace ostrel
