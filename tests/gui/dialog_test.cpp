// The profile dialog: its checks, the profile it builds, the port switch,
// and what it carries over from an edited profile; and the window's
// question for a server's one-time code.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <atomic>
#include <thread>

#include "core/base/errors.h"
#include "core/state/paths.h"
#include "core/state/storage.h"
#include "gui/login_prompt.h"
#include "gui/profile_dialog.h"
#include "gui/scripted_prompter.h"
#include "gui/tooltip.h"
#include "support/temp_dir.h"

using namespace tavrin;
using namespace tavrin::test;

namespace {

gui::ProfileFields valid_fields(const std::string& folder) {
  gui::ProfileFields f;
  f.name = QStringLiteral("  Web  ");
  f.local_root = QString::fromStdString(folder);
  f.host = QStringLiteral(" ftp.example.org ");
  f.port = QStringLiteral(" 21 ");
  f.remote_root = QStringLiteral("  ");
  f.security = QStringLiteral("ftp");
  f.username = QStringLiteral(" web1 ");
  return f;
}

}  // namespace

class DialogTest : public QObject {
  Q_OBJECT

 private slots:
  void ports_and_refusals() {
    TempDir dir;
    struct Case {
      QString port;
      QString title;  // empty: accepted
      QString text;
    };
    const QString range = QString::fromStdString([] {
      Profile p;
      p.id = "x";
      p.name = "x";
      p.local_root = "/";
      p.host = "h";
      p.port = 0;
      return p.validate().at(0);
    }());
    const Case cases[] = {
        {QStringLiteral(" 2121 "), {}, {}},
        {QStringLiteral("+21"), {}, {}},
        {QStringLiteral("21a"), QStringLiteral("Ungültige Eingabe"),
         QStringLiteral("Der Port muss eine Zahl sein.")},
        {QStringLiteral(""), QStringLiteral("Ungültige Eingabe"),
         QStringLiteral("Der Port muss eine Zahl sein.")},
        {QStringLiteral("0"), QStringLiteral("Profil unvollständig"), range},
        {QStringLiteral("65536"), QStringLiteral("Profil unvollständig"), range},
        {QStringLiteral("-5"), QStringLiteral("Profil unvollständig"), range},
        // Longer than any integer: the range message, not a crash.
        {QStringLiteral("99999999999999999999999999"), QStringLiteral("Profil unvollständig"),
         range},
    };
    for (const Case& c : cases) {
      auto f = valid_fields(dir.path().string());
      f.port = c.port;
      const auto built = gui::build_profile(f, std::nullopt);
      if (c.title.isEmpty()) {
        QVERIFY2(std::holds_alternative<Profile>(built), qPrintable(c.port));
      } else {
        QVERIFY2(std::holds_alternative<gui::Refusal>(built), qPrintable(c.port));
        QCOMPARE(std::get<gui::Refusal>(built).title, c.title);
        QCOMPARE(std::get<gui::Refusal>(built).text, c.text);
      }
    }
    // Several failures: one message per line.
    gui::ProfileFields empty;
    empty.port = QStringLiteral("21");
    empty.security = QStringLiteral("ftp");
    const auto refused = std::get<gui::Refusal>(gui::build_profile(empty, std::nullopt));
    QCOMPARE(refused.title, QStringLiteral("Profil unvollständig"));
    QCOMPARE(refused.text.count(QLatin1Char('\n')), 2);  // name, folder, server
  }

  void new_profile_defaults() {
    TempDir dir;
    const Profile p =
        std::get<Profile>(gui::build_profile(valid_fields(dir.path().string()), std::nullopt));
    QVERIFY(QRegularExpression(QStringLiteral("^manual-[0-9a-f]{12}$"))
                .match(QString::fromStdString(p.id))
                .hasMatch());
    QCOMPARE(p.credential_id, "profile-" + p.id);
    QCOMPARE(p.name, std::string("Web"));
    QCOMPARE(p.host, std::string("ftp.example.org"));
    QCOMPARE(p.port, 21);
    QCOMPARE(p.remote_root, std::string("/"));
    QCOMPARE(p.username, std::string("web1"));
    QCOMPARE(p.source, std::string("manual"));
    QVERIFY(p.source_id.empty());
    QVERIFY(p.exclude_patterns.empty());
    QVERIFY(!p.enabled);
    QVERIFY(p.passive);
    QVERIFY(p.atomic_upload);
    QVERIFY(!p.delete_remote);
    QCOMPARE(p.timeout_seconds, 30);
    QCOMPARE(p.settle_seconds, 2.0);
    QCOMPARE(p.encoding, std::string("utf-8"));
    const Profile q =
        std::get<Profile>(gui::build_profile(valid_fields(dir.path().string()), std::nullopt));
    QVERIFY(q.id != p.id);
  }

