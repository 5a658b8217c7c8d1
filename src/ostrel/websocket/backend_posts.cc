/*
 * Sends form posts to the backend and mails a client's VPN configuration over SMTP. A post becomes
 * one HTTP request whose outcome is folded into a JSON value, so callers test the answer instead
 * of catching errors. For mail, the whole MIME message is built in memory first; only then is
 * libcurl loaded and the message streamed to the server through a read callback. Bad header values
 * and a failed library load are logged and give false, while an unreadable configuration file
 * raises an exception that reaches the caller.
 */
#include "ostrel/websocket/backend_posts.h"

#include <QByteArray>
#include <QDateTime>
#include <QUuid>
#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

#include "base/curl_library.h"
#include "base/files.h"
#include "base/http.h"
#include "base/log.h"
#include "ostrel/websocket/context.h"

namespace ostrel {

VELTRA_LOGGER(lc_posts, "websocket.posts")

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which
// non-ASCII bytes give where char is signed.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Json send_post_request(const std::string& url, const FormFields& data, const std::map<std::string, FormFile>& files,
                       const veltra::HttpFields& headers, double timeout, bool verify) {
  veltra::HttpRequest request;
  request.method = "POST";
  request.url = url;
  // Without files the fields form a URL-encoded body. With files each field becomes a part with an
  // empty filename and content type, ahead of the file parts, which follow in name order because
  // they come from a map.
  if (files.empty()) {
    request.body = veltra::url_query(data);
    request.content_type = "application/x-www-form-urlencoded";
  } else {
    for (const auto& [name, value] : data) request.parts.push_back({name, value, "", ""});
    for (const auto& [name, file] : files) request.parts.push_back({name, file.content, file.filename, file.content_type});
  }
  veltra::HttpOptions options;
  options.timeout = timeout;
  options.verify_tls = verify;
  options.headers = headers;
  // The posts go to the backend, which never redirects: a 3xx (to another
  // host, or down to http) is a failure, not a place to send the token to.
  options.redirects = veltra::HttpRedirects::none;
  veltra::HttpResponse response = veltra::http_request(request, options);
  if (!response.ok()) {
    std::string error = response.failure();
    veltra::log_error(lc_posts(), "POST %s: %s", url, error);
    return Json{{"error", error}};
  }
  // The body is wrapped as a JSON string, not parsed: a body of OK becomes the string that
  // acknowledged() looks for, while the error object above can never match it.
  return Json(response.body);
}

// ---------------------------------------------------------------- mail

const MailTexts& mail_texts(const std::string& lang) {
  static const MailTexts es{
      "Nuevo cliente VPN ", "Configuracion del cliente VPN ",
      "<p>Hola {user},</p><p>Adjuntamos la configuracion WireGuard del cliente <b>{client}</b> de tu servidor "
      "<b>{vpn_name}</b>.</p><p>Importala en la app de WireGuard para conectarte.</p><p>Veltra</p>"};
  static const MailTexts en{
      "New VPN client ", "VPN client configuration ",
      "<p>Hi {user},</p><p>Attached is the WireGuard configuration for client <b>{client}</b> of your server "
      "<b>{vpn_name}</b>.</p><p>Import it in the WireGuard app to connect.</p><p>Veltra</p>"};
  // Only the start of the code counts, so "ES-mx" is lowered to "es-mx" and picks Spanish; an
  // empty code gives English. Both texts are static, so the returned reference stays valid.
  return lower(lang).rfind("es", 0) == 0 ? es : en;
}

