// Pictures of the real window for people to look at: the main window with a
// few profiles, the profile dialog, help, info and the host-key warning.
// Run through scripts/screenshots under Xvfb (xcb); writes PNG files into
// the folder given as the only argument.

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <cstdio>
#include <filesystem>

#include "core/errors.h"
#include "core/storage.h"
#include "gui/info_windows.h"
#include "gui/main_window.h"
#include "gui/profile_dialog.h"
#include "gui/prompter.h"
#include "gui/tooltip.h"
#include "gui/verify_window.h"
#include "support/fake_transport.h"
#include "support/memory_credential_backend.h"
#include "support/temp_dir.h"

using namespace tavrin;
namespace fs = std::filesystem;

namespace {

fs::path g_out;

// What the screen shows of `w`, as X has drawn it.
void shoot(QWidget* w, const char* name, bool raise = true) {
  if (raise) {
    w->raise();
    w->activateWindow();
  }
  if (!QTest::qWaitForWindowExposed(w)) {
    std::fprintf(stderr, "screenshots: window not shown: %s\n", name);
  }
  QTest::qWait(400);
  const QRect frame = w->frameGeometry();
  const QPixmap picture = QGuiApplication::primaryScreen()->grabWindow(
      0, frame.x(), frame.y(), frame.width(), frame.height());
  const fs::path file = g_out / name;
  if (!picture.save(QString::fromStdString(file.string()), "PNG")) {
    std::fprintf(stderr, "screenshots: cannot write %s\n", file.c_str());
    std::exit(1);
  }
  std::printf("%s\n", file.c_str());
}

Profile profile(const fs::path& dir, const std::string& id, const std::string& name,
                const std::string& security, bool enabled) {
  Profile p;
  p.id = id;
  p.name = name;
  p.local_root = (dir / id).string();
  fs::create_directories(p.local_root);
  p.host = security == "sftp" ? "ssh.strato.de" : "ftp." + id + ".example.org";
  p.port = security == "sftp" ? 22 : security == "ftps_implicit" ? 990 : 21;
  p.security = security;
  p.remote_root = "/htdocs/" + id;
  p.username = "web-" + id;
  p.credential_id = "profile-" + id;
  p.enabled = enabled;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Aufruf: gui_screenshots ZIELORDNER\n");
    return 2;
  }
  QApplication app(argc, argv);
  g_out = fs::absolute(argv[1]);
  fs::create_directories(g_out);
  test::TempDir dir;
  const AppPaths paths = AppPaths::from_root(dir / "home", TAVRIN_SOURCE_DIR);
  paths.ensure();
  std::vector<Profile> profiles = {
      profile(dir.path(), "shop", "Shop (Produktion)", "sftp", true),
      profile(dir.path(), "blog", "Blog", "ftps_explicit", false),
      profile(dir.path(), "verein", "Vereinsseite", "ftp", true),
      profile(dir.path(), "archiv", "Archiv 2023", "ftps_implicit", false),
  };
  profiles[0].host_key_fingerprint = "SHA256:M6TCbSJa0b5Q1QqwDWmvyUNHTlTcrPm5r5ZuCYJgHdo";
  profiles[3].source = "fling-registry";
  ProfileStore(paths).save(profiles);

  auto backend = std::make_shared<test::MemoryCredentialBackend>();
  backend->write("Tavrin/FTP/profile-shop", "web-shop", "x");
  gui::WindowServices services = gui::default_services();
  services.credentials = CredentialStore(backend);
  services.transport_factory = test::fake_factory(std::make_shared<test::FakeServer>());
  services.fling_accounts = [] { return std::vector<Profile>{}; };
  services.open_external = [](const std::string&) {};
  gui::QtPrompter prompter;
  gui::TavrinApp window(paths, prompter, services);
  window.move(0, 0);
  window.show();
  window._log(QStringLiteral("Baseline für Shop (Produktion) gestartet."));
  window._log(
      QStringLiteral("Baseline für Shop (Produktion): Scan=214, Upload=0, Fehler=0, "
                     "Baseline=214, noch in Bearbeitung=0"));
  window._log(
      QStringLiteral("Änderungen für Shop (Produktion): Scan=214, Upload=3, Fehler=0, "
                     "Baseline=0, noch in Bearbeitung=0"));
  shoot(&window, "main-window.png");

  // A tooltip under a button, as the pointer would bring it up.
  // Raising the window now would cover the tooltip, which is a window of its own.
  QPushButton* upload = window.button(QStringLiteral("Änderungen hochladen"));
  gui::tooltip_of(upload)->show();
  shoot(&window, "main-window-tooltip.png", false);
  gui::tooltip_of(upload)->hide();

  window.resize(780, 560);
  shoot(&window, "main-window-small.png");
  window.resize(1120, 760);

  {
    gui::ProfileDialog dialog(&window, profiles[0], prompter);
    dialog.move(120, 120);
    dialog.show();
    shoot(&dialog, "profile-dialog.png");
  }
  {
    gui::ProfileDialog dialog(&window, std::nullopt, prompter);
    dialog.move(120, 120);
    dialog.show();
    shoot(&dialog, "profile-dialog-new.png");
  }
  QDialog* help = gui::show_help_window(&window, paths);
  help->move(60, 60);
  shoot(help, "help.png");
  help->close();
  QDialog* info = gui::show_info_window(&window, paths, [](const QString&) {});
  info->move(200, 120);
  shoot(info, "info.png");
  info->close();

  QMessageBox warning(QMessageBox::Critical, QString::fromUtf8(gui::HOST_KEY_WARNING_TITLE),
                      gui::host_key_mismatch_message(HostKeyMismatchError(
                          "x", "SHA256:M6TCbSJa0b5Q1QqwDWmvyUNHTlTcrPm5r5ZuCYJgHdo",
                          "SHA256:q1w2e3r4t5z6u7i8o9p0AaSsDdFfGgHhJjKkLlYyXxC")),
                      QMessageBox::Ok, &window);
  warning.setModal(false);
  warning.move(100, 40);
  warning.show();
  shoot(&warning, "host-key-warning.png");
  warning.close();

  const auto question =
      gui::question_box(&window, QString::fromUtf8(gui::DELETION_QUESTION_TITLE),
                        gui::deletion_question_text(
                            QStringLiteral("Änderungen für Shop (Produktion)"),
                            {"alt/index.html", "alt/kontakt.html", "bilder/logo-2019.png",
                             "blog/2019/01/neujahr.html", "blog/2019/02/winter.html",
                             "blog/2019/03/fruehling.html", "css/alt.css", "impressum.html",
                             "js/jquery-1.8.min.js", "news.html", "robots.txt", "sitemap.xml"},
                            10));
  question->setModal(false);
  question->move(100, 40);
  question->show();
  shoot(question.get(), "deletion-question.png");
  question->close();

  VerifyResult checked;
  checked.profile_id = "shop";
  checked.content = true;
  checked.checked = 1022;
  checked.missing = {"bilder/banner.jpg"};
  checked.different = {"css/site.css", "index.html"};
  checked.extra = {"cgi-bin/contact.pl", "tmp/upload-4711.bin"};
  checked.unrecorded = {"blog/2027/01/neujahr.html"};
  const auto outcome =
      gui::verify_dialog(&window, gui::verify_title(QStringLiteral("Shop (Produktion)")),
                         gui::verify_outcome_text(checked), gui::repair_possible(checked));
  outcome->setModal(false);
  outcome->move(100, 40);
  outcome->show();
  shoot(outcome.get(), "verify-result.png");
  outcome->close();
  window.close();
  window.shutdown(std::chrono::milliseconds(2000));
  return 0;
}
