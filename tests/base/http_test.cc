/*
 * Exercises the HTTP client end to end against stub servers that live inside the test process. The
 * request tests give an HttpStub a handler, send through http_get or http_request, and then check
 * both sides: the result the caller gets, and what the stub recorded through requests(). Handlers
 * often echo the path or body, so the answer itself shows what went over the wire. HttpOptions
 * carries the limits, redirect policy and optional connection pool of a call. The libcurl loading
 * test needs every pool from earlier tests to be gone, because a living pool keeps the library
 * loaded.
 */
#include "base/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "base/curl_library.h"
#include "http_stub.h"

using veltra::HttpOptions;
using veltra::HttpRequest;
using veltra::testing::HttpStub;
using veltra::testing::StubRequest;
using veltra::testing::StubResponse;

TEST(Http, GetReturnsStatusAndBodyAndSendsHeaders) {
  HttpStub stub([](const StubRequest& r) {
    // The stub splits the target, so "/ip?format=json" matches here as path "/ip", with
    // "format=json" kept apart in query.
    return r.path == "/ip" ? StubResponse{200, "203.0.113.9\n"} : StubResponse{404, "no"};
  });
  HttpOptions opts;
  opts.headers = {{"X-Test", "1"}};
  auto ok = veltra::http_get(stub.url() + "/ip?format=json", opts);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "203.0.113.9\n");
  auto missing = veltra::http_get(stub.url() + "/other");
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.status, 404);
  // An HTTP error status is still an answer: failure() builds its text from the status here, while
  // transport problems are reported through error and error_kind.
  EXPECT_EQ(missing.failure(), "HTTP 404");
  auto reqs = stub.requests();
  // Must stop the test when it fails, since the lines below index into the list.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].query, "format=json");
  // The stub stores header names in lower case: "X-Test" was sent, "x-test" is looked up.
  EXPECT_EQ(reqs[0].headers["x-test"], "1");
}

TEST(Http, PostSendsBodyWithContentType) {
  HttpStub stub([](const StubRequest& r) { return StubResponse{200, r.body}; });
  HttpRequest req;
  req.method = "POST";
  req.url = stub.url() + "/form/";
  req.body = veltra::url_query({{"name", "ana maría"}, {"x", "a&b=c"}});
  req.content_type = "application/x-www-form-urlencoded";
  auto res = veltra::http_request(req);
  ASSERT_TRUE(res.ok()) << res.failure();
  // The handler echoes the body, so this is the encoded form as sent. A space becomes %20 rather
  // than "+", "í" becomes its two UTF-8 bytes %C3%AD, and the "&" and "=" inside a value become
  // %26 and %3D so they cannot split the pair.
  EXPECT_EQ(res.body, "name=ana%20mar%C3%ADa&x=a%26b%3Dc");
  EXPECT_EQ(stub.requests().at(0).headers.at("content-type"), "application/x-www-form-urlencoded");
}

TEST(Http, TransportFailuresComeBackAsErrors) {
  auto refused = veltra::http_get("http://127.0.0.1:" + std::to_string(HttpStub::closed_port()) + "/");
  EXPECT_FALSE(refused.ok());
  // Status 0 means that no HTTP answer arrived, which tells this case apart from a server's own
  // error status.
  EXPECT_EQ(refused.status, 0);
  EXPECT_FALSE(refused.error.empty());
  EXPECT_EQ(refused.error_kind, veltra::HttpErrorKind::connect);

  // Only http(s): a file URL never reads local files.
  auto file = veltra::http_get("file:///etc/hostname");
  EXPECT_FALSE(file.ok());
  EXPECT_TRUE(file.body.empty());

  HttpStub big([](const StubRequest&) { return StubResponse{200, std::string(10000, 'x')}; });
  HttpOptions small;
  // The stub answers with 10000 bytes against a limit of 1000. Going over the limit fails the
  // whole request and leaves the body empty, not cut to the first 1000 bytes.
  small.max_body = 1000;
  auto too_big = veltra::http_get(big.url(), small);
  EXPECT_FALSE(too_big.ok());
  EXPECT_TRUE(too_big.body.empty());
  EXPECT_EQ(too_big.error_kind, veltra::HttpErrorKind::other);
}

