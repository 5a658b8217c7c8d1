/*
 * Runs the agent's services inside the application. start() takes the run lock, writes the ports
 * file and credentials, opens the firewall, then brings up the ports service, the relay
 * coordinator and the channels, chooses the connection mode and recreates the clients. run_mutex_
 * keeps starting, stopping and retirement apart, while smaller mutexes guard the data shared with
 * callbacks. Events from the services reach the coordinator and leave lines in a queue for the
 * window. status() builds its answer from cached values and wakes a probe thread to refresh the
 * slow ones.
 */
#include "integration/agent_controller.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>

#include "base/files.h"
#include "base/log.h"
#include "i18n.h"
#include "integration/relay_api.h"
#include "ostrel/agentfiles.h"
#include "ostrel/firewall.h"
#include "ostrel/netinfo.h"
#include "ostrel/relay.h"
#include "ostrel/upnp/upnp.h"
#include "ostrel/websocket/clientes.h"
#include "ostrel/websocket/diagnose.h"
#include "ostrel/websocket/notify_service.h"
#include "ostrel/wireguard/backend.h"
#include "platform_utils.h"

VELTRA_LOGGER(lc_controller, "agent_controller")

namespace veltra {

namespace fs = std::filesystem;

namespace {

void log_lines(const char* format, const Lines& lines) {
  for (const auto& line : lines) log_info(lc_controller(), format, line);
}

// A member of a map, or null.
Json member(const Json& map, const char* key) {
  // Null for anything that is not an object lets calls be nested: member(member(order, "plan"),
  // "name") is null when either step is missing.
  if (!map.is_object()) return nullptr;
  auto it = map.find(key);
  return it == map.end() ? Json(nullptr) : *it;
}

bool nonempty_text(const Json& value) { return value.is_string() && !value.get<std::string>().empty(); }

// A steady clock, so that changing the system time cannot make a cached link look fresh or stale.
double monotonic_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// ---- LineQueue ----

void LineQueue::push(const Lines& lines) {
  std::lock_guard lock(mutex_);
  lines_.insert(lines_.end(), lines.begin(), lines.end());
}

// Copying and clearing happen under one lock, so a line pushed meanwhile is either in this batch
// or kept for the next.
Lines LineQueue::take_all() {
  std::lock_guard lock(mutex_);
  Lines out(lines_.begin(), lines_.end());
  lines_.clear();
  return out;
}

bool LineQueue::empty() const {
  std::lock_guard lock(mutex_);
  return lines_.empty();
}

// ---- RelayWatch ----

RelayWatch::RelayWatch(std::shared_ptr<ostrel::RelayCoordinator> coordinator, LineQueue& lines,
                       std::function<Lines()> summary, double interval)
    : RelayService(coordinator, interval, "RelayWatch"),
      lines_(lines),
      summary_(std::move(summary)),
      mode_(coordinator->mode()) {}

// Stopped here rather than left to the base destructor: by then the members that tick() uses would
// be gone and the override no longer reachable.
RelayWatch::~RelayWatch() { stop_and_wait(); }

void RelayWatch::tick() {
  RelayService::tick();  // logs every line of the check
  std::optional<std::string> mode = coordinator().mode();
  // mode_ starts as the mode at construction, so the first tick reports only a change made since
  // then.
  if (mode == mode_) return;
  mode_ = mode;
  lines_.push(summary_());
}

// ---- the panel's background readings ----

// Keeps what status() shows but must not fetch itself: the link record and
// whether the relay tunnel has a recent handshake (both need outside programs).
class AgentController::Probe : public ostrel::ThreadService {
 public:
  explicit Probe(AgentController& owner) : ThreadService("AgentProbe", RELAY_PROBE), owner_(owner) {}
  ~Probe() override { stop_and_wait(); }

 protected:
  void tick() override {
    owner_.link_info();
    auto coordinator = owner_.services_.coordinator();
    // Starts as false on each tick, so an earlier true does not outlive a switch from the relay to
    // direct mode.
    bool online = false;
    if (coordinator && coordinator->mode() == ostrel::RELAY) online = json_truthy(member(coordinator->status(), "online"));
    owner_.relay_online_.store(online);
    owner_.read_live_clients();
  }