  void editing_keeps_what_the_dialog_does_not_show() {
    TempDir dir;
    Profile old;
    old.id = "fling-x-0123456789ab";
    old.name = "Alt";
    old.local_root = dir.path().string();
    old.host = "alt";
    old.credential_id = "fling-x-0123456789ab";
    old.source = "fling-registry";
    old.source_id = "7";
    old.exclude_patterns = {"*.tmp"};
    old.timeout_seconds = 90;
    old.settle_seconds = 5.5;
    old.passive = false;
    old.encoding = "latin-1";
    old.atomic_upload = false;
    old.delete_remote = true;
    old.parallel_connections = 9;
    old.security = "sftp";
    old.port = 22;
    old.host_key_fingerprint = "SHA256:" + std::string(43, 'Q');
    old.ssh_key_file = "~/.ssh/id_ed25519";
    old.ssh_agent = true;
    auto f = valid_fields(dir.path().string());
    f.exclude_patterns = QStringLiteral("*.tmp");  // the dialog shows the profile's own list
    f.security = QStringLiteral("ftp");            // from SFTP to FTP: the pin stays
    f.host_key_fingerprint =
        QString::fromStdString(old.host_key_fingerprint) + QStringLiteral("= ");
    f.enabled = true;
    // As the dialog hands them on, greyed out under FTP; the key file is
    // not looked for while the profile does not speak SFTP.
    f.ssh_key_file = QStringLiteral(" ~/.ssh/id_ed25519 ");
    f.ssh_agent = true;
    // Shown by the dialog, and handed on as shown.
    f.delete_remote = true;
    f.parallel_connections = QStringLiteral("9");
    const Profile p = std::get<Profile>(gui::build_profile(f, old));
    QCOMPARE(p.id, old.id);
    QCOMPARE(p.credential_id, old.credential_id);
    QCOMPARE(p.source, old.source);
    QCOMPARE(p.source_id, old.source_id);
    QCOMPARE(p.exclude_patterns, old.exclude_patterns);
    QCOMPARE(p.timeout_seconds, 90);
    QCOMPARE(p.settle_seconds, 5.5);
    QVERIFY(!p.passive);
    QCOMPARE(p.encoding, std::string("latin-1"));
    QVERIFY(!p.atomic_upload);
    QVERIFY(p.delete_remote);
    QCOMPARE(p.parallel_connections, 9);
    QVERIFY(p.enabled);
    // Stored as typed (trimmed), the trailing "=" included.
    QCOMPARE(p.host_key_fingerprint, old.host_key_fingerprint + "=");
    QCOMPARE(p.ssh_key_file, old.ssh_key_file);
    QVERIFY(p.ssh_agent);
  }