TEST(Http, TimeoutBoundsASilentServer) {
  HttpStub slow([](const StubRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return StubResponse{200, "late"};
  });
  HttpOptions opts;
  // The handler sleeps 1.5 s, so the 0.3 s bound expires well before there is an answer.
  opts.timeout = 0.3;
  auto res = veltra::http_get(slow.url(), opts);
  EXPECT_FALSE(res.ok());
  EXPECT_FALSE(res.error.empty());
  EXPECT_EQ(res.error_kind, veltra::HttpErrorKind::timeout) << "connected, then no answer";

  // The idle bound ends a wait that the overall bound would still allow.
  HttpOptions idle;
  // The new handler answers after 2.5 s, which 60 s would allow, so only the 1 s idle bound can
  // produce the timeout expected below.
  idle.timeout = 60;
  idle.idle_timeout = 1;
  slow.set_handler([](const StubRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    return StubResponse{200, "late"};
  });
  auto stalled = veltra::http_get(slow.url(), idle);
  EXPECT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error_kind, veltra::HttpErrorKind::timeout);
}

// A pool shared by threads, with a server that closes every connection after
// its answer: each request still gets through (a dead pooled connection is
// replaced, never reported as a failure).
TEST(Http, ConnectionPoolSharedByThreads) {
  HttpStub stub([](const StubRequest& r) { return StubResponse{200, r.path}; });
  HttpOptions opts;
  opts.pool = std::make_shared<veltra::HttpConnectionPool>();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto r = veltra::http_get(stub.url() + path, opts);
        // Every request has its own path, and the stub echoes it, so an answer handed to the wrong
        // thread would not be counted.
        if (r.ok() && r.body == path) ++good;
      }
    });
  // The threads use stub, opts and good by reference, so they must end before the total is read
  // and before those locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 12);
  // 3 threads of 4 requests make 12; a higher count here would mean that a request was served
  // twice.
  EXPECT_EQ(stub.requests().size(), 12u);
}

// A service makes a request every few minutes: libcurl (and what it brings)
// is mapped while a request or a connection pool needs it, not in between,
// and loads again for the next one.
TEST(Http, LibcurlIsLoadedOnlyWhileARequestNeedsIt) {
  std::atomic<bool> loaded_while_serving{false};
  // The handler runs while the client is still waiting for its answer, so it sees the library's
  // state in the middle of a request.
  HttpStub stub([&](const StubRequest& r) {
    loaded_while_serving = veltra::CurlLibrary::loaded();
    return StubResponse{200, r.path};
  });
  // Asks the system's list of mapped files instead of CurlLibrary, so a library marked as unloaded
  // but still mapped is noticed.
  auto libcurl_mapped = [] {
    std::ifstream maps("/proc/self/maps");
    std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    return text.find("libcurl") != std::string::npos;
  };
  ASSERT_FALSE(veltra::CurlLibrary::loaded());
  for (int round = 0; round < 2; ++round) {
    // Cleared each round, or the second would pass on the value left by the first.
    loaded_while_serving = false;
    EXPECT_EQ(veltra::http_get(stub.url() + "/a").body, "/a");
    EXPECT_TRUE(loaded_while_serving);
    EXPECT_FALSE(veltra::CurlLibrary::loaded());
    EXPECT_FALSE(libcurl_mapped());
  }
  {
    // opts holds the only reference to the pool, so leaving this block destroys it and lets the
    // library go.
    HttpOptions opts;
    opts.pool = std::make_shared<veltra::HttpConnectionPool>();
    EXPECT_TRUE(veltra::http_get(stub.url() + "/b", opts).ok());
    EXPECT_TRUE(veltra::CurlLibrary::loaded());  // the pool keeps its connections
    EXPECT_TRUE(libcurl_mapped());
  }
  EXPECT_FALSE(veltra::CurlLibrary::loaded());
  EXPECT_FALSE(libcurl_mapped());
}

TEST(Http, MultipartCarriesFieldsAndFileParts) {
  HttpStub stub([](const StubRequest& r) { return StubResponse{200, r.body}; });
  HttpRequest req;
  req.method = "POST";
  req.url = stub.url() + "/upload/";
  // Each part is name, content, file name and content type. With the last two empty, as for
  // "name", the part is written with neither a filename nor a Content-Type line.
  req.parts = {{"name", "ana", "", ""}, {"file", "[Interface]\nline\n", "ana.conf", "application/octet-stream"}};
  auto res = veltra::http_request(req);
  ASSERT_TRUE(res.ok()) << res.failure();
  const auto sent = stub.requests().at(0);
  EXPECT_NE(sent.headers.at("content-type").find("multipart/form-data; boundary="), std::string::npos);
  // libcurl can announce a body with "Expect: 100-continue" and wait for the server's go-ahead;
  // the request must go out without that header.
  EXPECT_EQ(sent.headers.count("expect"), 0u);
  EXPECT_NE(res.body.find("Content-Disposition: form-data; name=\"name\"\r\n\r\nana\r\n"), std::string::npos);
  // The content's own final newline is kept, and the CRLF after it belongs to the boundary that
  // follows.
  EXPECT_NE(res.body.find("Content-Disposition: form-data; name=\"file\"; filename=\"ana.conf\"\r\n"
                          "Content-Type: application/octet-stream\r\n\r\n[Interface]\nline\n\r\n"),
            std::string::npos);
}

