/*
 * Makes HTTP requests through a libcurl that is loaded at run time, and reports a failed transfer
 * as data in the response rather than as an exception. A request builds one curl handle, collects
 * the body through a size-limited callback, and walks redirects itself, asking the origin
 * comparison before each hop. An optional pool holds a curl share, so that separate requests reuse
 * connections, TLS sessions and DNS answers; it has to outlive the requests that use it. The URL
 * helpers at the end percent-encode text and join query fields.
 */
#include "base/http.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>

#include "base/curl_library.h"

namespace veltra {

namespace {

constexpr int MAX_REDIRECTS = 5;

// What the write callback needs across calls: where to append, the ceiling in bytes, and whether
// that ceiling ended the transfer.
struct Sink {
  std::string* body;
  size_t max;
  bool overflow = false;
};

// Curl calls this once per chunk, so the limit is checked against the body so far plus the new
// chunk. With max 10 and 8 bytes held, 2 more fit exactly, while 3 set overflow and none of the 3
// is kept.
size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (sink->body->size() + n > sink->max) {
    sink->overflow = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  sink->body->append(data, n);
  return n;
}

// Sorts curl's result codes into the kinds callers see. The handle must still be open, because a
// timeout is settled by asking it for the connect time, which stays 0 when no connection was made.
HttpErrorKind error_kind_of(const CurlLibrary& lib, CURLcode rc, CURL* curl) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::connect;
    case CURLE_OPERATION_TIMEDOUT: {
      // One code for both: whether a connection stood tells them apart.
      curl_off_t connected = 0;
      lib->easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
      return connected > 0 ? HttpErrorKind::timeout : HttpErrorKind::connect;
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return HttpErrorKind::tls;
    default:
      return HttpErrorKind::other;
  }
}

}  // namespace

struct HttpConnectionPool::Impl {
  // Loaded as long as the pool lives: its connections are libcurl's.
  std::optional<CurlLibrary> lib;
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by the value curl passes in, so a thread using the
  // DNS cache does not hold up one using the connections.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->locks[data].unlock(); }
};