  // The key file and the agent for SFTP, the certificate pin for FTPS:
  // enabled for their mode only, the dialog's height the same in every
  // mode, the pin normalised on save and refused when malformed.
  void login_fields_follow_the_mode() {
    TempDir dir;
    const std::string key = (dir / "id_ed25519").string();
    write_text(key, "key");
    Profile old =
        std::get<Profile>(gui::build_profile(valid_fields(dir.path().string()), std::nullopt));
    old.security = "sftp";
    old.port = 22;
    ScriptedPrompter prompter;
    gui::ProfileDialog dialog(nullptr, old, prompter);
    const int height = dialog.height();
    QLineEdit* key_file = dialog.entry("ssh_key_file");
    QLineEdit* pin = dialog.entry("tls_certificate_fingerprint");
    const auto expect_modes = [&](bool sftp, bool ftps) {
      QCOMPARE(key_file->isEnabled(), sftp);
      QCOMPARE(dialog.key_file_button()->isEnabled(), sftp);
      QCOMPARE(dialog.entry("host_key_fingerprint")->isEnabled(), sftp);
#ifndef _WIN32
      QCOMPARE(dialog.agent_box()->isEnabled(), sftp);
#endif
      QCOMPARE(pin->isEnabled(), ftps);
      QCOMPARE(dialog.minimumHeight(), height);
      QCOMPARE(dialog.maximumHeight(), height);
    };
    expect_modes(true, false);
    QCOMPARE(dialog.agent_box()->text(), QStringLiteral("SSH-Agent verwenden"));

    prompter.files = {QString::fromStdString(key)};
    QTest::mouseClick(dialog.key_file_button(), Qt::LeftButton);
    QCOMPARE(key_file->text(), QString::fromStdString(key));
    QCOMPARE(prompter.starting(QStringLiteral("file|Private Schlüsseldatei auswählen")).size(), 1);
    dialog.agent_box()->setChecked(true);

    dialog.set_security(QStringLiteral("ftps_explicit"));
    expect_modes(false, true);
    pin->setText(QStringLiteral("SHA256:kurz"));
    dialog.save();
    QVERIFY(!dialog.result_profile());
    QCOMPARE(prompter.shown.last(),
             QStringLiteral("error|Ungültige Eingabe|TLS-Zertifikat-Fingerprint muss das Format "
                            "SHA256:<43 Base64-Zeichen> oder 64 Hex-Ziffern (mit oder ohne "
                            "Doppelpunkte) haben"));
    pin->setText(QStringLiteral(" ") + QString(QStringLiteral("AB")).repeated(32));
    dialog.save();
    QVERIFY(dialog.result_profile());
    const Profile saved = *dialog.result_profile();
    QCOMPARE(saved.tls_certificate_fingerprint,
             std::string("SHA256:q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s"));
    QCOMPARE(saved.ssh_key_file, key);  // kept while the profile speaks FTPS
    QVERIFY(saved.ssh_agent);

    gui::ProfileDialog again(nullptr, saved, prompter);
    QCOMPARE(again.entry("tls_certificate_fingerprint")->text(),
             QString::fromStdString(saved.tls_certificate_fingerprint));
    QVERIFY(again.entry("tls_certificate_fingerprint")->isEnabled());
    again.set_security(QStringLiteral("sftp"));
    again.entry("ssh_key_file")->setText(QString::fromStdString((dir / "fehlt").string()));
    again.save();
    QVERIFY(!again.result_profile());
    QCOMPARE(prompter.shown.last(),
             QStringLiteral("error|Ungültige Eingabe|Schlüsseldatei nicht gefunden: ") +
                 QString::fromStdString((dir / "fehlt").string()));
  }

  // The patterns are one a line, blanks and empty lines dropped; a new
  // profile starts with NEW_PROFILE_EXCLUDES, an edited one shows its own
  // list, and the permissions go to the profile as "server" or "local".
  void exclude_patterns_and_permissions() {
    TempDir dir;
    auto f = valid_fields(dir.path().string());
    f.exclude_patterns = QStringLiteral("  *.log  \n\n\t.git\r\ncache/**\n");
    f.permissions = QStringLiteral("local");
    const Profile built = std::get<Profile>(gui::build_profile(f, std::nullopt));
    QCOMPARE(built.exclude_patterns, (std::vector<std::string>{"*.log", ".git", "cache/**"}));
    QCOMPARE(built.permissions, std::string("local"));

    ScriptedPrompter prompter;
    gui::ProfileDialog fresh(nullptr, std::nullopt, prompter);
    QComboBox* rights = fresh.permissions_box();
    QCOMPARE(rights->count(), 2);
    QCOMPARE(rights->itemText(0), QStringLiteral("Vorgabe des Servers"));
    QCOMPARE(rights->itemText(1), QStringLiteral("Wie lokal (chmod)"));
    QCOMPARE(rights->currentData().toString(), QStringLiteral("server"));
    QVERIFY(!rights->isEditable());
    fresh.entry("name")->setText(QStringLiteral("Web"));
    fresh.entry("local_root")->setText(QString::fromStdString(dir.path().string()));
    fresh.entry("host")->setText(QStringLiteral("ftp.example.org"));
    fresh.save();
    QVERIFY(fresh.result_profile());
    QCOMPARE(fresh.result_profile()->exclude_patterns, NEW_PROFILE_EXCLUDES);
    QCOMPARE(fresh.result_profile()->permissions, std::string("server"));

    Profile old = *fresh.result_profile();
    old.exclude_patterns = {"*.tmp", "private/"};
    old.permissions = "local";
    gui::ProfileDialog edit(nullptr, old, prompter);
    QCOMPARE(edit.excludes_box()->toPlainText(), QStringLiteral("*.tmp\nprivate/"));
    QCOMPARE(edit.permissions_box()->currentText(), QStringLiteral("Wie lokal (chmod)"));
    edit.save();
    QCOMPARE(edit.result_profile()->exclude_patterns, old.exclude_patterns);
    QCOMPARE(edit.result_profile()->permissions, std::string("local"));

    // An emptied list stays empty; the other choice goes back to the server's.
    old.exclude_patterns.clear();
    gui::ProfileDialog emptied(nullptr, old, prompter);
    QVERIFY(emptied.excludes_box()->toPlainText().isEmpty());
    emptied.permissions_box()->setCurrentIndex(0);
    emptied.save();
    QVERIFY(emptied.result_profile()->exclude_patterns.empty());
    QCOMPARE(emptied.result_profile()->permissions, std::string("server"));
    QVERIFY(prompter.starting(QStringLiteral("error|")).isEmpty());
  }

