// Draws one window of the desktop start for scripts/screenshots.sh:
//   veltra-start-scenes --scene splash|login|login-error|verify [--lang CODE] --screenshot FILE.png
// The windows are built as the application builds them, with sample texts
// (no backend is contacted), shown, drawn into FILE.png and closed.
#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "auth/auth_client.h"
#include "i18n.h"
#include "ui/entry_windows.h"
#include "ui/style.h"

using namespace veltra;

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QCommandLineParser parser;
  parser.addOption({"scene", "splash, login, login-error or verify", "name"});
  parser.addOption({"lang", "language code", "code", "en"});
  parser.addOption({"screenshot", "PNG file to write", "file"});
  parser.process(app);
  if (!parser.isSet("screenshot") || !parser.isSet("scene")) {
    std::fprintf(stderr, "usage: veltra-start-scenes --scene NAME [--lang CODE] --screenshot FILE.png\n");
    return 2;
  }
  ui::load_fonts();
  app.setStyleSheet(ui::stylesheet());
  i18n::set_language(parser.value("lang").toStdString(), false);

  Config config;
  const QString scene = parser.value("scene");
  const QString email = "ana.garcia@example.com";
  std::unique_ptr<QWidget> window;
  if (scene == "splash") {
    window = std::make_unique<ui::SplashWindow>(email);
  } else if (scene == "login") {
    window = std::make_unique<ui::LoginWindow>(config);
  } else if (scene == "login-error") {
    auto login = std::make_unique<ui::LoginWindow>(config, email, QString::fromStdString(t("auth.bad_credentials")));
    login->password_field()->setText("contraseña");
    window = std::move(login);
  } else if (scene == "verify") {
    auto client = std::make_shared<AuthClient>(config);
    client->merge_user({{"email", email.toStdString()}, {"veltra_email_pending", true}});
    auto verify = std::make_unique<ui::VerifyEmailWindow>(client);
    verify->_decir(QString::fromStdString(t("verify.not_yet")), true);
    window = std::move(verify);
  } else {
    std::fprintf(stderr, "unknown scene: %s\n", scene.toUtf8().constData());
    return 2;
  }
  window->show();
  int code = 1;
  // Let the window settle (layout, shadows, fonts) before drawing it.
  QTimer::singleShot(300, [&] {
    code = window->grab().save(parser.value("screenshot")) ? 0 : 1;
    window->close();
    app.quit();
  });
  app.exec();
  return code;
}
