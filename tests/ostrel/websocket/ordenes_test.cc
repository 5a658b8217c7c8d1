/*
 * Sends orders through handle_message and raw frames through handle_frame, then compares the
 * returned result with what the order left behind: clients in the peer backend, posts recorded by
 * the stub, the ports file and the command history. Most behaviour hangs on the answer to a
 * notice, so a test sets that answer before it sends the order. The peer backend is a fake whose
 * switches make it fail, stop or lose track of its state, except where hostile names are tried on
 * the native one. Creations cut short are tested by laying out the files by hand and running the
 * start-up step.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/files.h"
#include "channel_fixture.h"
#include "counting_service.h"
#include "fake_process_runner.h"
#include "ostrel/upnp/upnp.h"
#include "netns.h"
#include "ostrel/websocket/ordenes.h"

namespace ostrel::testing {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// An empty array stands in for a history that was not stored yet, so size and emptiness can be
// checked before the first order.
struct Ordenes : ChannelFixture {
  Json commands() { return ctx->state_get("commands").value_or(Json::array()); }
};

TEST_F(Ordenes, AddCreatesTheClientAndNotifiesWithItsFields) {
  Json order = {{"mode", "add"},       {"name", "movil"},  {"days_expiration", "30"}, {"token", "tok-orden"},
                {"comment", "de Ana"}, {"first_name", "Ana"}, {"last_name", nullptr}, {"password", "pw"}};
  EXPECT_EQ(handle_message(*ctx, order), "OK");
  EXPECT_EQ(backend->days_of("movil"), 30);
  auto posts = posts_to("/add-user-notify/");
  ASSERT_EQ(posts.size(), 1u);
  // The order's own token wins over the device token. The null last_name is left out instead of
  // being sent empty, and mode and days_expiration are not part of the form.
  EXPECT_EQ(form_fields(posts[0].body), (Fields{{"token", "tok-orden"}, {"name", "movil"}, {"comment", "de Ana"},
                                                {"first_name", "Ana"}, {"password", "pw"}}));
  // An entry holds just mode, name and result, so the password and personal fields of the order do
  // not end up in the stored state.
  EXPECT_EQ(commands(), Json::parse(R"([{"mode":"add","name":"movil","result":"OK"}])"));
}

// A value must be usable as a whole: "12x" is not read as 12. The limit is also tighter than the
// integer range, since 100001 would fit an int and still gives 365.
TEST_F(Ordenes, AddValidityFallsBackTo365) {
  // Huge values (beyond the integer range, where a plain conversion is undefined) take the default too.
  for (Json days : {Json(nullptr), Json(0), Json(""), Json("abc"), Json("12x"), Json(Json::array()), Json(1e300),
                    Json(-1e300), Json(1e19), Json(18446744073709551615ULL), Json(100001), Json("1e300")}) {
    // Each add puts one entry in the history, so its size gives every round a new name; a repeated
    // name would be refused as an existing client. The twelve values stay below the 50 entries at
    // which the size stops growing.
    std::string name = "c" + std::to_string(backend->generation_of("x") + commands().size());
    handle_message(*ctx, {{"mode", "add"}, {"name", name}, {"days_expiration", days}});
    EXPECT_EQ(backend->days_of(name), 365) << days.dump();
  }
  handle_message(*ctx, {{"mode", "add"}, {"name", "d7"}, {"days_expiration", 7}});
  EXPECT_EQ(backend->days_of("d7"), 7);
  // A fraction is cut off, not rounded: 30.9 gives 30 days, not 31.
  handle_message(*ctx, {{"mode", "add"}, {"name", "d30"}, {"days_expiration", 30.9}});
  EXPECT_EQ(backend->days_of("d30"), 30);
}

TEST_F(Ordenes, AddNotAcknowledgedIsAnErrorButTheClientStays) {
  answer("/add-user-notify/", 200, "NO");
  EXPECT_EQ(handle_message(*ctx, {{"mode", "add"}, {"name", "tablet"}, {"token", nullptr}}), "ERROR");
  // The client is created before its notice is posted, and a refused notice does not undo it.
  // ERROR here therefore does not mean that the client is missing.
  EXPECT_GT(backend->generation_of("tablet"), 0);
  // A null token counts as no token, so the device token takes its place.
  EXPECT_EQ(form_fields(posts_to("/add-user-notify/").at(0).body).at(0), (std::pair<std::string, std::string>{"token", "device-token"}));
  // Status and body must both be right: the first order failed on the body "NO" with status 200,
  // this one fails on status 500 although the body is "OK".
  answer("/add-user-notify/", 500, "OK");
  EXPECT_EQ(handle_message(*ctx, {{"mode", "add"}, {"name", "tablet2"}}), "ERROR");
}

// A power cut between the creation and the end of its notice: the creation
// is noted while it runs (but never for a name that existed, which undoing
// would delete), and the note goes once the notice has any answer.
TEST_F(Ordenes, ACreationInProgressIsNotedUntilItsNoticeIsAnswered) {
  // The note is gone again by the time handle_message returns, so it can only be seen from inside
  // the creation. This backend looks for it at the start of add_client and then lets the fake do
  // the work.
  struct Watching : FakePeerBackend {
    using FakePeerBackend::FakePeerBackend;
    std::filesystem::path note;
    std::vector<bool> noted_while_creating;
    wireguard::ClientRecord add_client(const std::string& name, int days) override {
      noted_while_creating.push_back(std::filesystem::exists(note));
      return FakePeerBackend::add_client(name, days);
    }
  };
  auto watching = std::make_shared<Watching>(ctx->settings.configs_dir());
  watching->note = dir / ALTA_PENDIENTE_FILE;
  // Both pointers are replaced: the dispatcher works through the context's, the fixture keeps its
  // own.
  ctx->backend = backend = watching;

  EXPECT_EQ(handle_message(*ctx, {{"mode", "add"}, {"name", "movil"}}), "OK");
  answer("/add-user-notify/", 200, "NO");
  EXPECT_EQ(handle_message(*ctx, {{"mode", "add"}, {"name", "tablet"}}), "ERROR");
  EXPECT_EQ(handle_message(*ctx, {{"mode", "add"}, {"name", "movil"}}), "ERROR");  // exists already
  // One entry for each call of add_client: movil and tablet are new and were noted, while the
  // repeated movil got as far as the backend without a note.
  EXPECT_EQ(watching->noted_while_creating, (std::vector<bool>{true, true, false}));
  EXPECT_FALSE(std::filesystem::exists(watching->note));  // answered, whatever the answer
  // What the note keeps for finishing the creation: never the password.
  EXPECT_EQ(nota_de_alta("movil", {{"mode", "add"}, {"name", "movil"}, {"password", "pw"}, {"email", "a@b.c"},
                                   {"comment", nullptr}, {"vpn_name", "Casa"}}),
            (Json{{"name", "movil"}, {"email", "a@b.c"}, {"vpn_name", "Casa"}}));
}

// What the next start makes of a note, for each place a cut can leave it: a
// client whose files are whole is finished (notice sent again, configuration
// uploaded as the url order does: the backend may hold it already); a
// half-written one is undone; a note for a client of which nothing was
// written goes at once, without waiting for a stopped server.
TEST_F(Ordenes, ACreationCutShortIsFinishedWhenWholeAndUndoneWhenHalfWritten) {
  // Counts how often the running state is asked for, which is how the last check in the loop can
  // tell that no time was spent waiting for the server.
  struct Counting : FakePeerBackend {
    using FakePeerBackend::FakePeerBackend;
    std::atomic<int> running_asked{0};
    bool is_running() override {
      ++running_asked;
      return FakePeerBackend::is_running();
    }
  };
  // What the cut left behind: Whole has both the peer and its client file, ServerOnly the peer
  // without the file, FileOnly the file without a peer, and Nothing neither.
  enum class Left { Whole, ServerOnly, FileOnly, Nothing };
  // The fields up to server_running set the scene; the rest is the expected outcome. For example,
  // with the backend answering 500 the whole client stays, one notice is tried, nothing is
  // uploaded and the note remains for a later start. With the server stopped the notice is
  // acknowledged, so the note goes, but the configuration is not uploaded.
  struct Case {
    const char* cut;
    const char* note;
    Left left;
    int notice_status;  // the backend's answer to a notice sent again
    bool remove_fails, server_running;
    bool client_kept, note_kept;
    size_t notices, uploads;
  } cases[] = {
      {"after the files, before the notice's answer", R"({"name": "movil", "vpn_name": "Casa", "comment": "c"})",
       Left::Whole, 200, false, true, true, false, 1, 1},
      {"files whole, backend unreachable at start", R"({"name": "movil"})", Left::Whole, 500, false, true, true, true,
       1, 0},
      {"files whole, server stopped", R"({"name": "movil"})", Left::Whole, 200, false, false, true, false, 1, 0},
      {"peer written, no client file", R"({"name": "movil"})", Left::ServerOnly, 200, false, true, false, false, 0, 0},
      {"client file only", R"({"name": "movil"})", Left::FileOnly, 200, false, true, false, false, 0, 0},
      {"half-written, removal fails", R"({"name": "movil"})", Left::ServerOnly, 200, true, true, true, true, 0, 0},
      {"before any file, server stopped", R"({"name": "movil"})", Left::Nothing, 200, false, false, false, false, 0, 0},
      {"note not JSON", "not json", Left::Whole, 200, false, true, true, false, 0, 0},
      {"note without a name", R"({"name": null})", Left::Whole, 200, false, true, true, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cut);
    // The stub keeps the posts of all cases, so the counts taken here are used below to cut off
    // those of earlier rounds.
    const size_t notices_before = posts_to("/add-user-notify/").size();
    const size_t uploads_before = posts_to("/get-ovpn-file-notify/").size();
    _set_alta_espera_servidor(0);  // a stopped server is not waited for here
    auto counting = std::make_shared<Counting>(ctx->settings.configs_dir());
    // A new backend for each case starts its generation counter again, which the check for
    // generation 1 below relies on.
    ctx->backend = backend = counting;
    if (c.left != Left::Nothing) counting->add_client("movil", 365);
    if (c.left == Left::ServerOnly) std::filesystem::remove(counting->client_conf_path("movil"));
    // The content is read before remove_client and written back afterwards, which leaves a client
    // file whose peer the backend no longer has.
    if (c.left == Left::FileOnly) {
      std::string content = *veltra::read_file(counting->client_conf_path("movil"));
      counting->remove_client("movil");
      dir.write("clients/movil.conf", content);
    }
    // These switches are set only after the files are laid out, so that they act on the step under
    // test and not on the add_client and remove_client calls of the preparation.
    counting->running = c.server_running;
    counting->fail_remove = c.remove_fails;
    answer("/add-user-notify/", c.notice_status, "OK");
    dir.write(ALTA_PENDIENTE_FILE, c.note);

    deshacer_alta_pendiente(*ctx);

    // A generation above zero means that the backend has the client.
    EXPECT_EQ(counting->generation_of("movil") > 0, c.client_kept);
    if (c.client_kept && c.left == Left::Whole) {
      EXPECT_EQ(counting->generation_of("movil"), 1);  // not re-made
    }
    // In the FileOnly case the backend has no peer even before the call, so this is the check that
    // shows the stray file was removed.
    if (!c.client_kept) EXPECT_FALSE(std::filesystem::exists(counting->client_conf_path("movil")));
    EXPECT_EQ(std::filesystem::exists(dir / ALTA_PENDIENTE_FILE), c.note_kept);
    auto notices = posts_to("/add-user-notify/");
    auto uploads = posts_to("/get-ovpn-file-notify/");
    notices.erase(notices.begin(), notices.begin() + notices_before);
    uploads.erase(uploads.begin(), uploads.begin() + uploads_before);
    EXPECT_EQ(notices.size(), c.notices);
    EXPECT_EQ(uploads.size(), c.uploads);
    // The note's comment goes back into the repeated notice, but its vpn_name does not: that
    // belongs to the upload, checked next. The note holds no token here, so the device token is
    // sent.
    if (c.notices > 0 && std::string(c.note).find("comment") != std::string::npos)
      EXPECT_EQ(form_fields(notices[0].body), (Fields{{"token", "device-token"}, {"name", "movil"}, {"comment", "c"}}));
    if (c.uploads > 0 && std::string(c.note).find("Casa") != std::string::npos)
      EXPECT_NE(uploads[0].body.find("name=\"vpn_name\"\r\n\r\nCasa\r\n"), std::string::npos);
    if (c.left == Left::Nothing) EXPECT_EQ(counting->running_asked.load(), 0);  // no wait for the server
    std::filesystem::remove(dir / ALTA_PENDIENTE_FILE);
  }
  // The wait is set outside the context, so it would stay at zero for later tests if it were not
  // put back.
  _set_alta_espera_servidor(ALTA_ESPERA_SERVIDOR);
}

TEST_F(Ordenes, DeletePostsOnlyWhenTheRemovalWorked) {
  backend->add_client("viejo");
  EXPECT_EQ(handle_message(*ctx, {{"mode", "delete"}, {"name", "viejo"}}), "OK");
  EXPECT_EQ(backend->generation_of("viejo"), 0);
  EXPECT_EQ(form_fields(posts_to("/remove-user-notify/").at(0).body),
            (Fields{{"token", "device-token"}, {"name", "viejo"}}));
  backend->fail_remove = true;
  EXPECT_EQ(handle_message(*ctx, {{"mode", "delete"}, {"name", "otro"}}), "ERROR");
  // Still the single post for viejo: a removal that failed is not reported to the backend as done.
  EXPECT_EQ(posts_to("/remove-user-notify/").size(), 1u);
}

TEST_F(Ordenes, UrlUploadsTheFileOnlyWhileServing) {
  backend->add_client("movil");
  EXPECT_EQ(handle_message(*ctx, {{"mode", "url"}, {"name", "movil"}, {"vpn_name", "Casa"}, {"token", "t2"}}), "OK");
  auto posts = posts_to("/get-ovpn-file-notify/");
  ASSERT_EQ(posts.size(), 1u);
  const std::string& body = posts[0].body;
  EXPECT_NE(body.find("name=\"name\"\r\n\r\nmovil\r\n"), std::string::npos);
  EXPECT_NE(body.find("name=\"vpn_name\"\r\n\r\nCasa\r\n"), std::string::npos);
  // The upload always carries the device token.
  EXPECT_NE(body.find("name=\"token\"\r\n\r\ndevice-token\r\n"), std::string::npos);
  EXPECT_NE(body.find("name=\"file\"; filename=\"movil.conf\""), std::string::npos);
  // The fake writes the generation into the client file, so the uploaded body tells which making
  // of the configuration was sent.
  EXPECT_NE(body.find("# generation 1"), std::string::npos);

  backend->running = false;
  EXPECT_EQ(handle_message(*ctx, {{"mode", "url"}, {"name", "movil"}}), "ERROR");
  EXPECT_EQ(handle_message(*ctx, {{"mode", "cert"}, {"name", "movil"}}), "ERROR");
  // Both url and cert are refused while the server is stopped, and the count still at one shows
  // that the refusal comes before any upload.
  EXPECT_EQ(posts_to("/get-ovpn-file-notify/").size(), 1u);
  // The running flag is still false here; not knowing the state takes precedence over it, and only
  // a server known to be stopped holds back the file.
  backend->running_unknown = true;  // cannot tell: deliver
  EXPECT_EQ(handle_message(*ctx, {{"mode", "cert"}, {"name", "movil"}}), "OK");
  EXPECT_EQ(posts_to("/get-ovpn-file-notify/").size(), 2u);

  // A client the server does not have is made before its file is handed out;
  // when it cannot be made, nothing is uploaded.
  EXPECT_EQ(handle_message(*ctx, {{"mode", "url"}, {"name", "nadie"}}), "OK");
  // The generation counter is shared by all clients: movil took 1, so the client made for this
  // order gets 2.
  EXPECT_EQ(backend->generation_of("nadie"), 2);
  EXPECT_NE(posts_to("/get-ovpn-file-notify/").at(2).body.find("# generation 2"), std::string::npos);
  backend->fail_add = true;
  EXPECT_EQ(handle_message(*ctx, {{"mode", "url"}, {"name", "otro"}}), "ERROR");
  EXPECT_EQ(posts_to("/get-ovpn-file-notify/").size(), 3u);
}

TEST_F(Ordenes, AConfigurationThatNoLongerPairsIsRemadeBeforeDelivery) {
  backend->add_client("movil");
  // Marks the stored configuration as no longer matching the server's peer, although client and
  // file both exist. Existence alone must not be enough for delivery.
  backend->mismatched.insert("movil");
  EXPECT_EQ(handle_message(*ctx, {{"mode", "url"}, {"name", "movil"}}), "OK");
  EXPECT_EQ(backend->generation_of("movil"), 2);
  // Generation 2 in the body shows that the file was read after the remake. Reading it earlier
  // would hand out the old configuration, marked generation 1.
  EXPECT_NE(posts_to("/get-ovpn-file-notify/").at(0).body.find("# generation 2"), std::string::npos);
}

TEST_F(Ordenes, PortPostsTheWantedStateAndSwitchesThePortsFile) {
  const char* ports = "- Name: VPN\n  ExternalPort: 51820\n  Active: false\n- Name: SSH\n  ExternalPort: 22\n  Active: true\n";
  veltra::write_file_atomic(dir / "UPNP_conf.yaml", ports);
  ctx->facts = default_host_facts(ctx->settings);
  CountingService service;
  service.start();
  // The service ticks once on starting. Waiting for that tick gives a firm base of 1, so that each
  // later tick can be put down to one order.
  ASSERT_TRUE(veltra::testing::wait_until([&] { return service.ticks == 1; }));
  // The context gets a plain pointer to a local object, so the service has to outlive the orders
  // sent here.
  ctx->upnp_service = &service;

  // The cases share one ports file, so each expected state builds on the one before. From VPN off
  // and SSH on, ssh_active false leaves both off, "on" for VPN gives VPN on, vpn_active 0 turns it
  // off again, and an action without a port means VPN. The action is posted as written, yet "on"
  // switches the port just as "ON" does.
  struct Case {
    Json order;
    Fields posted;
    bool vpn, ssh;
  } cases[] = {
      {{{"mode", "port"}, {"ssh_active", false}}, {{"token", "device-token"}, {"action", "OFF"}, {"port", "SSH"}}, false, false},
      {{{"mode", "port"}, {"port", "VPN"}, {"action", "on"}}, {{"token", "device-token"}, {"action", "on"}, {"port", "VPN"}}, true, false},
      {{{"mode", "port"}, {"vpn_active", 0}, {"token", "t"}}, {{"token", "t"}, {"action", "OFF"}, {"port", "VPN"}}, false, false},
      {{{"mode", "port"}, {"action", "ON"}}, {{"token", "device-token"}, {"action", "ON"}, {"port", "VPN"}}, true, false},
  };
  int expected_ticks = 1;
  for (const auto& c : cases) {
    // The number of earlier posts is also the index of the one this order is about to make.
    size_t before = posts_to("/on-function-notify/").size();
    EXPECT_EQ(handle_message(*ctx, c.order), "OK") << c.order.dump();
    EXPECT_EQ(form_fields(posts_to("/on-function-notify/").at(before).body), c.posted);
    auto status = ports_status(dir / "UPNP_conf.yaml");
    EXPECT_EQ(status["VPN"], c.vpn) << c.order.dump();
    EXPECT_EQ(status["SSH"], c.ssh) << c.order.dump();
    ++expected_ticks;
    // The service ticks on its own time, so the count is waited for. It must be reached before the
    // next order, or two wakes could not be told apart.
    EXPECT_TRUE(veltra::testing::wait_until([&] { return service.ticks == expected_ticks; }));
  }
  // Not acknowledged: the file stays and the ports service is not woken.
  std::string file_before = veltra::read_file_or_throw(dir / "UPNP_conf.yaml");
  answer("/on-function-notify/", 200, "nope");
  EXPECT_EQ(handle_message(*ctx, {{"mode", "port"}, {"ssh_active", true}}), "ERROR");
  EXPECT_EQ(veltra::read_file_or_throw(dir / "UPNP_conf.yaml"), file_before);
  // A tick that should not come cannot be waited for, so a wrong wake gets 200 ms to show itself
  // before the count is compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(service.ticks, expected_ticks);
  // A port that is not in the file: acknowledged, file untouched.
  answer("/on-function-notify/", 200, "OK");
  EXPECT_EQ(handle_message(*ctx, {{"mode", "port"}, {"port", "FTP"}, {"action", "ON"}}), "OK");
  EXPECT_EQ(veltra::read_file_or_throw(dir / "UPNP_conf.yaml"), file_before);
}

TEST_F(Ordenes, RelayAndPlanGoToTheirCallbacks) {
  // Without a callback a relay or plan order is ignored, not failed.
  EXPECT_EQ(handle_message(*ctx, {{"mode", "relay"}, {"action", "disable"}}), "IGNORED");
  EXPECT_EQ(handle_message(*ctx, {{"mode", "plan"}, {"plan", {{"name", "pro"}, {"relay", true}}}}), "IGNORED");
  Json seen;
  ctx->on_relay_change = [&](const Json& o) { seen = o; };
  // An exception from a callback must come back as ERROR and not leave handle_message, where it
  // would reach the code that reads the channel.
  ctx->on_plan_change = [](const Json&) { throw std::runtime_error("coordinador"); };
  Json relay = {{"mode", "relay"}, {"relay", {{"host", "r1"}}}};
  EXPECT_EQ(handle_message(*ctx, relay), "OK");
  // The callback gets the whole order, mode included, and not just its relay part.
  EXPECT_EQ(seen, relay);
  EXPECT_EQ(handle_message(*ctx, {{"mode", "plan"}, {"plan", {{"name", "pro"}}}}), "ERROR");
  Json modes = Json::array();
  // Ignored orders are in the history too, as long as their mode is known. An order without a name
  // is stored with a null one.
  for (const auto& c : commands()) modes.push_back({c["mode"], c["name"], c["result"]});
  EXPECT_EQ(modes, Json::parse(R"([["relay",null,"IGNORED"],["plan",null,"IGNORED"],["relay",null,"OK"],["plan",null,"ERROR"]])"));
}

TEST_F(Ordenes, HistoryKeepsTheLast50AndUnknownModesAreNotRecorded) {
  EXPECT_EQ(handle_message(*ctx, {{"mode", "reboot"}, {"name", "x"}}), "IGNORED");
  EXPECT_EQ(handle_message(*ctx, {{"name", "x"}}), "IGNORED");
  // An unknown mode and a missing one both leave no trace, so such frames cannot push real orders
  // out of the history.
  EXPECT_TRUE(commands().empty());
  // Relay orders without a callback are recorded as IGNORED, which fills the history without
  // creating clients. Of the names 0 to 59 the first ten are dropped, so 10 is the oldest left and
  // 59 the newest.
  for (int i = 0; i < 60; ++i) handle_message(*ctx, {{"mode", "relay"}, {"name", i}});
  Json c = commands();
  ASSERT_EQ(c.size(), 50u);
  EXPECT_EQ(c.front()["name"], 10);
  EXPECT_EQ(c.back()["name"], 59);
}

// Frames as the backend could send them, good and bad: none may crash, write
// outside the clients folder or reach the peer backend with a path.
TEST_F(Ordenes, BadFramesAreSkippedOrRefused) {
  struct Case {
    std::string frame;
    // No value means that the frame held no order: it is not JSON, or its "message" is absent or
    // not an object. An object there always gets a result in these cases: IGNORED when the mode is
    // unknown or not a string, ERROR when the name is refused.
    std::optional<std::string> result;
  } cases[] = {
      {"no es json", std::nullopt},
      {"", std::nullopt},
      {"{\"message\": ", std::nullopt},
      {"[1,2,3]", std::nullopt},
      {"\"texto\"", std::nullopt},
      {R"({"type":"ping"})", std::nullopt},
      {R"({"message":[{"mode":"add"}]})", std::nullopt},
      {R"({"message":"add"})", std::nullopt},
      {R"({"message":{"mode":"format-disk"}})", "IGNORED"},
      {R"({"message":{"mode":null}})", "IGNORED"},
      {R"({"message":{"mode":["add"]}})", "IGNORED"},
      {R"({"message":{"mode":"add"}})", "ERROR"},
      {R"({"message":{"mode":"add","name":null}})", "ERROR"},
      {R"({"message":{"mode":"add","name":""}})", "ERROR"},
      {R"({"message":{"mode":"add","name":"../../etc/passwd"}})", "ERROR"},
      {R"({"message":{"mode":"add","name":"a\\b"}})", "ERROR"},
      {R"({"message":{"mode":"add","name":".."}})", "ERROR"},
      {R"({"message":{"mode":"add","name":"x\ny"}})", "ERROR"},
      {R"({"message":{"mode":"delete","name":"/tmp/x"}})", "ERROR"},
      {R"({"message":{"mode":"url","name":"../clients2/a"}})", "ERROR"},
      {R"({"message":{"mode":"cert","name":{"a":1}}})", "ERROR"},
      {R"({"message":{"mode":"add","name":"x$(touch pwned);`id`|&"}})", "ERROR"},
      {R"({"message":{"mode":"add","name":"x","days_expiration":{"a":[1]}}})", "OK"},
      {std::string(300000, '['), std::nullopt},
      {"{\"message\":{\"mode\":\"add\",\"name\":\"" + std::string(1 << 20, 'n') + "\"}}", "ERROR"},
  };
  // Two frames test size: 300000 open brackets must not exhaust the stack through nesting, and a
  // name of 1048576 letters is refused although each letter is allowed. An object as
  // days_expiration does not spoil the order; that client is created, so the folder check below
  // has something to look at.
  for (const auto& c : cases) {
    // The trace is cut to 80 characters because one of the frames is over a megabyte long.
    EXPECT_EQ(handle_frame(*ctx, c.frame), c.result) << c.frame.substr(0, 80);
  }
  // Everything created lies in the clients folder, and nothing else appeared.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    auto rel = std::filesystem::relative(e.path(), dir.path()).string();
    // The slash in the prefix matters: without it a sibling such as clients2/a would pass as lying
    // inside clients.
    EXPECT_TRUE(rel == "clients" || rel.rfind("clients/", 0) == 0) << rel;
  }
}

// The same hostile names against the real native backend: refused before any
// file is written or any program runs.
TEST_F(Ordenes, HostileNamesChangeNothingOnTheNativeBackend) {
  Json data = settings_data();
  data["wireguard"]["server_conf"] = (dir / "wg0.conf").string();
  // The context is rebuilt with the server file's path first, because the native backend below is
  // made from its settings.
  make_context(data);
  const std::string server =
      "[Interface]\nPrivateKey = dwfdEzIKpN08UxAdMmUyMz8GB5lxoQdroFr5aF10XLh=\nAddress = 10.8.0.1/24\n";
  veltra::write_file_atomic(dir / "wg0.conf", server);
  ctx->backend = wireguard::get_backend(ctx->settings);
  veltra::testing::FakeProcessRunner runner;
  runner.strict();
  // While this object lives, programs are started through the fake runner, whose empty command
  // list afterwards shows that none was.
  veltra::ScopedProcessRunner scoped(runner);
  // The last name is split into two literals because a hex escape takes in every hex digit that
  // follows, and the f of "fono" would become part of it.
  for (const char* name : {"x$(touch pwned);`id`|&", "a b", "x\ny", "uno;dos", "tel\xc3\xa9" "fono"}) {
    EXPECT_EQ(handle_message(*ctx, {{"mode", "add"}, {"name", name}}), "ERROR") << name;
  }
  EXPECT_TRUE(runner.commands().empty());
  EXPECT_EQ(veltra::read_file(dir / "wg0.conf"), server);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "clients"));
  // A refused name is not even announced: no request of any kind reached the stub.
  EXPECT_TRUE(stub.requests().empty());
}

TEST_F(Ordenes, PyReprQuotesAsPythonPrints) {
  EXPECT_EQ(py_repr(Json("add")), "'add'");
  // Python changes to double quotes when the text holds a single quote and no double one, so the
  // quote inside needs no escape.
  EXPECT_EQ(py_repr(Json("it's")), "\"it's\"");
  // The input is a, a newline, b and one backslash. The result spells the newline as backslash and
  // n, and doubles the backslash.
  EXPECT_EQ(py_repr(Json("a\nb\\")), "'a\\nb\\\\'");
  EXPECT_EQ(py_repr(Json(nullptr)), "None");
  EXPECT_EQ(py_repr(Json(true)), "True");
  EXPECT_EQ(py_repr(Json(3)), "3");
}

}  // namespace
}  // namespace ostrel::testing