  void port_switch() {
    const struct {
      const char* port;
      const char* security;
      const char* expected;
    } cases[] = {
        {"21", "sftp", "22"},          {"22", "ftp", "21"},           {" 21 ", "sftp", "22"},
        {"21", "ftps_implicit", "21"}, {"2222", "sftp", "2222"},      {"2222", "ftp", "2222"},
        {"22", "sftp", "22"},          {"22", "ftps_explicit", "21"},
    };
    for (const auto& c : cases) {
      QCOMPARE(gui::switched_port(QString::fromUtf8(c.port), QString::fromUtf8(c.security)),
               QString::fromUtf8(c.expected));
    }
  }

  void dialog_widgets_refusal_and_save() {
    TempDir dir;
    ScriptedPrompter prompter;
    gui::ProfileDialog dialog(nullptr, std::nullopt, prompter);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Neues Upload-Profil"));
    QCOMPARE(dialog.entry("port")->text(), QStringLiteral("21"));
    QCOMPARE(dialog.entry("remote_root")->text(), QStringLiteral("/"));
    QCOMPARE(dialog.security(), QStringLiteral("ftp"));
    // The modes by their German names, never by the file's codes.
    QStringList names;
    for (int i = 0; i < dialog.security_box()->count(); ++i) {
      names << dialog.security_box()->itemText(i);
    }
    QCOMPARE(names, QStringList({QStringLiteral("FTP (unverschlüsselt)"),
                                 QStringLiteral("FTPS (explizit)"),
                                 QStringLiteral("FTPS (implizit)"), QStringLiteral("SFTP")}));
    QVERIFY(!dialog.security_box()->isEditable());
    QVERIFY(!dialog.enabled_box()->isChecked());
    QCOMPARE(dialog.enabled_box()->text(), QStringLiteral("Im Hintergrundmonitor aktiv"));
    QVERIFY(dialog.minimumHeight() == dialog.maximumHeight());  // only the width changes
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Save sits left of Cancel, Cancel at the right edge.
    QVERIFY(dialog.save_button()->x() < dialog.cancel_button()->x());

    // Picking SFTP switches the port; typing does not.
    dialog.security_box()->setCurrentIndex(3);
    emit dialog.security_box()->activated(3);
    QCOMPARE(dialog.entry("port")->text(), QStringLiteral("22"));

    // The folder chooser fills the local folder; a cancelled one changes nothing.
    prompter.folders = {QString::fromStdString(dir.path().string())};
    QTest::mouseClick(dialog.folder_button(), Qt::LeftButton);
    QCOMPARE(dialog.entry("local_root")->text(), QString::fromStdString(dir.path().string()));
    QTest::mouseClick(dialog.folder_button(), Qt::LeftButton);
    QCOMPARE(dialog.entry("local_root")->text(), QString::fromStdString(dir.path().string()));
    QCOMPARE(prompter.starting(QStringLiteral("folder|Lokalen Upload-Ordner auswählen")).size(), 2);

    // Return neither saves nor closes.
    QTest::keyClick(&dialog, Qt::Key_Return);
    QVERIFY(dialog.isVisible());
    QVERIFY(prompter.starting(QStringLiteral("error|")).isEmpty());

    QTest::mouseClick(dialog.save_button(), Qt::LeftButton);
    QVERIFY(dialog.isVisible());  // name and server missing
    QVERIFY(prompter.shown.last().startsWith(QStringLiteral("error|Profil unvollständig|")));
    QVERIFY(!dialog.result_profile());
    dialog.entry("name")->setText(QStringLiteral("Web"));
    dialog.entry("host")->setText(QStringLiteral("sftp.example.org"));
    dialog.enabled_box()->setChecked(true);
    QTest::mouseClick(dialog.save_button(), Qt::LeftButton);
    QVERIFY(!dialog.isVisible());
    QVERIFY(dialog.result_profile());
    QCOMPARE(dialog.result_profile()->security, std::string("sftp"));
    QCOMPARE(dialog.result_profile()->port, 22);
    QVERIFY(dialog.result_profile()->enabled);

    gui::ProfileDialog edit(nullptr, *dialog.result_profile(), prompter);
    QCOMPARE(edit.windowTitle(), QStringLiteral("Upload-Profil 'Web' bearbeiten"));
    QCOMPARE(edit.entry("name")->text(), QStringLiteral("Web"));
    QCOMPARE(edit.entry("port")->text(), QStringLiteral("22"));
    QVERIFY(edit.enabled_box()->isChecked());
    QTest::mouseClick(edit.cancel_button(), Qt::LeftButton);
    QVERIFY(!edit.result_profile());

    // Escape cancels, as "Abbrechen" does.
    gui::ProfileDialog escaped(nullptr, *dialog.result_profile(), prompter);
    escaped.show();
    QVERIFY(QTest::qWaitForWindowExposed(&escaped));
    escaped.entry("name")->setText(QStringLiteral("Anders"));
    QTest::keyClick(escaped.entry("name"), Qt::Key_Escape);
    QVERIFY(!escaped.isVisible());
    QVERIFY(!escaped.result_profile());
  }

