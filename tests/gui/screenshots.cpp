// Pictures of the real window for people to look at: the main window with a
// few profiles, the profile dialog, help, info, the host-key warning, the
// refused TLS certificate, the folder chooser, the password prompt and the
// box of a broken profile file.
// Run through scripts/screenshots under Xvfb (xcb); writes PNG files into
// the folder given as the only argument.

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/base/errors.h"
#include "core/state/storage.h"
#include "gui/entry.h"
#include "gui/gui_fixture.h"
#include "gui/info_windows.h"
#include "gui/main_window.h"
#include "gui/preview_dialog.h"
#include "gui/profile_dialog.h"
#include "gui/prompter.h"
#include "gui/tooltip.h"
#include "gui/transfer_list.h"
#include "gui/verify_window.h"
#include "platform/credential_texts.h"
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

// Shoots the modal dialog that opens next, after `prepare` (if any), and
// closes it again, so that the call which opened it returns.
void shoot_next_modal(const char* name, std::function<void(QWidget*)> prepare = {}) {
  auto* timer = new QTimer();
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, [timer, name, prepare] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr) {
      return;
    }
    timer->stop();
    timer->deleteLater();
    modal->move(100, 40);
    if (prepare) {
      prepare(modal);
    }
    shoot(modal, name);
    qobject_cast<QDialog*>(modal)->reject();
  });
  timer->start();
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
  // As a window start readies it: German texts of Qt's own, titles as given.
  gui::prepare_application(app);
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
  profiles[0].exclude_patterns = {".git", "*.swp", "*~", "node_modules", "uploads/tmp/**"};
  profiles[0].permissions = "local";
  profiles[0].ssh_key_file = "~/.ssh/id_ed25519";
  profiles[0].ssh_agent = true;
  // Mirrors deletions, which the preview's picture shows.
  profiles[0].delete_remote = true;
  profiles[0].max_delete = 20;
  profiles[0].parallel_connections = 6;
  profiles[1].tls_certificate_fingerprint = "SHA256:q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s";
  profiles[3].source = "fling-registry";
  ProfileStore(paths).save(profiles);

  auto backend = std::make_shared<test::MemoryCredentialBackend>();
  backend->write("Tavrin/FTP/profile-shop", "web-shop", "x");
  gui::WindowServices services = gui::default_services();
  services.credentials = CredentialStore(backend);
  auto server = std::make_shared<test::FakeServer>();
  services.transport_factory = test::fake_factory(server);
  services.fling_accounts = [] { return std::vector<Profile>{}; };
  services.open_external = [](const std::string&) {};
  gui::QtPrompter prompter;
  // The pictures of a run start it at once; the preview has its own.
  gui::save_preview_setting(paths, false);
  gui::TavrinApp window(paths, prompter, services);
  window.move(0, 0);
  window.show();
  window.log_line(QStringLiteral("Baseline für Shop (Produktion) gestartet."));
  window.log_line(
      QStringLiteral("Baseline für Shop (Produktion): Scan=214, Upload=0, Fehler=0, "
                     "Baseline=214, noch in Bearbeitung=0"));
  window.log_line(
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

  // A long upload under way: the bar, the elided status line, the stop
  // button. The fake server holds the upload while the picture is taken.
  {
    window.select_profile("shop");
    const Profile shop = *window.selected_profile();
    window.shared().engine.baseline(shop);
    const fs::path video = fs::path(shop.local_root) / "video.mp4";
    test::write_text(video, "groß");
    fs::last_write_time(video, fs::file_time_type::clock::now() - std::chrono::hours(1));
    auto release = std::make_shared<std::atomic<bool>>(false);
    server->fail = [release](const std::string& call) {
      while (call.starts_with("upload") && !*release) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return std::string();
    };
    window.upload_selected();
    QTest::qWait(400);  // the run's own first report comes before ours
    gui::Event moving;
    moving.kind = gui::EventKind::progress;
    moving.label = "Änderungen für Shop (Produktion)";
    moving.progress = Progress{RunPhase::uploading, 1, 3, 97517568, 314572800};
    window.shared().events.post(moving);
    QTest::qWait(400);
    shoot(&window, "main-window-upload.png");
    *release = true;
    while (window.busy()) {
      QTest::qWait(50);
    }
  }

  // The transfer list while a throttled upload of many files runs, and
  // after a run in which two files failed, one of them selected.
  {
    window.select_profile("shop");
    const Profile shop = *window.selected_profile();
    const fs::path root(shop.local_root);
    const auto old_file = [&](const std::string& name, std::size_t size) {
      test::write_text(root / name, std::string(size, 'x'));
      fs::last_write_time(root / name, fs::file_time_type::clock::now() - std::chrono::hours(1));
    };
    window.shared().engine.baseline(shop);
    for (int i = 0; i < 60; ++i) {
      old_file("bilder/galerie-" + std::to_string(1000 + i) + ".jpg",
               static_cast<std::size_t>(40000 + 1731 * i));
    }
    old_file("index.html", 5200);
    old_file("css/site.css", 900);
    const auto slow = std::make_shared<std::atomic<bool>>(true);
    server->fail = [slow](const std::string& call) {
      if (call.starts_with("upload") && *slow) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
      }
      if (call == "upload index.html") {
        return std::string(test::PERMANENT) +
               "Der Server hat die Datei abgelehnt: 553 Kein Schreibrecht im Ordner /htdocs/shop "
               "(Kontingent des Webspace erschöpft, bitte beim Hoster Speicher freigeben)";
      }
      if (call == "upload css/site.css") {
        return std::string(test::PERMANENT) +
               "Die Verbindung wurde beim Umbenennen getrennt: 421 Zeitüberschreitung";
      }
      return std::string();
    };
    window.upload_selected();
    QTest::qWait(1500);
    shoot(&window, "transfer-list-upload.png");
    *slow = false;
    while (window.busy()) {
      QTest::qWait(50);
    }
    gui::TransferPanel* panel = window.transfer_panel();
    const auto& rows = panel->model().rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].state == FileState::failed) {
        panel->table()->setCurrentIndex(panel->model().index(static_cast<int>(i), 0));
        panel->table()->scrollTo(panel->model().index(static_cast<int>(i), 0));
        break;
      }
    }
    shoot(&window, "transfer-list-failures.png");

    // The preview of the next run: the two failed files and a deletion.
    server->fail = [](const std::string&) { return std::string(); };
    {
      const std::lock_guard lock(server->mutex);
      server->files["alt/news-2019.html"] = "alt";
      server->files["alt/news-2020.html"] = "alt";
      server->files["Index.html"] = "alt";
    }
    window.set_preview_enabled(true);
    shoot_next_modal("preview.png");
    window.upload_selected();
    while (window.busy()) {
      QTest::qWait(50);
    }
    QTest::qWait(600);  // the dialog opens once the plan is in
    window.set_preview_enabled(false);
  }

  {
    gui::ProfileDialog dialog(&window, profiles[0], prompter);
    dialog.move(120, 120);
    dialog.show();
    shoot(&dialog, "profile-dialog.png");
  }
  {
    gui::ProfileDialog dialog(&window, profiles[1], prompter);
    dialog.move(120, 120);
    dialog.show();
    shoot(&dialog, "profile-dialog-ftps.png");
  }
  {
    gui::ProfileDialog dialog(&window, std::nullopt, prompter);
    dialog.move(120, 120);
    dialog.show();
    shoot(&dialog, "profile-dialog-new.png");
  }
  {
    // The tray's menu and its three icons, shot as windows of their own:
    // a virtual X server has no tray to show them in.
    std::printf("Infobereich vorhanden: %s\n",
                QSystemTrayIcon::isSystemTrayAvailable() ? "ja" : "nein");
    gui::MonitorTray tray(
        std::make_unique<test::RecordingTray>(std::make_shared<test::TrayRecord>()),
        window.windowIcon(), gui::TrayCommands{});
    tray.set_state(gui::MonitorState::running);
    tray.menu()->popup(QPoint(300, 200));
    shoot(tray.menu(), "tray-menu.png", false);
    tray.menu()->hide();
    QWidget strip;
    strip.setWindowFlags(Qt::FramelessWindowHint);
    auto* row = new QHBoxLayout(&strip);
    for (const auto state :
         {gui::MonitorState::off, gui::MonitorState::running, gui::MonitorState::failed}) {
      auto record = std::make_shared<test::TrayRecord>();
      gui::MonitorTray shown(std::make_unique<test::RecordingTray>(record), window.windowIcon(),
                             gui::TrayCommands{});
      shown.set_state(state);
      auto* cell = new QLabel(&strip);
      cell->setPixmap(record->icon.pixmap(64, 64));
      cell->setToolTip(record->tooltip);
      row->addWidget(cell);
      row->addWidget(new QLabel(gui::MonitorTray::state_text(state), &strip));
    }
    strip.move(300, 200);
    strip.show();
    shoot(&strip, "tray-icons.png");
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

  {
    CertificateDetails refused;
    refused.profile_id = "shop";
    refused.host = "ftp.shop-beispiel.de";
    refused.port = 21;
    refused.subject = "CN=*.webhoster-beispiel.net,O=Webhoster Beispiel GmbH,C=DE";
    refused.issuer = refused.subject;
    refused.names = {"*.webhoster-beispiel.net", "webhoster-beispiel.net"};
    refused.not_before = "2026-03-01T00:00:00Z";
    refused.not_after = "2028-03-01T23:59:59Z";
    refused.fingerprint = "SHA256:3q2+7wR5Gk0mTnVb8yXcLp1sDfHjKlZ9aQeWuIoP4xE";
    refused.reason =
        "Das System vertraut dem Aussteller nicht; das Zertifikat gilt nicht für "
        "ftp.shop-beispiel.de (self-signed certificate)";
    const auto box =
        gui::certificate_box(&window, QString::fromUtf8(gui::CERTIFICATE_WARNING_TITLE),
                             gui::certificate_refusal_message(refused));
    box->setModal(false);
    box->move(100, 40);
    box->show();
    shoot(box.get(), "certificate-refused.png");
    box->close();
  }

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

  // The folder chooser as the profile dialog's "..." opens it, in a folder
  // with the profiles' local folders.
  shoot_next_modal("folder-chooser.png", [&dir](QWidget* modal) {
    qobject_cast<QFileDialog*>(modal)->setDirectory(QString::fromStdString(dir.path().string()));
  });
  (void)prompter.folder(&window, QStringLiteral("Lokalen Upload-Ordner auswählen"));

  // The password prompt with something typed.
  shoot_next_modal("password-prompt.png", [](QWidget* modal) {
    modal->findChild<QLineEdit*>()->setText(QStringLiteral("geheim"));
  });
  (void)prompter.text(&window, QStringLiteral("Zugangsdaten für 'Shop (Produktion)'"),
                      QStringLiteral("Kennwort:\n\n") +
                          QString::fromUtf8(platform::CREDENTIAL_STORE_TEXTS.window_password_note),
                      QString(), true);

  // A start over a broken profile file, through the real start.
  {
    test::TempDir broken_dir;
    const AppPaths broken = AppPaths::from_root(broken_dir / "home", TAVRIN_SOURCE_DIR);
    broken.ensure();
    test::write_text(broken.profiles_file(),
                     "{\"profiles\": [\n  {\"id\": \"shop\", \"name\": \"Shop\",,}\n]}\n");
    shoot_next_modal("broken-profile-file.png");
    try {
      (void)gui::run_gui(broken, prompter, broken_dir / "guard.lock");
      std::fprintf(stderr, "screenshots: a broken profile file started the window\n");
    } catch (const std::exception&) {
    }
  }
  window.close();
  window.shutdown(std::chrono::milliseconds(2000));
  return 0;
}
