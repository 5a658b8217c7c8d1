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

namespace {

// Files `*<extension>` directly in the system's own clients folder whose name
// is not one of `names`, sorted by path; empty for a folder outside the data
// directory (PiVPN's, which holds files this system did not make).
std::vector<std::filesystem::path> huerfanos(const NotifyContext& ctx, const std::vector<std::string>& names,
                                             const char* extension) {
  std::vector<std::filesystem::path> out;
  try {
    std::filesystem::path dir = ctx.settings.configs_dir();
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec) || !lies_below(dir, ctx.settings.data_dir())) return {};
    std::set<std::string> wanted(names.begin(), names.end());
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const auto& p = entry.path();
      if (p.extension() != extension || !entry.is_regular_file()) continue;
      if (!wanted.count(p.stem().string())) out.push_back(p);
    }
    std::sort(out.begin(), out.end());
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

}  // namespace

std::vector<std::filesystem::path> _confs_huerfanas(const NotifyContext& ctx, const std::vector<std::string>& names) {
  return huerfanos(ctx, names, ".conf");
}

std::vector<std::filesystem::path> _pins_huerfanos(const NotifyContext& ctx, const std::vector<std::string>& names) {
  return huerfanos(ctx, names, ".pin");
}

std::vector<std::string> rehacer_clientes(NotifyContext& ctx, const std::optional<std::vector<std::string>>& names,
                                          const std::string& vpn_name, int* con_claves_nuevas) {
  std::vector<std::string> lines;
  if (con_claves_nuevas) *con_claves_nuevas = 0;
  if (!names) return lines;
  std::vector<std::string> local;
  try {
    if (!ctx.backend) throw std::runtime_error("sin backend de peers");
    local = ctx.backend->list_clients();
  } catch (const std::exception& e) {
    return {std::string("No se pudieron listar los clientes locales: ") + e.what()};
  }
  const std::vector<std::string>& wanted = *names;
  const std::set<std::string> wanted_set(wanted.begin(), wanted.end());
  // A pinned client of the account whose two halves still pair keeps its
  // keys: its code may live in an app that never fetches it again. One that
  // no longer pairs is re-made, and its pin remembers that the old code died.
  std::set<std::string> kept, pin_remade;
  size_t removed = 0;
  for (const auto& name : local) {
    if (wanted_set.count(name) && ctx.backend->pin_of(name)) {
      if (ctx.backend->conf_hace_pareja(name)) {
        kept.insert(name);
        continue;
      }
      pin_remade.insert(name);
    }
    ++removed;
    try {
      ctx.backend->remove_client(name);
    } catch (const std::exception& e) {
      lines.push_back("No se pudo borrar el cliente '" + name + "': " + e.what());
    }
  }
  if (removed > 0)
    lines.push_back(veltra::strfmt(
        "Borrados los %d cliente(s) que habia en el equipo: se rehacen desde la lista de la cuenta.", removed));
  bool running = sirviendo(ctx);
  auto upload = [&](const std::string& name) {
    Json order = Json::object();
    order["name"] = name;
    order["vpn_name"] = vpn_name;
    return cmd_url(ctx, order);
  };
  for (const auto& name : wanted) {
    try {
      if (kept.count(name)) {
        if (!running)
          lines.push_back("Cliente '" + name + "' fijado: conserva sus claves.");
        else
          lines.push_back("Cliente '" + name + "' fijado: conserva sus claves; configuracion subida (" + upload(name) +
                          ").");
        continue;
      }
      ctx.backend->add_client(name);
      if (con_claves_nuevas) ++*con_claves_nuevas;
      if (pin_remade.count(name)) {
        ctx.backend->note_remade(name);
        lines.push_back("Cliente '" + name + "' fijado, pero sus claves ya no casaban con el servidor: su codigo QR "
                        "anterior deja de valer.");
      }
      if (!running) {
        lines.push_back("Cliente '" + name + "' rehecho con claves nuevas.");
      } else {
        lines.push_back("Cliente '" + name + "' rehecho con claves nuevas; configuracion subida (" + upload(name) +
                        ").");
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
  // A pin left by a client that is gone would keep the keys of a later
  // client of the same name for ever.
  for (const auto& path : _pins_huerfanos(ctx, *names)) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  return lines;
}

std::vector<std::string> sync_clients(NotifyContext& ctx, const std::optional<std::vector<std::string>>& names,
                                      const std::string& vpn_name) {
  return rehacer_clientes(ctx, names, vpn_name);
}

}  // namespace ostrel