  // Every setting the command line takes for a profile's transfers, in the
  // dialog: shown from the profile, saved back, refused with the command
  // line's words, and explained by a tooltip.
  void transfer_settings_round_trip_and_refusals() {
    TempDir dir;
    ScriptedPrompter prompter;
    gui::ProfileDialog fresh(nullptr, std::nullopt, prompter);
    QVERIFY(!fresh.mirror_box()->isChecked());
    QVERIFY(!fresh.entry("max_delete")->isEnabled());  // matters only when mirroring
    QCOMPARE(fresh.entry("max_delete")->text(), QString::number(DEFAULT_MAX_DELETE));
    QCOMPARE(fresh.entry("parallel_connections")->text(),
             QString::number(DEFAULT_PARALLEL_CONNECTIONS));
    QVERIFY(fresh.in_place_box()->isChecked());
    for (QWidget* w : std::initializer_list<QWidget*>{
             fresh.entry("name"), fresh.entry("local_root"), fresh.entry("host"),
             fresh.entry("port"), fresh.entry("remote_root"), fresh.entry("username"),
             fresh.security_box(), fresh.entry("host_key_fingerprint"), fresh.entry("ssh_key_file"),
             fresh.agent_box(), fresh.entry("tls_certificate_fingerprint"), fresh.permissions_box(),
             fresh.entry("parallel_connections"), fresh.mirror_box(), fresh.entry("max_delete"),
             fresh.in_place_box(), fresh.excludes_box(), fresh.enabled_box()}) {
      QVERIFY2(gui::tooltip_of(w) != nullptr && !gui::tooltip_of(w)->text().isEmpty(),
               qPrintable(w->metaObject()->className()));
    }
    // A field of another mode says which mode it belongs to.
    QVERIFY(gui::tooltip_of(fresh.entry("ssh_key_file"))
                ->text()
                .endsWith(QStringLiteral("Nur bei SFTP.")));

    // The file's members as the dialog saved them, through the profile file.
    fresh.entry("name")->setText(QStringLiteral("Web"));
    fresh.entry("local_root")->setText(QString::fromStdString(dir.path().string()));
    fresh.entry("host")->setText(QStringLiteral("ftp.example.org"));
    fresh.mirror_box()->setChecked(true);
    QVERIFY(fresh.entry("max_delete")->isEnabled());
    fresh.entry("max_delete")->setText(QStringLiteral(" 7 "));
    fresh.entry("parallel_connections")->setText(QStringLiteral("2"));
    fresh.in_place_box()->setChecked(false);
    fresh.save();
    QVERIFY(fresh.result_profile());
    AppPaths paths = AppPaths::from_root(dir / "home", dir / "home");
    paths.ensure();
    ProfileStore store(paths);
    (void)store.update(
        [&](std::vector<Profile>& list) { list.push_back(*fresh.result_profile()); });
    const Profile read = store.load().at(0);
    QCOMPARE(read, *fresh.result_profile());
    QVERIFY(read.delete_remote);
    QCOMPARE(read.max_delete, 7);
    QCOMPARE(read.parallel_connections, 2);
    QVERIFY(!read.allow_in_place);
    QCOMPARE(read.exclude_patterns, NEW_PROFILE_EXCLUDES);
    gui::ProfileDialog shown(nullptr, read, prompter);
    QVERIFY(shown.mirror_box()->isChecked());
    QCOMPARE(shown.entry("max_delete")->text(), QStringLiteral("7"));
    QCOMPARE(shown.entry("parallel_connections")->text(), QStringLiteral("2"));
    QVERIFY(!shown.in_place_box()->isChecked());
    shown.save();
    QCOMPARE(*shown.result_profile(), read);

    // Refusals, in the command line's words (its option names aside).
    const Profile sample = [] {
      Profile p;
      p.parallel_connections = 0;
      p.max_delete = -1;
      return p;
    }();
    const auto range = sample.validate();
    const auto message_of = [&](const std::string& key) {
      for (const auto& m : range) {
        if (m.find(key) != std::string::npos) {
          return QString::fromStdString(m);
        }
      }
      return QString();
    };
    struct Case {
      QString max_delete, connections, key_file, title, text;
    };
    const QString missing_key = QString::fromStdString((dir / "fehlt").string());
    const Case cases[] = {
        {QStringLiteral("viele"),
         QStringLiteral("4"),
         {},
         QStringLiteral("Ungültige Eingabe"),
         QStringLiteral("Höchstens löschen muss eine ganze Zahl sein: viele")},
        {QStringLiteral("5"),
         QStringLiteral("2,5"),
         {},
         QStringLiteral("Ungültige Eingabe"),
         QStringLiteral("Verbindungen muss eine ganze Zahl sein: 2,5")},
        {QStringLiteral("-1"),
         QStringLiteral("4"),
         {},
         QStringLiteral("Profil unvollständig"),
         message_of("max_delete")},
        {QStringLiteral("5"),
         QStringLiteral("17"),
         {},
         QStringLiteral("Profil unvollständig"),
         message_of("Verbindungen")},
        {QStringLiteral("5"),
         QStringLiteral("0"),
         {},
         QStringLiteral("Profil unvollständig"),
         message_of("Verbindungen")},
        {QStringLiteral("5"), QStringLiteral("4"), QString::fromStdString(dir.path().string()),
         QStringLiteral("Ungültige Eingabe"),
         QStringLiteral("Schlüsseldatei ist ein Ordner: ") +
             QString::fromStdString(dir.path().string())},
        {QStringLiteral("5"), QStringLiteral("4"), missing_key, QStringLiteral("Ungültige Eingabe"),
         QStringLiteral("Schlüsseldatei nicht gefunden: ") + missing_key},
    };
    for (const Case& c : cases) {
      auto f = valid_fields(dir.path().string());
      f.max_delete = c.max_delete;
      f.parallel_connections = c.connections;
      if (!c.key_file.isEmpty()) {
        f.security = QStringLiteral("sftp");
        f.ssh_key_file = c.key_file;
      }
      const auto built = gui::build_profile(f, std::nullopt);
      QVERIFY2(std::holds_alternative<gui::Refusal>(built), qPrintable(c.text));
      QCOMPARE(std::get<gui::Refusal>(built).title, c.title);
      QCOMPARE(std::get<gui::Refusal>(built).text, c.text);
    }
  }