// A redirect carries the request's body and headers (a password, a token)
// wherever it points: one is followed only while scheme, host and port stay
// the same, none at all when the caller asks so; the 3xx not followed comes
// back with where it pointed, and the other host hears nothing.
TEST(Http, RedirectsAreFollowedOnlyWithinTheSameOrigin) {
  HttpStub elsewhere([](const StubRequest& r) { return StubResponse{200, "elsewhere:" + r.body}; });
  HttpStub stub;
  const std::string self = stub.url();
  // The same server under another name: only the host text differs, which must be enough to count
  // as another origin.
  const std::string other_host = "http://localhost:" + std::to_string(stub.port());
  stub.set_handler([&](const StubRequest& r) {
    auto to = [](int status, const std::string& where) { return StubResponse{status, "", "text/plain", {{"Location", where}}}; };
    // After a 302 the POST is repeated as a GET without its body but with the custom header, hence
    // "GET::T"; the 307 below keeps method and body.
    if (r.path == "/relative") return to(302, "/final");
    if (r.path == "/keep-method") return to(307, self + "/final");
    if (r.path == "/other-port") return to(302, elsewhere.url() + "/steal");
    if (r.path == "/other-host") return to(308, other_host + "/final");
    // Stays within the origin forever, so following has to give up by itself; the caller then gets
    // the last 302 and not an error.
    if (r.path == "/loop") return to(302, "/loop");
    if (r.path == "/final") {
      auto token = r.headers.find("x-token");
      return StubResponse{200, r.method + ":" + r.body + ":" + (token == r.headers.end() ? "" : token->second)};
    }
    return StubResponse{404, ""};
  });
  struct Case {
    const char* path;
    veltra::HttpRedirects policy;
    long status;
    std::string body;      // of the final answer
    // Expected as an absolute URL even when the server sent a relative one: "/final" comes back as
    // self + "/final".
    std::string location;  // of a redirect not followed
  } cases[] = {
      {"/relative", veltra::HttpRedirects::same_origin, 200, "GET::T", ""},
      {"/keep-method", veltra::HttpRedirects::same_origin, 200, "POST:password=secret:T", ""},
      {"/other-port", veltra::HttpRedirects::same_origin, 302, "", elsewhere.url() + "/steal"},
      {"/other-host", veltra::HttpRedirects::same_origin, 308, "", other_host + "/final"},
      {"/loop", veltra::HttpRedirects::same_origin, 302, "", self + "/loop"},
      {"/relative", veltra::HttpRedirects::none, 302, "", self + "/final"},
      {"/keep-method", veltra::HttpRedirects::none, 307, "", self + "/final"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpRequest req;
    req.method = "POST";
    req.url = self + c.path;
    req.body = "password=secret";
    req.content_type = "application/x-www-form-urlencoded";
    HttpOptions opts;
    opts.redirects = c.policy;
    opts.headers = {{"X-Token", "T"}};
    auto res = veltra::http_request(req, opts);
    // A redirect left unfollowed is no transport error: error stays empty, ok() is false and
    // redirect() is true.
    EXPECT_TRUE(res.error.empty()) << res.error;
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.ok(), c.status == 200);
    EXPECT_EQ(res.redirect(), c.status != 200);
    if (c.status == 200) EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.location, c.location);
  }
  EXPECT_TRUE(elsewhere.requests().empty());
  // rfind at position 0 yields 0 only if the text starts with "localhost", so this fails if the
  // "/other-host" redirect was followed back to this same stub.
  for (auto r : stub.requests()) EXPECT_NE(r.headers["host"].rfind("localhost", 0), 0u) << r.headers["host"];
}

// A missing port counts as the scheme's default (443 or 80), host names compare without regard to
// case, and text before "@" is not part of the host. A URL that cannot be parsed, or an empty one,
// never matches.
TEST(Http, SameOriginComparesSchemeHostAndPort) {
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"https://api.example.com/x", "https://api.example.com/y?z", true},
      {"https://api.example.com/x", "https://API.Example.com:443/y", true},
      {"http://api.example.com/", "http://api.example.com:80/login", true},
      {"https://api.example.com/", "http://api.example.com/", false},  // down to clear text
      {"https://api.example.com/", "https://evil.example.com/", false},
      {"https://api.example.com/", "https://api.example.com.evil.net/", false},
      {"https://api.example.com/", "https://api.example.com:8443/", false},
      {"https://api.example.com/", "https://user@evil.example.com/", false},
      {"https://api.example.com/", "not a url", false},
      {"https://api.example.com/", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(veltra::same_origin(c.a, c.b), c.same) << c.a << " " << c.b;
}
