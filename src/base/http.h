#pragma once
// One small HTTP client for the whole system (libcurl underneath): the
// public-IP echo services, the dynamic DNS update, the backend's form posts,
// the desktop's REST client of the backend.
// Blocking; safe to call from several threads at once. Only http and https
// are spoken. A redirect is followed only to the same scheme, host and port
// (never from https down to http, never to another host, where the request's
// body and headers, a password or a token, would go along), and not at all
// where the caller asks for none.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltra {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

// Connections kept open between the requests that use it (keep-alive, TLS
// session reuse, name look-ups), for a client that talks to one server
// often. Safe to use from several threads at once.
class HttpConnectionPool {
 public:
  HttpConnectionPool();
  ~HttpConnectionPool();
  HttpConnectionPool(const HttpConnectionPool&) = delete;
  HttpConnectionPool& operator=(const HttpConnectionPool&) = delete;
  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

// Which redirects a request follows.
enum class HttpRedirects {
  none,         // an answer 3xx comes back as it is
  same_origin,  // followed while scheme, host and port stay those of the request
};

struct HttpOptions {
  // Seconds for the whole request (connection included).
  double timeout = 10.0;
  // Seconds for setting up the connection alone; 0: only `timeout` applies.
  double connect_timeout = 0;
  // Fail when no data moves for this many seconds (a server that accepted the
  // request and then hangs); 0: only `timeout` applies.
  double idle_timeout = 0;
  // Check the server's certificate and host name (https).
  bool verify_tls = true;
  // Extra request headers, sent as "Name: value".
  HttpFields headers;
  // Bodies longer than this fail the request (a misbehaving server cannot
  // make the process grow without bound).
  size_t max_body = 4 * 1024 * 1024;
  // Reuse the connections of this pool; none: a new connection per request.
  std::shared_ptr<HttpConnectionPool> pool;
  // A redirect elsewhere is not followed: its 3xx answer comes back.
  HttpRedirects redirects = HttpRedirects::same_origin;
};

// One part of a multipart/form-data body: a plain field, or a file when
// `filename` is set.
struct HttpPart {
  std::string name;
  std::string data;
  std::string filename;
  std::string content_type;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent as is with `content_type` when not empty (or when the method is POST).
  std::string body;
  std::string content_type;
  // When not empty, the body is multipart/form-data made of these parts, in
  // order (`body` and `content_type` are then not used).
  std::vector<HttpPart> parts;
};

// What kind of transport failure ended a request (callers that word failures
// for users tell them apart).
enum class HttpErrorKind {
  none,
  connect,  // no connection: refused, unreachable, name not resolved, or time-out while connecting
  timeout,  // connected, but the answer did not come in time
  tls,      // TLS handshake or certificate check failed
  other,
};

struct HttpResponse {
  // The HTTP status; 0 when no answer arrived.
  long status = 0;
  std::string body;
  // Transport failure (connection refused, time-out, TLS, ...); empty when an answer arrived.
  std::string error;
  HttpErrorKind error_kind = HttpErrorKind::none;
  // Where a 3xx answer that was not followed pointed (empty otherwise).
  std::string location;
  bool redirect() const { return error.empty() && status >= 300 && status < 400; }
  bool ok() const { return error.empty() && status >= 200 && status < 300; }
  // The transport error, or "HTTP <status>" for an answer that is not a success.
  std::string failure() const;
};

// Never throws for network failures: they come back in `error`.
HttpResponse http_request(const HttpRequest& request, const HttpOptions& options = {});
HttpResponse http_get(const std::string& url, const HttpOptions& options = {});

// Whether two absolute http(s) URLs share scheme, host and port (the port a
// scheme implies counts as given).
bool same_origin(const std::string& a, const std::string& b);

// Percent-encodes everything but unreserved characters (RFC 3986).
std::string url_encode(std::string_view text);
// "a=1&b=x%20y" from pairs, in their order, each part encoded.
std::string url_query(const HttpFields& fields);

}  // namespace veltra
