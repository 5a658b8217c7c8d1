/*
 * Lets code written against IgdClient and WanService run without a network. A test hands a FakeWan
 * to FakeIgd::only(), and discover() then returns a device pointing at that same object, so what
 * the tested code maps can be read straight from the test's table. Requests are logged before they
 * are answered, which keeps refused ones in the log too. Each class has its own mutex, and a test
 * must hold it to touch the fields while other threads are calling.
 */
#pragma once
// An in-memory UPnP router for unit tests: a WAN connection service keeping a
// mapping table with the answers real routers give (718 for a port held by
// another host, 714 for a missing entry, 725 when only permanent leases are
// accepted), and a discovery client returning chosen devices.

#include <mutex>
#include <tuple>

#include "ostrel/upnp/igd.h"

namespace ostrel::testing {

// Values stay as the text of the request. The lease is stored but never counted down, so entries
// do not expire.
struct Mapping {
  std::string client;
  std::string internal_port;
  std::string description;
  std::string lease;
};

class FakeWan : public WanService {
 public:
  explicit FakeWan(std::string id = "WANIPConn1") : id_(std::move(id)) {}
  std::string service_id() const override { return id_; }

  SoapOutput call(const std::string& action, const SoapArgs& args) override {
    std::lock_guard lock(mutex);
    calls.push_back({action, args});
    // Looking up an argument the caller left out gives an empty string here instead of an error.
    std::map<std::string, std::string> a(args.begin(), args.end());
    auto key = std::make_pair(a["NewExternalPort"], a["NewProtocol"]);
    // Comes before the action is looked at, so even an unknown action gets 501 rather than 401.
    if (fail_all) throw UpnpError("UPnPError 501: ActionFailed", 501);
    if (action == "AddPortMapping") {
      // Checked ahead of the conflict: a timed lease on a port held by another host gets 725
      // first, and 718 once retried with "0".
      if (refuse_leases && a["NewLeaseDuration"] != "0")
        throw UpnpError("UPnPError 725: OnlyPermanentLeasesSupported", 725);
      auto it = table.find(key);
      // Only the client is compared, so the same host may renew its entry or move it to another
      // internal port.
      if (it != table.end() && it->second.client != a["NewInternalClient"])
        throw UpnpError("UPnPError 718: ConflictInMappingEntry", 718);
      table[key] = {a["NewInternalClient"], a["NewInternalPort"], a["NewPortMappingDescription"],
                    a["NewLeaseDuration"]};
      return {};
    }
    if (action == "DeletePortMapping") {
      if (!table.erase(key)) throw UpnpError("UPnPError 714: NoSuchEntryInArray", 714);
      return {};
    }
    if (action == "GetSpecificPortMappingEntry") {
      auto it = table.find(key);
      if (it == table.end()) throw UpnpError("UPnPError 714: NoSuchEntryInArray", 714);
      return {{"NewInternalPort", it->second.internal_port},
              {"NewInternalClient", it->second.client},
              {"NewEnabled", "1"},
              {"NewPortMappingDescription", it->second.description},
              {"NewLeaseDuration", it->second.lease}};
    }
    if (action == "GetExternalIPAddress") {
      if (wan_ip.empty()) throw UpnpError("UPnPError 501: ActionFailed", 501);
      return {{"NewExternalIPAddress", wan_ip}};
    }
    throw UpnpError("UPnPError 401: Invalid Action", 401);
  }

  // Takes the mutex itself; calling it with the mutex already held would lock it twice.
  std::vector<std::string> actions() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.first);
    return out;
  }

  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Mapping> table;  // (port, protocol)
  std::vector<std::pair<std::string, SoapArgs>> calls;
  bool refuse_leases = false;
  bool fail_all = false;
  std::string wan_ip;

 private:
  std::string id_;
};

class FakeIgd : public IgdClient {
 public:
  std::vector<UpnpDevice> discover() override {
    std::lock_guard lock(mutex);
    ++discoveries;
    return devices;
  }
  // Makes `wan` the only router (nullptr: no router answers).
  void only(std::shared_ptr<WanService> wan) {
    std::lock_guard lock(mutex);
    devices.clear();
    // The device shares ownership of the service, so it outlives the caller's own pointer.
    if (wan) devices.push_back(UpnpDevice{"http://fake/desc.xml", {{wan->service_id(), wan}}});
  }
  std::mutex mutex;
  std::vector<UpnpDevice> devices;
  int discoveries = 0;
};

}  // namespace ostrel::testing