namespace {

// Must stay pure ASCII, because the part that carries it is declared as 7bit.
constexpr const char* kPlainText = "Adjunto: configuracion WireGuard.";

// The search resumes after the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, since an empty string matches at every position and
// the loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Bytes of UTF-8 text per encoded word: 39 bytes are 52 base64 characters,
// a word of 64, so that even "Subject: " and a word stay within 76 characters.
constexpr size_t kEncodedWordBytes = 39;

// Length of the UTF-8 character that starts with `lead`.
size_t utf8_length(unsigned char lead) {
  // For example 0xC3 >> 5 is 6, giving 2 bytes, and 0xE2 >> 4 is 14, giving 3. A stray
  // continuation byte counts as 1, so a caller stepping through malformed text still advances.
  return lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 1;
}

// One header line. A value must stay on its line: line breaks would let a
// value coming from an order add headers or recipients of its own. Non-ASCII
// text travels as encoded words, each at most 75 characters and holding whole
// characters only, folded onto continuation lines: strict mail readers refuse
// longer words, and others show half a character at a split.
std::string header_line(const std::string& name, const std::string& v) {
  if (v.find_first_of("\r\n") != std::string::npos) throw std::invalid_argument("salto de linea en una cabecera");
  bool ascii = std::all_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return name + ": " + v + "\r\n";
  std::string line = name + ":";
  for (size_t i = 0; i < v.size();) {
    size_t end = i;
    // Takes whole characters while the word stays within the limit. With 20 two-byte characters,
    // the first word stops at 38 bytes, as the next character would make 40, and the second holds
    // the last 2. The `end > i` test guarantees at least one character per word, so the outer loop
    // advances.
    while (end < v.size()) {
      size_t next = std::min(v.size(), end + utf8_length(static_cast<unsigned char>(v[end])));
      if (next - i > kEncodedWordBytes && end > i) break;
      end = next;
    }
    if (i > 0) line += "\r\n";
    // The leading space does two jobs: it separates the first word from the colon, and after a
    // line break it marks the line as a continuation of the same header.
    line += " =?utf-8?b?" + QByteArray::fromStdString(v.substr(i, end - i)).toBase64().toStdString() + "?=";
    i = end;
  }
  return line + "\r\n";
}

std::string base64_lines(const std::string& data) {
  std::string b64 = QByteArray::fromStdString(data).toBase64().toStdString();
  std::string out;
  // Each line, including the last, ends in CRLF, so a boundary can follow directly. 100 bytes give
  // 136 characters, hence lines of 76 and 60; empty data gives no line.
  for (size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\r\n";
  return out;
}

// A missing key and a null both give an empty string, which callers take as "not set" when they
// apply their defaults.
std::string text_of(const Json& smtp, const char* key) {
  auto it = smtp.find(key);
  if (it == smtp.end() || it->is_null()) return {};
  return veltra::json_text(*it);
}

// The fallback serves only a missing key; a key that is present, even with null, is judged by
// json_truthy.
bool flag_of(const Json& smtp, const char* key, bool fallback) {
  auto it = smtp.find(key);
  if (it == smtp.end()) return fallback;
  return veltra::json_truthy(*it);
}

}  // namespace

// Nests the parts as multipart/mixed holding a multipart/alternative (plain text, then HTML) and
// the attachment. Besides the file error, it throws std::invalid_argument through header_line when
// the subject, sender or recipient contains a line break.
std::string build_client_conf_mail(const Json& smtp, const std::string& to, const std::string& client,
                                   const std::string& vpn_name, const std::string& user,
                                   const std::filesystem::path& conf_path, const std::string& lang,
                                   const std::string& kind, const std::optional<std::string>& subject) {
  const MailTexts& texts = mail_texts(lang);
  std::string conf = veltra::read_file_or_throw(conf_path);
  // A given subject is used as it is, even if empty. Otherwise "cert" with English and client ana
  // gives: VPN client configuration "ana". Any other kind takes the new-client wording.
  std::string subj = subject ? *subject
                             : (kind == "cert" ? texts.cert_subject : texts.new_subject) + "\"" + client + "\"";
  std::string from = text_of(smtp, "from");
  if (from.empty()) from = text_of(smtp, "user");
  std::string html = texts.body;
  // The values are escaped before they enter the template, so a name such as a<b shows as text
  // instead of opening a tag.
  html = replace_all(html, "{user}", html_escape(user));
  html = replace_all(html, "{client}", html_escape(client));
  html = replace_all(html, "{vpn_name}", html_escape(vpn_name));

  // A boundary must not occur inside the parts it separates. The encoded parts cannot contain one,
  // since base64 has no hyphen, and the prefixes keep the two levels apart.
  std::string mixed = "mixed-" + QUuid::createUuid().toString(QUuid::Id128).toStdString();
  std::string alt = "alt-" + QUuid::createUuid().toString(QUuid::Id128).toStdString();
  std::string attachment = client;
  // The name goes inside a quoted header parameter, where a quote, backslash or line break would
  // end or distort the value: a"b is attached as ab.conf.
  attachment.erase(std::remove_if(attachment.begin(), attachment.end(),
                                  [](char c) { return c == '"' || c == '\\' || c == '\r' || c == '\n'; }),
                   attachment.end());
  std::string m;
  m += header_line("Subject", subj);
  m += header_line("From", from);
  m += header_line("To", to);
  m += "Date: " + QDateTime::currentDateTime().toString(Qt::RFC2822Date).toStdString() + "\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: multipart/mixed; boundary=\"" + mixed + "\"\r\n\r\n";
  m += "--" + mixed + "\r\n";
  m += "Content-Type: multipart/alternative; boundary=\"" + alt + "\"\r\n\r\n";
  m += "--" + alt + "\r\n";
  m += "Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: 7bit\r\n\r\n";
  m += std::string(kPlainText) + "\r\n";
  m += "--" + alt + "\r\n";
  m += "Content-Type: text/html; charset=\"utf-8\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  m += base64_lines(html);
  m += "--" + alt + "--\r\n";
  m += "--" + mixed + "\r\n";
  m += "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n";
  m += "Content-Disposition: attachment; filename=\"" + attachment + ".conf\"\r\n\r\n";
  m += base64_lines(conf);
  m += "--" + mixed + "--\r\n";
  return m;
}

namespace {
// Owns the easy handle and the recipient list and frees both on every exit. `lib` must be declared
// before `h`, whose initializer uses it, and the library it refers to must outlive this object.
struct CurlHandle {
  const veltra::CurlLibrary& lib;
  CURL* h = lib->easy_init();
  curl_slist* rcpt = nullptr;
  ~CurlHandle() {
    if (rcpt) lib->slist_free_all(rcpt);
    if (h) lib->easy_cleanup(h);
  }
};

struct Upload {
  const std::string* data;
  size_t pos = 0;
};
// Read callback for libcurl: copies the next piece and moves the cursor. A 100-byte message with a
// 64-byte buffer goes out as 64, then 36, then 0, which tells libcurl the data has ended.
size_t read_upload(char* buf, size_t size, size_t n, void* user) {
  auto* u = static_cast<Upload*>(user);
  size_t len = std::min(size * n, u->data->size() - u->pos);
  std::copy_n(u->data->data() + u->pos, len, buf);
  u->pos += len;
  return len;
}
}  // namespace

bool send_client_conf(const Json& smtp, const std::string& to, const std::string& client,
                      const std::string& vpn_name, const std::string& user, const std::filesystem::path& conf_path,
                      const std::string& lang, const std::string& kind, const std::optional<std::string>& subject) {
  std::string message;
  try {
    message = build_client_conf_mail(smtp, to, client, vpn_name, user, conf_path, lang, kind, subject);
  } catch (const std::invalid_argument& e) {
    veltra::log_error(lc_posts(), "No se pudo enviar el correo a %s: %s", to, e.what());
    return false;
  }
  // The optional lets construction fail inside the try while the library lives on until the
  // function returns. Declared before the CurlHandle, it is destroyed after it, as the handle's
  // destructor still calls into it.
  std::optional<veltra::CurlLibrary> loaded;
  try {
    loaded.emplace();
  } catch (const veltra::CurlUnavailable& e) {
    veltra::log_error(lc_posts(), "No se pudo enviar el correo a %s: %s", to, e.what());
    return false;
  }
  const veltra::CurlLibrary& lib = *loaded;
  std::string host = text_of(smtp, "host");
  std::string port = text_of(smtp, "port");
  if (port.empty()) port = "587";
  bool use_ssl = flag_of(smtp, "use_ssl", false);
  bool use_tls = flag_of(smtp, "use_tls", true);
  bool verify = flag_of(smtp, "verify_ssl", true);
  std::string ca_file = text_of(smtp, "ca_file");
  std::string user_name = text_of(smtp, "user");
  std::string from = text_of(smtp, "from");
  if (from.empty()) from = user_name;

  CurlHandle c{lib};
  std::string error;
  if (!c.h) {
    error = "curl_easy_init failed";
  } else {
    std::string url = std::string(use_ssl ? "smtps://" : "smtp://") + host + ":" + port;
    lib->easy_setopt(c.h, CURLOPT_URL, url.c_str());
    // With smtps the connection is TLS from the start. Otherwise CURLUSESSL_ALL demands the
    // upgrade to TLS and fails the transfer if the server does not offer it, while 0 stays in
    // plain text.
    if (!use_ssl) lib->easy_setopt(c.h, CURLOPT_USE_SSL, use_tls ? static_cast<long>(CURLUSESSL_ALL) : 0L);
    lib->easy_setopt(c.h, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
    // The host check needs 2, not 1, to require that the certificate's name matches the host.
    lib->easy_setopt(c.h, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
    if (!ca_file.empty()) lib->easy_setopt(c.h, CURLOPT_CAINFO, ca_file.c_str());
    if (!user_name.empty()) {
      lib->easy_setopt(c.h, CURLOPT_USERNAME, user_name.c_str());
      std::string password = text_of(smtp, "password");
      lib->easy_setopt(c.h, CURLOPT_PASSWORD, password.c_str());
    }
    std::string mail_from = "<" + from + ">";
    lib->easy_setopt(c.h, CURLOPT_MAIL_FROM, mail_from.c_str());
    // libcurl copies the string into the list but does not copy the list for CURLOPT_MAIL_RCPT, so
    // it must stay alive through the transfer; CurlHandle frees it afterwards.
    c.rcpt = lib->slist_append(c.rcpt, ("<" + to + ">").c_str());
    lib->easy_setopt(c.h, CURLOPT_MAIL_RCPT, c.rcpt);
    Upload upload{&message};
    lib->easy_setopt(c.h, CURLOPT_READFUNCTION, read_upload);
    lib->easy_setopt(c.h, CURLOPT_READDATA, &upload);
    lib->easy_setopt(c.h, CURLOPT_UPLOAD, 1L);
    // 20 seconds to connect, and no step may stall for longer than that.
    lib->easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT, 20L);
    lib->easy_setopt(c.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    lib->easy_setopt(c.h, CURLOPT_LOW_SPEED_TIME, 20L);
    // Keeps libcurl from using signals for its time-outs, which would affect the other threads of
    // the process.
    lib->easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
    char errbuf[CURL_ERROR_SIZE] = {0};
    lib->easy_setopt(c.h, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = lib->easy_perform(c.h);
    // libcurl may fail without filling the buffer; the generic text for the code then keeps
    // `error` non-empty, which is what marks the failure below.
    if (rc != CURLE_OK) error = errbuf[0] ? errbuf : lib->easy_strerror(rc);
  }
  if (!error.empty()) {
    veltra::log_error(lc_posts(), "No se pudo enviar el correo a %s: %s", to, error);
    return false;
  }
  return true;
}

}  // namespace ostrel
