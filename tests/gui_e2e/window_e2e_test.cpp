// The window end to end: a real OpenSSH sshd on loopback, passwords in a
// private Secret Service, every step a user takes done through the window's
// own actions and the real profile dialog.

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <filesystem>

#include "core/state/paths.h"
#include "core/state/storage.h"
#include "gui/main_window.h"
#include "gui/preview_dialog.h"
#include "gui/profile_dialog.h"
#include "gui/scripted_prompter.h"
#include "platform/credential_texts.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"

using namespace tavrin;
using namespace tavrin::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void old_file(const fs::path& path, const std::string& content) {
  write_text(path, content);
  fs::last_write_time(path, fs::file_time_type::clock::now() - 1h);
}

QStringList log_lines(const gui::TavrinApp& w) {
  QStringList out;
  for (const QString& line : w.activity_log().split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    out << line.section(QStringLiteral(" | "), 1);
  }
  return out;
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace

class WindowEndToEnd : public QObject {
  Q_OBJECT

 private slots:
  void a_user_session_against_a_real_sftp_server() {
    QVERIFY2(std::getenv("TAVRIN_TEST_KEYRING") != nullptr,
             "runs inside tests/support/with-keyring.sh only");
    SshdServer server;
    TempDir dir;
    const fs::path site = dir / "site";
    fs::create_directories(site);
    const AppPaths paths = AppPaths::from_root(dir / "home", dir / "home");
    paths.ensure();

    ScriptedPrompter prompter;
    // The real dialog, filled in as a user would.
    std::function<void(gui::ProfileDialog&)> fill;
    prompter.dialog = [&](QWidget* parent,
                          const std::optional<Profile>& p) -> std::optional<Profile> {
      gui::ProfileDialog dialog(parent, p, prompter);
      dialog.show();
      fill(dialog);
      QTest::mouseClick(dialog.save_button(), Qt::LeftButton);
      return dialog.result_profile();
    };
    fill = [&](gui::ProfileDialog& d) {
      d.entry("name")->setText(QStringLiteral("Website"));
      d.entry("local_root")->setText(QString::fromStdString(site.string()));
      d.entry("host")->setText(QStringLiteral("127.0.0.1"));
      d.security_box()->setCurrentIndex(3);
      emit d.security_box()->activated(3);
      QCOMPARE(d.entry("port")->text(), QStringLiteral("22"));
      d.entry("port")->setText(QString::number(server.port()));
      d.entry("remote_root")->setText(QString::fromStdString(server.remote_data_dir()));
      d.entry("username")->setText(QString::fromStdString(SshdServer::user()));
    };

    gui::WindowServices services = gui::default_services();
    services.fling_accounts = [] { return std::vector<Profile>{}; };
    std::vector<std::string> opened;
    services.open_external = [&](const std::string& t) { opened.push_back(t); };
    // This session uploads at once; the preview has its own test.
    gui::save_preview_setting(paths, false);
    gui::TavrinApp w(paths, prompter, services);
    w.show();

    // Create the profile.
    w.new_profile();
    auto saved = ProfileStore(paths).load();
    QCOMPARE(saved.size(), std::size_t(1));
    QCOMPARE(saved[0].security, std::string("sftp"));
    QCOMPARE(saved[0].port, std::int64_t(server.port()));
    // The keyring is asked off the window's thread.
    QVERIFY(QTest::qWaitFor(
        [&] { return w.detail("credentials") == QStringLiteral("fehlen - bitte einmal eingeben"); },
        10000));

    // Store the credential in the keyring.
    prompter.texts = {QString::fromStdString(SshdServer::user()),
                      QString::fromStdString(SshdServer::password())};
    w.set_credentials();
    QVERIFY(QTest::qWaitFor(
        [&] {
          return w.detail("credentials") ==
                 QString::fromUtf8(platform::CREDENTIAL_STORE_TEXTS.window_stored);
        },
        10000));

    // A wrong fingerprint: the warning, nothing stored, no login tried.
    const QString wrong = QStringLiteral("SHA256:") + QString(43, QLatin1Char('A'));
    prompter.texts = {wrong};
    w.trust_host_key();
    QVERIFY(w.busy());  // the probe runs in the background
    QVERIFY(QTest::qWaitFor([&] { return !w.busy(); }, 20000));
    QVERIFY(prompter.shown.last().startsWith(
        QStringLiteral("error|SFTP-Sicherheitswarnung: Host-Key geändert|")));
    QVERIFY(prompter.shown.last().contains(wrong));
    QVERIFY(prompter.shown.last().contains(QString::fromStdString(server.fingerprint())));
    QVERIFY(ProfileStore(paths).load()[0].host_key_fingerprint.empty());

    // The right one, typed with blanks and padding.
    prompter.texts = {QStringLiteral("  ") + QString::fromStdString(server.fingerprint()) +
                      QStringLiteral("=  ")};
    w.trust_host_key();
    QVERIFY(QTest::qWaitFor([&] { return !w.busy(); }, 20000));
    QCOMPARE(ProfileStore(paths).load()[0].host_key_fingerprint, server.fingerprint());
    QVERIFY(prompter.shown.last().startsWith(QStringLiteral("info|SFTP-Host-Key bestätigt|")));
    QCOMPARE(w.detail("host_key"), QString::fromStdString(server.fingerprint()));
    QCOMPARE(count(server.log(), "userauth"), 0);

    // Baseline of what is on the server already.
    old_file(site / "index.html", "alt");
    old_file(site / "css" / "site.css", "body{}");
    prompter.answers = {true};
    w.baseline_selected();
    QVERIFY(QTest::qWaitFor([&] { return !w.busy(); }, 30000));
    QVERIFY2(log_lines(w).contains(QStringLiteral(
                 "Baseline für Website: Scan=2, Upload=0, Fehler=0, Baseline=2, noch in "
                 "Bearbeitung=0")),
             qPrintable(w.activity_log()));

    // Change, upload.
    old_file(site / "index.html", "neu und länger");
    old_file(site / "kontakt.html", "kontakt");
    w.upload_selected();
    QVERIFY(QTest::qWaitFor([&] { return !w.busy(); }, 60000));
    QVERIFY2(log_lines(w).contains(QStringLiteral(
                 "Änderungen für Website: Scan=3, Upload=2, Fehler=0, Baseline=0, noch in "
                 "Bearbeitung=0")),
             qPrintable(w.activity_log()));
    QCOMPARE(w.status_text(), QStringLiteral("Bereit"));
    QCOMPARE(read_text(server.data_dir() / "index.html"), std::string("neu und länger"));
    QCOMPARE(read_text(server.data_dir() / "kontakt.html"), std::string("kontakt"));
    QVERIFY(!fs::exists(server.data_dir() / "css"));  // unchanged since the baseline
    const Json state = read_json(StateStore(paths).path_for(saved[0].id), Json());
    QVERIFY(state.dump().find("kontakt.html") != std::string::npos);
    int uploads = 0;
    const std::string transfers = read_text(paths.transfer_log());
    for (const QString& line :
         QString::fromStdString(transfers).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
      uploads += Json::parse(line.toStdString()).value("action", "") == "upload" ? 1 : 0;
    }
    QCOMPARE(uploads, 2);
    QVERIFY(transfers.find("kontakt.html") != std::string::npos);

    // The monitor, two rounds with a change in each.
    w.toggle_enabled();
    w.shared().monitor_pause = 300ms;
    old_file(site / "eins.html", "1");
    w.toggle_monitor();
    QVERIFY(QTest::qWaitFor(
        [&] {
          return log_lines(w).contains(
              QStringLiteral("Monitor Website: Upload=1, Fehler=0, Baseline=0"));
        },
        60000));
    old_file(site / "zwei.html", "2");
    QVERIFY(QTest::qWaitFor(
        [&] {
          return log_lines(w)
                     .filter(QStringLiteral("Monitor Website: Upload=1, Fehler=0, Baseline=0"))
                     .size() == 2;
        },
        60000));
    w.toggle_monitor();
    QVERIFY(QTest::qWaitFor(
        [&] { return log_lines(w).contains(QStringLiteral("Hintergrundmonitor beendet.")); },
        30000));
    QCOMPARE(read_text(server.data_dir() / "eins.html"), std::string("1"));
    QCOMPARE(read_text(server.data_dir() / "zwei.html"), std::string("2"));

    // The server's key changes: the action warns and no password leaves.
    const int logins = count(server.log(), "Accepted password");
    QVERIFY(logins > 0);
    fill = [&](gui::ProfileDialog& d) { d.entry("host_key_fingerprint")->setText(wrong); };
    w.edit_profile();
    QCOMPARE(ProfileStore(paths).load()[0].host_key_fingerprint, wrong.toStdString());
    old_file(site / "drei.html", "3");
    const int boxes = prompter.shown.size();
    w.upload_selected();
    QVERIFY(QTest::qWaitFor([&] { return prompter.shown.size() > boxes; }, 60000));
    QVERIFY(prompter.shown.last().startsWith(
        QStringLiteral("error|SFTP-Sicherheitswarnung: Host-Key geändert|")));
    QVERIFY(!w.busy());
    QCOMPARE(count(server.log(), "Accepted password"), logins);
    QVERIFY(!fs::exists(server.data_dir() / "drei.html"));

    // Nothing of the password in Tavrin's files.
    for (const auto& entry : fs::recursive_directory_iterator(paths.root)) {
      if (entry.is_regular_file()) {
        QVERIFY(read_text(entry.path()).find(SshdServer::password()) == std::string::npos);
      }
    }
    w.close();
    QVERIFY(w.shutdown(2000ms));
  }
};

QTEST_MAIN(WindowEndToEnd)
#include "window_e2e_test.moc"
