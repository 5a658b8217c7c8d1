// Every kind of file the product writes, written with a link or a file
// planted beside it first, as someone who can write to the folder would (a
// user's own folder for the QR image, a mistyped shared data_dir): the
// planted entry is never written through, the victim it points to keeps its
// content and mode, and whoever holds the planted file open reads nothing
// of the new content.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "auth/session_store.h"
#include "base/files.h"
#include "base/platform.h"
#include "fake_process_runner.h"
#include "ostrel/agentfiles.h"
#include "ostrel/wireguard/backend.h"
#include "ostrel/wireguard/keys.h"
#include "qr/qr.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using veltra::Json;
using veltra::testing::ScopedEnv;
using veltra::testing::TempDir;

// A credential store that is not there: the token goes into session.json.
class NoStore : public veltra::session_store::CredentialStore {
 public:
  bool usable() override { return false; }
  void write(const std::string&, const std::string&, const std::string&) override {}
  std::optional<std::string> read(const std::string&, const std::string&) override { return std::nullopt; }
  void remove(const std::string&, const std::string&) override {}
};

class PlantedFiles : public ::testing::Test {
 protected:
  PlantedFiles() : path_("PATH", (dir_ / "bin").c_str()), os_(veltra::Os::Linux), runner_(fake_) {
    fs::create_directories(dir_ / "bin");  // no wg: keys from OpenSSL, the interface is down
    veltra::session_store::set_credential_store_for_testing(&store_);
  }
  ~PlantedFiles() override { veltra::session_store::set_credential_store_for_testing(nullptr); }

  ostrel::Settings settings() const {
    return ostrel::Settings(Json{{"data_dir", (dir_ / "data").string()},
                                 {"upnp_conf", (dir_ / "data" / "ports.yaml").string()},
                                 {"wireguard",
                                  {{"backend", "native"},
                                   {"interface", "wgplant"},
                                   {"server_conf", (dir_ / "wg" / "wg0.conf").string()},
                                   {"configs_dir", (dir_ / "clients").string()},
                                   {"endpoint_host", "vpn.example.net"}}}});
  }

  TempDir dir_;
  ScopedEnv path_;
  veltra::ScopedOs os_;
  veltra::testing::FakeProcessRunner fake_;
  veltra::ScopedProcessRunner runner_;
  NoStore store_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(PlantedFiles, NoKindOfFileIsWrittenThroughWhatWasPlantedBesideIt) {
  const ostrel::Settings s = settings();
  for (const auto& d : {dir_ / "data", dir_ / "wg", dir_ / "clients", dir_ / "home"}) {
    fs::create_directories(d);
    fs::permissions(d, veltra::MODE_0700 | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  }
  veltra::write_private_file(s.server_conf(), "[Interface]\nPrivateKey = " +
                                                  ostrel::wireguard::generate_keypair().first +
                                                  "\nAddress = 10.8.0.1/24\nListenPort = 51820\n");
  // Each writer with the files it writes; `pass` tells the two plantings
  // apart (a new client each time: a client file is written once).
  struct Kind {
    const char* what;
    std::function<std::vector<fs::path>(int pass)> targets;
    std::function<void(int pass)> write;
  } kinds[] = {
      {"session.json", [&](int) { return std::vector<fs::path>{dir_ / "data" / "session.json"}; },
       [&](int) { veltra::session_store::save(dir_ / "data", "ana@example.com", "refresh-token"); }},
      {"agent.yaml and the ports file",
       [&](int) { return std::vector<fs::path>{dir_ / "data" / "agent.yaml", dir_ / "data" / "ports.yaml"}; },
       [&](int) {
         ostrel::write_agent_files(s, Json{{"device_token", "dt"}, {"email", "ana@example.com"}, {"ws_token", "ws"},
                                           {"upnp_config", Json::array({Json{{"port", 51820}}})}});
       }},
      {"server file, client file and clients.json",
       [&](int pass) {
         return std::vector<fs::path>{s.server_conf(), dir_ / "clients" / ("phone" + std::to_string(pass) + ".conf"),
                                      dir_ / "clients" / "clients.json"};
       },
       [&](int pass) { ostrel::wireguard::NativeBackend(s).add_client("phone" + std::to_string(pass)); }},
      {"QR image", [&](int) { return std::vector<fs::path>{dir_ / "home" / "phone.png"}; },
       [&](int) {
         veltra::qr::write_png(veltra::qr::encode("[Interface]\nPrivateKey = x\n"), dir_ / "home" / "phone.png");
       }},
  };
  for (const auto& kind : kinds) {
    for (int pass : {0, 1}) {
      const bool link = pass == 0;
      SCOPED_TRACE(std::string(kind.what) + (link ? ": planted link" : ": planted file"));
      std::vector<fs::path> victims;
      std::vector<int> held;
      const std::vector<fs::path> targets = kind.targets(pass);
      for (const auto& target : targets) {
        fs::path planted = target.string() + ".tmp";
        fs::remove(planted);
        if (link) {
          victims.push_back(dir_.write("victims/" + std::to_string(pass) + target.filename().string(), "victim\n"));
          fs::permissions(victims.back(), veltra::MODE_0644);
          fs::create_symlink(victims.back(), planted);
        } else {
          std::ofstream(planted) << "planted\n";
          fs::permissions(planted, fs::perms::all);
          held.push_back(::open(planted.c_str(), O_RDONLY));
        }
      }
      ASSERT_NO_THROW(kind.write(pass));
      for (const auto& v : victims) {
        EXPECT_EQ(veltra::read_file(v), "victim\n") << v;
        EXPECT_EQ(mode_of(v), 0644u) << v;
      }
      for (int fd : held) {
        char buf[256] = {0};
        ssize_t n = ::read(fd, buf, sizeof buf - 1);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "planted\n");
        ::close(fd);
      }
      for (const auto& target : targets) {
        EXPECT_FALSE(fs::is_symlink(target)) << target;
        EXPECT_TRUE(fs::is_regular_file(target)) << target;
      }
    }
  }
}

}  // namespace
