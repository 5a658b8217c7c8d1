// Client-configuration mail against a real SMTP server on loopback (aiosmtpd),
// plain, with STARTTLS and with TLS from the start.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <sstream>

#include "base/files.h"
#include "base/process_runner.h"
#include "netns.h"
#include "ostrel/websocket/backend_posts.h"
#include "temp_dir.h"
#include "test_paths.h"

namespace ostrel {
namespace {

using veltra::testing::TempDir;

// The interpreter for both the module probe and the server script, so the probe answers for the
// very Python that will run the sink.
constexpr const char* kPython = "/usr/bin/python3";

// Tries the import in a child process. A runner that throws ProcessError counts as "not
// installed", so the fixture skips the tests instead of failing them.
bool have_aiosmtpd() {
  try {
    return veltra::process_runner().run({kPython, "-c", "import aiosmtpd"}).ok();
  } catch (const veltra::ProcessError&) {
    return false;
  }
}

// One SMTP server for the length of a test, stopped by its pid.
class SmtpSink {
 public:
  // Prepares the mail folder and, unless the mode is plain, a certificate; then starts the server
  // and waits until it publishes its port in the ready file. Both paths are fixed inside dir, so
  // use one sink per TempDir.
  SmtpSink(const TempDir& dir, const std::string& mode, const std::string& auth = "") : out_(dir / "mail") {
    std::filesystem::create_directories(out_);
    veltra::Argv argv{kPython, veltra::testing::source_dir() + "/tests/ostrel/websocket/smtp_sink.py", "--out", out_.string(), "--ready", (dir / "ready").string(), "--mode", mode};
    if (mode != "plain") {
      auto r = veltra::process_runner().run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                                             "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                             "-keyout", (dir / "key.pem").string(), "-out",
                                             (dir / "cert.pem").string()});
      if (!r.ok()) throw std::runtime_error("openssl: " + r.err);
      // Tests hand this path over as ca_file to make the self-signed certificate acceptable. It
      // stays empty in plain mode.
      cert = (dir / "cert.pem").string();
      argv.insert(argv.end(), {"--cert", cert, "--key", (dir / "key.pem").string()});
    }
    if (!auth.empty()) argv.insert(argv.end(), {"--auth", auth});
    child_ = veltra::process_runner().spawn(argv);
    // The port is unknown until the server writes it, so nothing may connect before this file
    // exists.
    if (!veltra::testing::wait_until([&] { return std::filesystem::exists(dir / "ready"); }, 20))
      throw std::runtime_error("the SMTP server did not start");
    port = std::stoi(*veltra::read_file(dir / "ready"));
  }
  ~SmtpSink() {
    // The sink is a local of the test body, so the server is asked to end here, while the
    // fixture's directory still exists.
    child_->terminate();
    child_->wait_for(10);
  }
  // The n-th mail received (1-based), waiting for it a little.
  Json mail(int n) {
    // The result of the wait is not checked: if the file never came, the read below yields nothing
    // and the caller gets a null Json.
    auto path = out_ / (std::to_string(n) + ".json");
    veltra::testing::wait_until([&] { return std::filesystem::exists(path); }, 10);
    auto text = veltra::read_file(path);
    return text ? Json::parse(*text) : Json();
  }
  int count() const {
    // Counts what is in the folder now, without waiting, so call it once the send has returned.
    // Each comparison adds 0 or 1.
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(out_)) n += e.path().extension() == ".json";
    return n;
  }

  int port = 0;
  std::string cert;

 private:
  std::filesystem::path out_;
  std::unique_ptr<veltra::ChildProcess> child_;
};

// The decoded text of the part whose headers contain `marker`.
std::string part_body(const std::string& data, const std::string& marker) {
  // Works for base64 parts only: it skips to the blank line that ends the headers and cuts at the
  // next "--". The base64 alphabet has no hyphen, so that must be the boundary. For example, a
  // blank line, "YQ==" and "--b" give "a"; the decoder ignores the line breaks in the slice.
  size_t at = data.find(marker);
  if (at == std::string::npos) return {};
  size_t start = data.find("\r\n\r\n", at);
  if (start == std::string::npos) start = data.find("\n\n", at);
  size_t end = data.find("--", start + 2);
  std::string b64 = data.substr(start, end - start);
  return QByteArray::fromBase64(QByteArray::fromStdString(b64)).toStdString();
}