  // Asked from a worker, answered on the window's thread; a cancelled
  // dialog fails the login with a message.
  void login_question_from_a_worker() {
    ScriptedPrompter prompter;
    prompter.texts = {QStringLiteral("123456")};
    QWidget window;
    const LoginPrompt ask = gui::window_login_prompt(&window, prompter);
    const LoginQuestion question{"127.0.0.1:2222", "Zweiter Faktor", "Verification code: ", false};
    std::string answer;
    std::string refusal;
    std::atomic<bool> done = false;
    std::thread worker([&] {
      answer = ask(question);
      try {
        (void)ask(question);
      } catch (const Error& e) {
        refusal = e.what();
      }
      done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
    worker.join();
    QCOMPARE(answer, std::string("123456"));
    QCOMPARE(refusal, std::string("SSH-Anmeldung abgebrochen: Die Frage des Servers „Verification "
                                  "code: “ wurde nicht beantwortet"));
    QCOMPARE(prompter.shown.size(), 2);
    QCOMPARE(prompter.shown.at(0),
             QStringLiteral("text|SSH-Anmeldung|Der Server 127.0.0.1:2222 fragt bei der "
                            "Anmeldung:\nZweiter Faktor\nVerification code: ||password"));
  }
};

#include "dialog_test.moc"

QObject* make_dialog_test() {
  return new DialogTest;
}