HttpConnectionPool::HttpConnectionPool() : impl_(std::make_unique<Impl>()) {
  try {
    impl_->lib.emplace();
  } catch (const CurlUnavailable&) {
    return;  // each request then says why it cannot be made
  }
  auto& lib = *impl_->lib;
  impl_->share = lib->share_init();
  if (!impl_->share) return;  // requests then simply connect anew
  // The lock callbacks and their user pointer go in before the data kinds are shared. The pointer
  // is to the heap-allocated Impl, which the callbacks cast back.
  lib->share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  lib->share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  lib->share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  lib->share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  lib->share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  lib->share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

HttpConnectionPool::~HttpConnectionPool() {
  // Runs before Impl's members are destroyed, so the library and the mutexes still exist while the
  // share is torn down.
  if (impl_->share) (*impl_->lib)->share_cleanup(impl_->share);
}

std::string HttpResponse::failure() const {
  // A transfer error wins; otherwise the status is the message, so 404 gives "HTTP 404".
  if (!error.empty()) return error;
  return "HTTP " + std::to_string(status);
}

HttpResponse http_request(const HttpRequest& request, const HttpOptions& options) {
  HttpResponse response;
  std::optional<CurlLibrary> loaded;
  try {
    loaded.emplace();
  } catch (const CurlUnavailable& e) {
    response.error = e.what();
    response.error_kind = HttpErrorKind::other;
    return response;
  }
  const CurlLibrary& lib = *loaded;
  CURL* curl = lib->easy_init();
  if (!curl) {
    response.error = "no se pudo iniciar libcurl";
    return response;
  }
  // Curl keeps the addresses of this sink and of the error buffer, so both must stay in scope
  // until the handle is cleaned up.
  Sink sink{&response.body, options.max_body};
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : options.headers) headers = lib->slist_append(headers, (name + ": " + value).c_str());
  bool multipart = !request.parts.empty();
  // A POST with an empty body still counts as having one, so it goes out with an explicit length
  // of 0. Parts take precedence over the body.
  bool send_body = !multipart && (!request.body.empty() || request.method == "POST");
  if (send_body && !request.content_type.empty())
    headers = lib->slist_append(headers, ("Content-Type: " + request.content_type).c_str());

  lib->easy_setopt(curl, CURLOPT_URL, request.url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
  // Each redirect hop is set as a new CURLOPT_URL, so this scheme list applies to hops too.
  lib->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  lib->easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
  lib->easy_setopt(curl, CURLOPT_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
  lib->easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
#endif
  lib->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // threads: no SIGALRM for name resolution
  // Redirects are judged here, one by one (see below): libcurl would carry the
  // body and custom headers to any host it is sent to.
  lib->easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Counts per transfer, so each redirect hop starts with the full time again.
  lib->easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout * 1000));
  if (options.connect_timeout > 0)
    lib->easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout * 1000));
  if (options.idle_timeout > 0) {
    lib->easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Curl takes whole seconds here: 2.6 rounds to 3, and 0.2 would round to 0, which switches the
    // check off, hence the minimum of 1.
    lib->easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(options.idle_timeout + 0.5)));
  }
  lib->easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, options.verify_tls ? 1L : 0L);
  lib->easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, options.verify_tls ? 2L : 0L);
  lib->easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  lib->easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
  lib->easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  lib->easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  if (options.pool && options.pool->impl()->share) lib->easy_setopt(curl, CURLOPT_SHARE, options.pool->impl()->share);
  if (request.method == "GET") {
    lib->easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    // Replaces only the method word on the wire; the body options below decide what is sent.
    lib->easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (send_body) {
    // Curl does not copy these bytes, so the request must stay unchanged until the last hop is
    // done. The explicit size lets the body contain zero bytes.
    lib->easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    lib->easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_mime* mime = nullptr;
  if (multipart) {
    mime = lib->mime_init(curl);
    for (const auto& p : request.parts) {
      curl_mimepart* part = lib->mime_addpart(mime);
      lib->mime_name(part, p.name.c_str());
      lib->mime_data(part, p.data.data(), p.data.size());
      if (!p.filename.empty()) lib->mime_filename(part, p.filename.c_str());
      if (!p.content_type.empty()) lib->mime_type(part, p.content_type.c_str());
    }
    lib->easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    // No "Expect: 100-continue" round trip for small uploads.
    headers = lib->slist_append(headers, "Expect:");
  }
  if (headers) lib->easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = lib->easy_perform(curl);
  std::string url = request.url;
  for (int hops = 0; rc == CURLE_OK; ++hops) {
    lib->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    if (response.status < 300 || response.status >= 400) break;
    char* next = nullptr;
    lib->easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next);
    response.location = next ? next : "";
    // Hops 0 to 4 are followed, and a sixth redirect stops the loop. A redirect that is not
    // followed is returned as it came, with its 3xx status, body and location.
    if (options.redirects != HttpRedirects::same_origin || response.location.empty() || hops >= MAX_REDIRECTS ||
        !same_origin(url, response.location))
      break;
    url = response.location;
    response.location.clear();
    // The callback appends and measures the limit against this string, so the redirect's own body
    // must go first.
    response.body.clear();
    lib->easy_setopt(curl, CURLOPT_URL, url.c_str());
    // 301, 302 and 303 go on as a GET without the body, as browsers do; 307
    // and 308 repeat the request as it was.
    if (response.status != 307 && response.status != 308 && request.method != "GET") {
      // Without this reset the old method word would still be sent in place of GET.
      lib->easy_setopt(curl, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
      lib->easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    rc = lib->easy_perform(curl);
  }
  if (rc == CURLE_OK) {
    lib->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  } else {
    // An earlier hop may have left a status, and a broken transfer part of a body; neither may
    // pass for an answer.
    response.status = 0;
    response.body.clear();
    response.error_kind = sink.overflow ? HttpErrorKind::other : error_kind_of(lib, rc, curl);
    if (sink.overflow)
      response.error = "respuesta demasiado grande";
    else
      response.error = error_buffer[0] ? error_buffer : lib->easy_strerror(rc);
  }
  lib->slist_free_all(headers);
  lib->easy_cleanup(curl);
  lib->mime_free(mime);
  return response;
}

HttpResponse http_get(const std::string& url, const HttpOptions& options) {
  HttpRequest request;
  request.url = url;
  return http_request(request, options);
}

// Compares scheme, host and port. A URL that does not parse matches nothing, not even itself.
bool same_origin(const std::string& a, const std::string& b) {
  struct Origin {
    std::string scheme, host, port;
    bool ok = false;
  };
  std::optional<CurlLibrary> loaded;
  try {
    loaded.emplace();
  } catch (const CurlUnavailable&) {
    return false;  // nothing is followed when it cannot be judged
  }
  const CurlLibrary& lib = *loaded;
  auto origin = [&lib](const std::string& url) {
    Origin o;
    CURLU* u = lib->url();
    if (!u) return o;
    if (lib->url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
      char *scheme = nullptr, *host = nullptr, *port = nullptr;
      // The default port is filled in, so https without a port equals https with 443, while http
      // and https on the same host differ.
      bool got = lib->url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                 lib->url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                 lib->url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
      if (got) {
        o = {scheme, host, port, true};
        for (auto* part : {&o.scheme, &o.host})
          for (auto& c : *part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      // The strings belong to libcurl and were copied above; those not obtained are still null,
      // which its free accepts.
      lib->free(scheme);
      lib->free(host);
      lib->free(port);
    }
    lib->url_cleanup(u);
    return o;
  };
  Origin x = origin(a), y = origin(b);
  return x.ok && y.ok && x.scheme == y.scheme && x.host == y.host && x.port == y.port;
}

// Works byte by byte: a space becomes %20, and a two-byte UTF-8 character becomes two escapes. The
// unsigned loop variable keeps both hex indexes within 0 to 15.
std::string url_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Keeps the order of the fields and any duplicates: a=1 and b="x y" give a=1&b=x%20y. An empty
// value leaves "name=".
std::string url_query(const HttpFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += url_encode(name) + "=" + url_encode(value);
  }
  return out;
}

}  // namespace veltra