// Gives each test its own directory and client configuration. The server is left to the test,
// since its mode and login differ. A skip in SetUp keeps the test body from running, so conf is
// set whenever a body runs.
struct Mail : ::testing::Test {
  TempDir dir;
  std::filesystem::path conf;
  void SetUp() override {
    if (!have_aiosmtpd()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
    conf = dir.write("movil.conf", "[Interface]\nPrivateKey = abc\n");
  }
};

TEST_F(Mail, StartTlsWithLoginDeliversTheConfiguration) {
  SmtpSink sink(dir, "starttls", "agente@veltra.test:secreto");
  // There is no "from" here, so the login user must also become the envelope sender, as checked
  // below.
  Json smtp = {{"host", "127.0.0.1"}, {"port", sink.port}, {"user", "agente@veltra.test"},
               {"password", "secreto"}, {"ca_file", sink.cert}};
  // The last two arguments choose the language and the kind of mail: "cert" gives the
  // "Configuracion del cliente VPN" subject, while "new" announces a new client.
  ASSERT_TRUE(send_client_conf(smtp, "ana@example.com", "movil", "Casa", "Ana", conf, "es-ES", "cert"));
  Json m = sink.mail(1);
  EXPECT_EQ(m["tls"], true);
  EXPECT_EQ(m["login"], "agente@veltra.test");
  EXPECT_EQ(m["mail_from"], "agente@veltra.test");
  EXPECT_EQ(m["rcpt_tos"], Json::array({"ana@example.com"}));
  std::string data = m["data"];
  EXPECT_NE(data.find("Subject: Configuracion del cliente VPN \"movil\""), std::string::npos);
  EXPECT_NE(data.find("To: ana@example.com"), std::string::npos);
  EXPECT_NE(data.find("multipart/mixed"), std::string::npos);
  EXPECT_NE(data.find("multipart/alternative"), std::string::npos);
  EXPECT_NE(data.find("Adjunto: configuracion WireGuard."), std::string::npos);
  EXPECT_EQ(part_body(data, "text/html"),
            "<p>Hola Ana,</p><p>Adjuntamos la configuracion WireGuard del cliente <b>movil</b> de tu servidor "
            "<b>Casa</b>.</p><p>Importala en la app de WireGuard para conectarte.</p><p>Veltra</p>");
  // The attachment must match the file byte for byte, including its final newline.
  EXPECT_EQ(part_body(data, "filename=\"movil.conf\""), "[Interface]\nPrivateKey = abc\n");

  // An unknown certificate is refused unless checking is switched off.
  smtp.erase("ca_file");
  EXPECT_FALSE(send_client_conf(smtp, "ana@example.com", "movil", "Casa", "Ana", conf));
  smtp["verify_ssl"] = false;
  EXPECT_TRUE(send_client_conf(smtp, "ana@example.com", "movil", "Casa", "Ana", conf));
  // Three sends, two mails: the attempt with the unknown certificate left nothing at the server.
  EXPECT_EQ(sink.count(), 2);
}

TEST_F(Mail, PlainServerWithoutLoginUsesFromAsSender) {
  SmtpSink sink(dir, "plain");
  // TLS is switched off explicitly and there is no user, so no login takes place and "from"
  // supplies the sender.
  Json smtp = {{"host", "127.0.0.1"}, {"port", sink.port}, {"use_tls", false}, {"from", "vpn@casa.test"}};
  ASSERT_TRUE(send_client_conf(smtp, "bob@example.com", "tablet", "", "", conf, "en", "new"));
  Json m = sink.mail(1);
  EXPECT_EQ(m["tls"], false);
  EXPECT_EQ(m["login"], nullptr);
  EXPECT_EQ(m["mail_from"], "vpn@casa.test");
  std::string data = m["data"];
  EXPECT_NE(data.find("Subject: New VPN client \"tablet\""), std::string::npos);
  // An empty recipient name leaves the greeting as "Hi ," and does not fail the send.
  EXPECT_NE(part_body(data, "text/html").find("<p>Hi ,</p>"), std::string::npos);
  // STARTTLS is required by default, and this server does not offer it.
  smtp.erase("use_tls");
  EXPECT_FALSE(send_client_conf(smtp, "bob@example.com", "tablet", "", "", conf));
  // Still one mail: when STARTTLS is missing the send fails and does not fall back to clear text.
  EXPECT_EQ(sink.count(), 1);
}

TEST_F(Mail, ImplicitTlsNeverAsksForStartTls) {
  SmtpSink sink(dir, "ssl");
  // use_tls stays true: with use_ssl the connection is already under TLS.
  Json smtp = {{"host", "127.0.0.1"}, {"port", sink.port}, {"use_ssl", true}, {"use_tls", true},
               {"from", "vpn@casa.test"}, {"ca_file", sink.cert}};
  // The final argument replaces the subject that language and kind would give. The line break in
  // the expectation below shows that the client name is not appended to it.
  ASSERT_TRUE(send_client_conf(smtp, "c@example.com", "pc", "", "", conf, "pt", "new", std::string("Asunto propio")));
  Json m = sink.mail(1);
  EXPECT_EQ(m["tls"], true);
  EXPECT_NE(m["data"].get<std::string>().find("Subject: Asunto propio\r\n"), std::string::npos);
}

TEST(MailText, LanguageAndFailuresBeforeAnyConnection) {
  // Any case and a region suffix are accepted for Spanish; the other values tried, including the
  // empty one, get English. The trailing space is needed because the quoted client name follows
  // it.
  EXPECT_EQ(mail_texts("es-ES").new_subject, "Nuevo cliente VPN ");
  EXPECT_EQ(mail_texts("ES").new_subject, "Nuevo cliente VPN ");
  for (const char* lang : {"en", "pt", ""}) EXPECT_EQ(mail_texts(lang).new_subject, "New VPN client ");
  TempDir dir;
  Json smtp = {{"host", "127.0.0.1"}, {"port", 1}};
  // A missing configuration file fails the call itself.
  EXPECT_THROW(send_client_conf(smtp, "a@b.c", "x", "", "", dir / "none.conf"), veltra::FileError);
  // A recipient that would add header lines is refused without sending.
  auto conf = dir.write("x.conf", "c");
  EXPECT_FALSE(send_client_conf(smtp, "a@b.c\r\nBcc: spy@evil.test", "x", "", "", conf));
}

// Long non-ASCII subjects: folded encoded words that strict readers accept
// (each word at most 75 characters, lines at most 76, whole characters per
// word) and that decode back to the subject.
TEST(MailText, LongNonAsciiSubjectsAreFoldedIntoValidEncodedWords) {
  // These mails are only built, never sent, so the settings need no port and the test needs no
  // server.
  TempDir dir;
  auto conf = dir.write("x.conf", "c");
  Json smtp = {{"host", "127.0.0.1"}, {"from", "vpn@casa.test"}};
  // The cases are mixed text with quotes, a single character, a long ASCII run whose only special
  // letter comes last, and characters of three and four bytes. Of 75 characters a word spends 12
  // on its frame; the 63 left hold 60 of base64, or 45 bytes: 15 euro signs, but only 11 clefs (44
  // bytes).
  const std::string subjects[] = {
      "Configuración del nuevo cliente VPN de la señora Núñez para el portátil pequeño de la oficina de "
      "Logroño \"portátil-oficina\"",
      "ñ",
      std::string(120, 'a') + "é",
      "€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€ 𝄞𝄞𝄞𝄞𝄞𝄞𝄞𝄞𝄞𝄞𝄞𝄞𝄞𝄞𝄞𝄞",
  };
  for (const std::string& subject : subjects) {
    std::string mail = build_client_conf_mail(smtp, "a@b.c", "x", "", "", conf, "es", "new", subject);
    size_t start = mail.find("Subject:");
    ASSERT_NE(start, std::string::npos);
    // The header runs up to the first line break not followed by a blank.
    size_t end = start;
    // In "Subject: A\r\n B\r\nFrom:" the break at 10 is followed by a blank at 12, so the search
    // goes on; the one at 14 is followed by "F" and ends the header.
    do end = mail.find("\r\n", end + 1);
    while (end != std::string::npos && mail[end + 2] == ' ');
    std::string header = mail.substr(start, end - start);
    std::string decoded;
    size_t pos = 0;
    // The last line has no break, so line_end becomes the header size and the next pos passes it,
    // ending the loop.
    for (size_t line_end; pos <= header.size(); pos = line_end + 2) {
      line_end = header.find("\r\n", pos);
      if (line_end == std::string::npos) line_end = header.size();
      EXPECT_LE(line_end - pos, 76u) << header;
    }
    // Extraction skips blanks and line breaks alike. White space between adjacent encoded words is
    // not part of the text, so the decoded pieces are joined with nothing between them.
    std::istringstream words(header.substr(std::string("Subject:").size()));
    for (std::string word; words >> word;) {
      EXPECT_LE(word.size(), 75u) << word;
      ASSERT_EQ(word.rfind("=?utf-8?b?", 0), 0u) << word;
      ASSERT_EQ(word.substr(word.size() - 2), "?=") << word;
      // The prefix takes 10 characters and the suffix 2, hence the 12. The assertions above must
      // come first, or the slice would be meaningless.
      QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(word.substr(10, word.size() - 12)));
      // Decoding replaces a broken sequence with a substitute character, so a word that starts or
      // ends inside a character does not survive the round trip.
      EXPECT_EQ(QString::fromUtf8(bytes).toUtf8(), bytes) << "a character split across words: " << word;
      decoded += bytes.toStdString();
    }
    EXPECT_EQ(decoded, subject);
  }
  // Plain ASCII stays as it is.
  std::string mail = build_client_conf_mail(smtp, "a@b.c", "x", "", "", conf, "es", "cert", std::nullopt);
  // Without a subject of its own the mail takes the built-in one. "From" right after it shows that
  // the quotes caused neither encoding nor folding.
  EXPECT_NE(mail.find("Subject: Configuracion del cliente VPN \"x\"\r\nFrom: vpn@casa.test\r\n"), std::string::npos);
}

}  // namespace
}  // namespace ostrel