 private:
  AgentController& owner_;
};

// ---- AgentController ----

AgentController::AgentController(const Config& config, AuthClient* auth, Environment env)
    : config_(config),
      auth_(auth),
      env_(std::move(env)),
      settings_(config.agent_overrides()),
      backend_(env_.backend ? env_.backend : std::shared_ptr(ostrel::wireguard::get_backend(settings_))),
      lock_(config.data_dir(), RunLock::APP),
      services_(settings_) {
  // The clients this machine keeps for the signed-in account, until a start says better.
  std::optional<Json> saved = saved_credentials();
  // The stored names count only if the record belongs to the signed-in account. No record, or one
  // of another account, gives an empty set; a matching record without a "clients" array leaves
  // account_clients_ untouched.
  if (!saved || normalised_email(json_text(member(*saved, "email"))) != signed_in_email()) {
    account_clients_ = std::set<std::string>();
  } else if (Json names = member(*saved, "clients"); names.is_array()) {
    account_clients_ = std::set<std::string>();
    for (const auto& name : names) account_clients_->insert(json_text(name));
  }
  // Only created here; the first status() call starts its thread.
  probe_ = std::make_unique<Probe>(*this);
}

AgentController::~AgentController() {
  // The probe goes first because its tick reads the services, the backend and the link cache of
  // this object.
  probe_.reset();
  stop();
}

std::string AgentController::device_id() const { return settings_.device_id(); }

bool AgentController::running() const { return services_.running(); }

void AgentController::set_on_replaced(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(hook_mutex_);
  on_replaced_ = std::move(hook);
}

// The thread is moved out under the lock and joined without it. Callers must not hold run_mutex_,
// since the retirement thread waits for that mutex and the join would never end.
void AgentController::join_retirement() {
  std::thread retirement;
  {
    std::lock_guard lock(hook_mutex_);
    retirement = std::move(retirement_);
  }
  if (retirement.joinable()) retirement.join();
}

// The callback runs with progress_mutex_ held, so it must not lead back here on the same thread.
// In exchange, once start() has cleared progress_, no call to it can still be under way.
void AgentController::announce(const std::string& key) {
  std::lock_guard lock(progress_mutex_);
  if (progress_) progress_(t(key));
}

Lines AgentController::start(const ostrel::Provisioning& provisioning, const Progress& progress) {
  join_retirement();
  std::lock_guard run(run_mutex_);
  // A job that was already on its way when the window ended must not bring
  // the services (and the run lock) back.
  if (shut_down_) throw AgentError(t("agent.shut_down"));
  {
    std::lock_guard lock(progress_mutex_);
    progress_ = progress;
  }
  // Clears the callback on each way out, exceptions included. The coordinator keeps its on_step
  // hook after start() returns, and a later step must find nothing to call.
  struct ProgressEnds {
    AgentController& owner;
    ~ProgressEnds() {
      std::lock_guard lock(owner.progress_mutex_);
      owner.progress_ = nullptr;
    }
  } progress_ends{*this};
  // The flag is cleared after the old services stop, so that a replacement they reported in their
  // last moments does not count against the new run.
  services_.stop();
  replaced_.store(false);
  {
    std::lock_guard lock(data_mutex_);
    provisioning_ = provisioning;
  }
  Lines lines;
  lock_.acquire(/*force=*/true);

  // No list keeps the set known so far; an empty list replaces it with an empty set.
  if (provisioning.clients) {
    std::lock_guard lock(data_mutex_);
    account_clients_ = std::set<std::string>(provisioning.clients->begin(), provisioning.clients->end());
  }

  fs::path ports = write_upnp_yaml(provisioning.upnp_config);
  // The file is for the ports service; a person reading the window needs
  // only to know that it was done.
  log_info(lc_controller(), "puertos guardados en %s", ports.string());
  lines.push_back(t("agent.ports_saved"));
  save_credentials(provisioning);
  lines.push_back(open_firewall_port());

  // A service that fails to start leaves none running behind it.
  std::shared_ptr<ostrel::NotifyContext> ctx;
  try {
    announce("agent.step_router");
    // The answer decides whether the ports service is started at all: a host that has the public
    // address itself needs no router mapping.
    no_nat_.store(decide_no_nat());
    if (no_nat_.load()) {
      lines.push_back(t("agent.upnp_not_needed"));
    } else {
      // This service starts before the new coordinator is built; a result that arrives when there
      // is none is dropped by _on_upnp_change().
      services_.start_ports(config_.upnp_interval(), [this](const Json& result) { _on_upnp_change(result); });
      lines.push_back(t("agent.upnp_started", {{"interval", std::to_string(config_.upnp_interval())}}));
    }

    ostrel::RelayCoordinator::Options options;
    options.api = relay_api();
    options.on_replaced = [this](const std::string& other) { _on_replaced(other); };
    options.diagnose = env_.diagnose;
    options.clock = env_.clock;
    options.on_step = [this](const std::string& step) {
      if (step == "network") announce("agent.step_network");
      if (step == "relay") announce("agent.step_relay");
    };
    // options.tunnel stays unset for the usual interface name. A tunnel made here gets a bare
    // pointer to the backend, which must outlive it.
    if (env_.relay_interface != ostrel::RelayTunnel::INTERFACE)
      options.tunnel = std::make_shared<ostrel::RelayTunnel>(settings_, backend_.get(), env_.relay_interface);
    // Built before the channels open, because relay and plan orders arriving through them are
    // ignored when there is no coordinator.
    services_.build_coordinator(backend_, std::move(options));

    ChannelHooks hooks;
    hooks.on_relay_order = [this](const Json& order) { _on_relay_order(order); };
    hooks.on_plan_order = [this](const Json& order) { _on_plan_order(order); };
    // Unlinking is handled as a replacement with no other device to name, and shares its
    // once-per-start flag.
    hooks.on_unlinked = [this] { _on_replaced(""); };
    ctx = services_.start_channels(provisioning.credentials, backend_, std::move(hooks));
    lines.push_back(t("agent.connecting", {{"host", settings_.backend_host()}}));

    Lines mode = apply_connection_mode(provisioning);
    lines.insert(lines.end(), mode.begin(), mode.end());
  } catch (...) {
    // Only the services are undone. The run lock, the ports file and the credentials stay as they
    // are; stop() releases the lock.
    services_.stop();
    throw;
  }

  announce("agent.step_clients");
  int new_keys = 0;
  Lines recreated =
      ostrel::rehacer_clientes(*ctx, provisioning.clients, provisioning.vpn_name.value_or(""), &new_keys);
  // The details go to the log, and the window gets a single line, only when new keys were counted.
  log_lines("[clientes] %s", recreated);
  if (new_keys > 0) lines.push_back(t("agent.clients_new_keys"));

  std::lock_guard lock(data_mutex_);
  // Reached only when all the steps above returned, so a failed start leaves the flag as it was.
  reconciled_ = true;
  return lines;
}

void AgentController::stop(bool keep_lock) {
  // Must come before run_mutex_ is taken, which a retirement in progress needs to finish.
  join_retirement();
  {
    std::lock_guard run(run_mutex_);
    services_.stop();
    relay_online_.store(false);
    if (!keep_lock) lock_.release();
  }
  join_retirement();  // one a service asked for while it was being stopped
}

void AgentController::shut_down() {
  {
    std::lock_guard run(run_mutex_);
    // Taking run_mutex_ waits for a start() in progress, whose services the stop() below then
    // ends; a start() that comes later sees the flag and throws. The lock is given up first
    // because stop() takes it itself.
    shut_down_ = true;
  }
  stop();
}

// A failure is logged and gives no lines, the same answer as having no coordinator, so the caller
// cannot tell the two apart.
Lines AgentController::pause_serving() {
  auto coordinator = services_.coordinator();
  if (!coordinator) return {};
  try {
    return coordinator->tunnel().pausar();
  } catch (const std::exception& e) {
    log_warning(lc_controller(), "no se pudo bajar el tunel al relay: %s", e.what());
    return {};
  }
}

Lines AgentController::apply_connection_mode(const std::optional<ostrel::Provisioning>& provisioning) {
  auto coordinator = services_.coordinator();
  if (!coordinator) return {};
  ostrel::Provisioning record;
  if (provisioning) {
    record = *provisioning;
  } else {
    std::lock_guard lock(data_mutex_);
    // Without an argument the record of the last start() is applied again; if there was none, an
    // empty record is used.
    if (provisioning_) record = *provisioning_;
  }
  log_lines("[relay] %s", coordinator->apply(record));
  // The factory captures locals by reference, so it must not be kept beyond this call. The watch
  // is made after apply() and so begins with the mode just chosen; its first tick does not repeat
  // the summary returned below.
  services_.start_watchdog([&] {
    return std::make_shared<RelayWatch>(coordinator, relay_lines_, [this] { return connection_summary(); },
                                        env_.watch_interval);
  });
  return connection_summary();
}

Lines AgentController::connection_summary() {
  auto coordinator = services_.coordinator();
  if (!coordinator) return {};
  if (coordinator->mode() == ostrel::RELAY) {
    // A missing relay record and an endpoint that is not text both show as "-". Any mode other
    // than the relay, even none chosen yet, is reported as direct.
    Json endpoint = member(coordinator->relay_info().value_or(Json::object()), "client_endpoint");
    return {t("agent.relay_active", {{"endpoint", nonempty_text(endpoint) ? endpoint.get<std::string>() : "-"}})};
  }
  return {t("agent.direct_active")};
}

Lines AgentController::recheck_network() {
  {
    std::lock_guard lock(link_mutex_);
    // Dropping the cached link makes the next link_info() read it again whatever its age.
    link_.reset();
  }
  // Before the services start there is nothing to re-check: their start
  // diagnoses the network anyway (and asking the echo services here only
  // kept the buttons locked meanwhile).
  auto coordinator = services_.coordinator();
  if (!coordinator) return {};
  if (services_.running())
    if (auto ctx = services_.context()) ctx->state_erase("upnp");
  log_lines("[relay] %s", coordinator->reevaluate());
  std::optional<Json> diagnosis = coordinator->last_diagnose();
  // The diagnosis already asked whether the public address is this host's.
  if (diagnosis) no_nat_.store(json_truthy(member(*diagnosis, "host_public_ip")));
  Lines lines = network_summary(diagnosis, config_.listen_port(), coordinator->mode() == ostrel::RELAY);
  // With a diagnosis that calls for the relay and a plan without it, the plan line closes the
  // answer and the connection summary is left out.
  if (ostrel::needs_relay(diagnosis) && coordinator->plan_excludes_relay()) {
    lines.push_back(t("agent.relay_not_in_plan"));
    return lines;
  }
  Lines summary = connection_summary();
  lines.insert(lines.end(), summary.begin(), summary.end());
  return lines;
}

Lines AgentController::network_summary(const std::optional<Json>& diagnosis, int listen_port, bool via_relay) {
  static const std::map<std::string, std::string> KEYS = {
      {ostrel::NO_NAT, "agent.net_no_nat"},          {ostrel::PUBLIC_ON_ROUTER, "agent.net_public_router"},
      {ostrel::NO_UPNP, "agent.net_no_upnp"},        {ostrel::CGNAT, "agent.net_cgnat"},
      {ostrel::WAN_DIFF, "agent.net_wan_diff"},      {ostrel::UPNP_NO_PORT, "agent.net_upnp_no_port"},
  };
  if (!diagnosis) return {};
  std::map<std::string, std::string> port = {{"port", std::to_string(listen_port)}};
  // This flag outranks the classification, which is not even read when the host holds the public
  // address.
  if (json_truthy(member(*diagnosis, "host_public_ip"))) return {t("agent.net_no_nat", port)};
  const std::string classification = json_text(member(*diagnosis, "classification"));
  // With the relay in use, a router without UPnP gets a text of its own instead of the one in the
  // table.
  if (via_relay && classification == ostrel::NO_UPNP) return {t("agent.net_no_upnp_relay", port)};
  auto key = KEYS.find(classification);
  // An unknown classification gives no line rather than a raw code in the window.
  if (key == KEYS.end()) return {};
  return {t(key->second, port)};
}

Json AgentController::link_info() {
  static std::mutex reading;  // one reading at a time; readers of the cache never wait for it
  std::lock_guard read(reading);
  // Read after the lock above, so a caller that had to wait sees the value just stored as fresh
  // and returns it without a second reading.
  double now = env_.clock ? env_.clock() : monotonic_now();
  {
    std::lock_guard lock(link_mutex_);
    if (link_ && now - link_at_ < LINK_CACHE) return *link_;
  }
  // The reading runs without link_mutex_, so status() can take the old value meanwhile.
  Json link;
  try {
    link = env_.read_link ? env_.read_link() : ostrel::link_info();
  } catch (const std::exception& e) {
    log_warning(lc_controller(), "no se pudo leer el enlace: %s", e.what());
    // A failure is cached as an empty object for the same LINK_CACHE time, so a reader that keeps
    // failing is not run again at each call.
    link = Json::object();
  }
  std::lock_guard lock(link_mutex_);
  link_ = link;
  // The time is the one taken before the reading, so a slow reading uses up part of its own cache
  // life.
  link_at_ = now;
  return link;
}

// An exception from the firewall becomes a line for the window and does not stop start().
std::string AgentController::open_firewall_port() {
  ostrel::firewall::Result result;
  try {
    result = ostrel::firewall::allow(config_.listen_port(), "udp");
  } catch (const std::exception& e) {
    log_warning(lc_controller(), "cortafuegos: %s", e.what());
    return t("agent.firewall_error", {{"error", e.what()}});
  }
  log_info(lc_controller(), "[cortafuegos] %s", ostrel::firewall::describe(result));
  // The key is built from the result's code, so a new code needs its own "agent.firewall_" text in
  // the catalogue; without one t() shows the bare key.
  return t("agent.firewall_" + result.code, result.params);
}

bool AgentController::decide_no_nat() {
  try {
    if (env_.public_address_is_ours) return env_.public_address_is_ours();
    std::optional<std::string> external = ostrel::get_external_ip(3.0, settings_);
    // An unknown address gives false, as does an exception, so in doubt the ports service is
    // started.
    return external && ostrel::host_public_ip(external, settings_);
  } catch (const std::exception&) {
    return false;
  }
}

// An API given by the environment wins; without one and without an account client the coordinator
// gets null.
std::shared_ptr<ostrel::CoordinatorApi> AgentController::relay_api() {
  if (env_.relay_api) return env_.relay_api;
  if (!auth_) return nullptr;
  return make_relay_api(*auth_, config_, device_id());
}

void AgentController::read_live_clients() {
  Json list;
  try {
    list = backend_->connected_clients();
  } catch (const std::exception& e) {
    log_debug(lc_controller(), "no se pudo leer el estado de los clientes: %s", e.what());
    // The last list that was read stays in place; a failed reading does not empty it.
    return;
  }
  if (!list.is_array()) return;  // PiVPN's raw text: the status message's list stays the source
  std::function<void()> hook;
  {
    std::lock_guard lock(link_mutex_);
    // An unchanged list ends here, so the hook is called only for a first reading or a real
    // difference.
    if (live_clients_ && *live_clients_ == list) return;
    live_clients_ = std::move(list);
    hook = on_clients_read_;
  }
  // Called on a copy after link_mutex_ is released, because a hook that refreshes through status()
  // takes that mutex again.
  if (hook) hook();
}

void AgentController::set_on_clients_read(std::function<void()> hook) {
  std::lock_guard lock(link_mutex_);
  on_clients_read_ = std::move(hook);
}

Json AgentController::status() {
  Json s = Json::object();
  // The local pointer keeps the coordinator alive for the whole call, even if stop() runs on
  // another thread meanwhile.
  auto coordinator = services_.coordinator();
  auto upnp = services_.ports();
  auto ctx = services_.context();
  Json state = ctx ? ctx->state_snapshot() : Json::object();
  Json last = member(state, "last_status");
  std::optional<ostrel::AccountPlan> plan = coordinator ? coordinator->plan() : std::nullopt;
  std::optional<Json> relay = coordinator ? coordinator->relay_info() : std::nullopt;
  std::optional<std::string> error = coordinator ? coordinator->last_error() : std::nullopt;

  std::call_once(probe_started_, [this] { probe_->start(); });
  Json link;
  {
    std::lock_guard lock(link_mutex_);
    // An old link is shown as it is, and an empty object before the first reading; nothing here
    // waits for a new one.
    link = link_.value_or(Json::object());
  }
  // The link (when its cache is stale), the relay handshake and the clients'
  // state are read in the background and shown at the next refresh.
  probe_->trigger();

  // The same keys are set whether or not the services run: what is unknown becomes null, false,
  // direct mode or an empty array, so a reader need not test for missing keys.
  s["running"] = running();
  s["mode"] = coordinator ? coordinator->mode().value_or(ostrel::DIRECT) : ostrel::DIRECT;
  s["no_nat"] = no_nat_.load();
  s["link"] = std::move(link);
  s["relay_online"] = coordinator ? relay_online_.load() : false;
  s["relay_available"] = coordinator && coordinator->enabled();
  s["plan_no_relay"] = coordinator && coordinator->plan_excludes_relay();
  s["plan_known"] = plan.has_value();
  s["plan_name"] = plan && !plan->name.empty() ? Json(plan->name) : Json(nullptr);
  s["relay_name"] = relay ? member(*relay, "name") : Json(nullptr);
  s["relay_endpoint"] = relay ? member(*relay, "client_endpoint") : Json(nullptr);
  s["relay_error"] = error ? Json(*error) : Json(nullptr);
  std::optional<std::string> refused = coordinator ? coordinator->relay_refused() : std::nullopt;
  s["relay_refused"] = refused ? Json(*refused) : Json(nullptr);
  s["status_connected"] = json_truthy(member(state, "status_connected"));
  s["commands_connected"] = json_truthy(member(state, "commands_connected"));
  std::shared_ptr<const Json> result = upnp ? upnp->last_result() : nullptr;
  s["upnp"] = result ? *result : Json(nullptr);
  std::optional<std::string> upnp_error = upnp ? upnp->last_error() : std::nullopt;
  s["upnp_error"] = upnp_error ? Json(*upnp_error) : Json(nullptr);
  s["public_ip"] = member(last, "public_ip");
  s["local_ip"] = member(last, "local_ip");
  // The coordinator's own reading, when it has one, is the one its choice of
  // mode rests on (and it knows a router that refuses the port): the panel
  // then tells the same story as the mode.
  std::optional<Json> reading = coordinator ? coordinator->last_diagnose() : std::nullopt;
  // Without a reading from the coordinator, the classification comes from the last status message,
  // and is null if that has none either.
  s["upnp_diagnose"] = reading ? member(*reading, "classification") : member(member(last, "upnp"), "classification");
  Json users = member(last, "connected_users");
  s["connected_users"] = users.is_array() ? users : Json::array();
  Json commands = member(state, "commands");
  s["commands"] = commands.is_array() ? commands : Json::array();
  return s;
}

// ---- callbacks from the agent side ----

void AgentController::_on_upnp_change(const Json& result) {
  auto coordinator = services_.coordinator();
  if (!coordinator) return;
  // A result without a "router" member counts as a router that no longer answers.
  bool router = json_truthy(member(result, "router"));
  // The review is requested before the watchdog is woken, so that the check it triggers can
  // already take the request into account.
  coordinator->pedir_revision(strfmt("el router %s responde a UPnP", router ? "vuelve a" : "ya no"));
  if (auto watchdog = services_.watchdog()) watchdog->trigger();
}

void AgentController::_on_relay_order(const Json& order) {
  auto coordinator = services_.coordinator();
  if (!coordinator) return;
  log_lines("[relay] %s", coordinator->handle_order(order));
  // The summary is queued after each order, even one that left the mode unchanged.
  relay_lines_.push(connection_summary());
}

void AgentController::_on_plan_order(const Json& order) {
  auto coordinator = services_.coordinator();
  if (!coordinator) return;
  log_lines("[relay] %s", coordinator->handle_plan(order));
  Json name = member(member(order, "plan"), "name");
  // A plan name that is missing or not text becomes an empty one, and the change is still
  // announced.
  relay_lines_.push({t("agent.plan_changed", {{"plan", nonempty_text(name) ? name.get<std::string>() : ""}})});
  relay_lines_.push(connection_summary());
}

void AgentController::_on_replaced(const std::string& other_device) {
  // Said once per start: the status channel and the coordinator may both notice.
  if (replaced_.exchange(true)) return;
  log_warning(lc_controller(), "el servidor ha pasado al equipo %s: este deja de servir", other_device);
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(hook_mutex_);
    // Copied so that it runs without hook_mutex_; a hook that calls set_on_replaced() would
    // otherwise deadlock.
    hook = on_replaced_;
  }
  if (hook) {
    // An exception from the hook is logged and goes no further, so the services below are stopped
    // all the same.
    try {
      hook(other_device);
    } catch (const std::exception& e) {
      log_warning(lc_controller(), "no se pudo avisar del relevo: %s", e.what());
    }
  } else {
    log_warning(lc_controller(), "nadie atiende el relevo: WireGuard sigue en marcha aqui");
  }
  // The services stop on a thread of their own: this call may come from one
  // of them. The run lock stays: the background agent would only be refused
  // in turn, and retire this machine from start at boot.
  std::lock_guard lock(hook_mutex_);
  // Assigning to a std::thread that is still joinable would terminate the program. A finished
  // thread stays joinable until start() or stop() joins it.
  if (retirement_.joinable()) return;
  retirement_ = std::thread([this] {
    std::lock_guard run(run_mutex_);
    // Tested again under run_mutex_: if a start() held the mutex first, it has cleared the flag,
    // and the services running now are its new ones and must stay up.
    if (replaced_.load()) services_.stop();
  });
}

}  // namespace veltra
