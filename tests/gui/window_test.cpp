// The main window's logic with the offscreen platform: texts and their
// order, sorting and selection, the detail pane, the profile actions, the
// busy rule, the events and the monitor's states, and closing mid-run.

#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

#include "core/base/errors.h"
#include "gui/gui_fixture.h"
#include "gui/tooltip.h"
#include "platform/credential_texts.h"
#include "support/process.h"

using namespace tavrin;
using namespace tavrin::test;

namespace {

QStringList list_lines(const gui::TavrinApp& w) {
  QStringList out;
  for (int i = 0; i < w.profile_list()->count(); ++i) {
    out << w.profile_list()->item(i)->text();
  }
  return out;
}

QStringList log_texts(const gui::TavrinApp& w) {
  QStringList out;
  for (const QString& line : w.activity_log().split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    out << line.section(QStringLiteral(" | "), 1);  // without the time
  }
  return out;
}

// Holds every upload of the fake server until released (or 5 s passed).
struct Gate {
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(true);
  std::function<std::string(const std::string&)> fail() const {
    return [closed = closed](const std::string& call) {
      if (call.rfind("upload", 0) == 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (*closed && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      return std::string();
    };
  }
  void open() const { *closed = false; }
};

// Holds every upload until `token` is requested, then ends it as a real
// transport does.
std::function<std::string(const std::string&)> held_until(const CancelToken& token) {
  return [&token](const std::string& call) -> std::string {
    if (call.rfind("upload", 0) == 0) {
      while (!token.requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      throw Interrupted();
    }
    return {};
  };
}

// What a transport reports of a self-signed certificate for the hoster's
// own name.
CertificateDetails refused_certificate(const std::string& fingerprint, const std::string& stored) {
  CertificateDetails c;
  c.profile_id = "x";
  c.host = "h";
  c.port = 21;
  c.subject = c.issuer = "CN=hoster.example";
  c.names = {"hoster.example"};
  c.not_before = "2027-01-01T00:00:00Z";
  c.not_after = "2028-01-01T00:00:00Z";
  c.fingerprint = fingerprint;
  c.stored_fingerprint = stored;
  c.reason = "Das System vertraut dem Aussteller nicht; das Zertifikat gilt nicht für h";
  return c;
}

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT

 private slots:
  void texts_menus_and_buttons_in_order() {
    GuiFixture f;
    auto w = f.window();
    QCOMPARE(w->windowTitle(), QStringLiteral("Tavrin 0.2.5"));
    QCOMPARE(w->size(), QSize(1120, 760));
    QCOMPARE(w->minimumSize(), QSize(760, 520));

    QStringList menus;
    for (QAction* menu : w->menuBar()->actions()) {
      QString entry = menu->text() + QStringLiteral(":");
      for (QAction* a : menu->menu()->actions()) {
        entry += a->isSeparator() ? QStringLiteral(" ---") : QStringLiteral(" ") + a->text();
        QVERIFY(a->shortcut().isEmpty());
      }
      menus << entry;
    }
    QCOMPARE(menus,
             QStringList({
                 QStringLiteral("Datei: Neues Profil Fling-Aufträge einlesen --- Beenden"),
                 QStringLiteral("Aktionen: Zugangsdaten speichern SFTP-Host-Key prüfen Baseline "
                                "setzen Änderungen hochladen Server prüfen Vorschau vor dem "
                                "Hochladen --- Hintergrundmonitor starten/stoppen Beim Anmelden "
                                "mit Hintergrundmonitor starten"),
                 QStringLiteral("Hilfe: Lokale Anleitung im Browser --- Hilfe Info"),
             }));

    const std::pair<const char*, QString> buttons[] = {
        {"Fling einlesen",
         QStringLiteral("Vorhandene Fling-Aufträge ohne Kennwörter importieren.")},
        {"Neues Profil", QStringLiteral("Ein neues FTP-, FTPS- oder SFTP-Profil anlegen.")},
        {"Profil bearbeiten", QStringLiteral("Das ausgewählte Profil bearbeiten.")},
        {"Zugangsdaten", QString::fromUtf8(platform::CREDENTIAL_STORE_TEXTS.window_button_tip)},
        {"SFTP-Host-Key", QStringLiteral("SSH-Fingerprint extern vergleichen, live prüfen und im "
                                         "SFTP-Profil speichern.")},
        {"Baseline", QStringLiteral("Aktuellen Stand merken, ohne Dateien hochzuladen.")},
        {"Änderungen hochladen",
         QStringLiteral("Nur seit der Baseline geänderte Dateien hochladen.")},
        {"Aktiv/Inaktiv",
         QStringLiteral("Legt fest, ob der Hintergrundmonitor dieses Profil prüft.")},
        {"Entfernen", QStringLiteral("Entfernt nur dieses Profil; lokale und entfernte Dateien "
                                     "bleiben unverändert.")},
        {"Hintergrundmonitor starten", QStringLiteral("Prüft nur aktivierte Profile regelmäßig. "
                                                      "Fling wird nicht beendet oder verändert.")},
        {"Protokollordner öffnen", QStringLiteral("Projektlokalen Ordner mit Lauf- und "
                                                  "Übertragungsprotokollen öffnen.")},
    };
    int previous_x = -1;
    for (std::size_t i = 0; i < std::size(buttons); ++i) {
      QPushButton* b = w->button(QString::fromUtf8(buttons[i].first));
      QVERIFY2(b != nullptr, buttons[i].first);
      QVERIFY(gui::tooltip_of(b) != nullptr);
      QCOMPARE(gui::tooltip_of(b)->text(), buttons[i].second);
      if (i < 7) {  // the row of seven, left to right
        w->show();
        QVERIFY(b->mapTo(w.get(), QPoint(0, 0)).x() > previous_x);
        previous_x = b->mapTo(w.get(), QPoint(0, 0)).x();
      }
    }
    QStringList groups;
    for (auto* g : w->findChildren<QGroupBox*>()) {
      groups << g->title();
    }
    groups.sort();
    QCOMPARE(groups,
             QStringList({QStringLiteral("Ausgewähltes Profil"), QStringLiteral("Sitzungsstatus"),
                          QStringLiteral("Upload-Profile")}));
    QCOMPARE(w->status_text(), QStringLiteral("Bereit"));
    for (const char* key : {"name", "state", "local", "server", "remote", "security", "host_key",
                            "credentials", "source"}) {
      QCOMPARE(w->detail(key), QStringLiteral("-"));
    }
    // A narrow window scrolls sideways instead of squeezing the content.
    w->resize(760, 520);
    QTest::qWait(50);
    QVERIFY(w->scroll_area()->widget()->width() >= 760);
  }

  void sorts_by_folded_name_and_keeps_selection_by_id() {
    GuiFixture f;
    f.write_profiles({f.profile("b", "beta", true), f.profile("a", "Alpha"),
                      f.profile("s1", "STRASSE"), f.profile("g", "gamma"),
                      f.profile("s2", "Straße")});
    auto w = f.window();
    QCOMPARE(list_lines(*w), QStringList({
                                 QStringLiteral("[inaktiv] Alpha"),
                                 QStringLiteral("[aktiv] beta"),
                                 QStringLiteral("[inaktiv] gamma"),
                                 QStringLiteral("[inaktiv] STRASSE"),
                                 QStringLiteral("[inaktiv] Straße"),
                             }));
    QCOMPARE(w->selected_profile()->id, std::string("a"));  // first line at start
    w->select_profile("g");
    QCOMPARE(w->detail("name"), QStringLiteral("gamma"));

    // A new profile joins the list; the selection stays where it was.
    Profile made = f.profile("n", "Neu");
    f.prompter.dialog = [&](QWidget*, const std::optional<Profile>& p) -> std::optional<Profile> {
      return p ? std::nullopt : std::optional<Profile>(made);
    };
    w->new_profile();
    QCOMPARE(w->profile_list()->count(), 6);
    QCOMPARE(w->selected_profile()->id, std::string("g"));
    QCOMPARE(f.read_profiles().back().id, std::string("n"));

    // Removing the selected one moves the selection to the first line.
    f.prompter.answers = {true};
    w->delete_profile();
    QCOMPARE(f.prompter.starting(QStringLiteral("question|Profil entfernen")).size(), 1);
    QVERIFY(f.prompter.shown.last().contains(
        QString::fromUtf8(platform::CREDENTIAL_STORE_TEXTS.window_not_deleted)));
    QCOMPARE(w->profile_list()->count(), 5);
    QCOMPARE(w->selected_profile()->id, std::string("a"));
  }

  void detail_pane_rows() {
    GuiFixture f;
    Profile p = f.profile("x", "Web");
    p.security = "ftps_implicit";
    p.port = 990;
    p.remote_root = "/htdocs";
    p.enabled = true;
    Profile odd = f.profile("y", "Zeta");
    odd.security = "gopher";  // not valid, but shown verbatim when it is in the file
    f.write_profiles({p});
    f.backend->write("Tavrin/FTP/profile-x", "user", "pw");
    auto w = f.window();
    QCOMPARE(w->detail("name"), QStringLiteral("Web"));
    QCOMPARE(w->detail("state"), QStringLiteral("aktiv"));
    QCOMPARE(w->detail("local"), QString::fromStdString(p.local_root));
    QCOMPARE(w->detail("server"), QStringLiteral("127.0.0.1:990"));
    QCOMPARE(w->detail("remote"), QStringLiteral("/htdocs"));
    QCOMPARE(w->detail("security"), QStringLiteral("FTPS (implizit)"));
    // The trust row follows the mode: the pin for FTPS, the host key for
    // SFTP, nothing for plain FTP.
    QCOMPARE(w->detail_label("host_key"), QStringLiteral("TLS-Zertifikat:"));
    QCOMPARE(w->detail("host_key"), QStringLiteral("vom System geprüft"));
    QVERIFY(wait_for([&] {
      return w->detail("credentials") ==
             QString::fromUtf8(platform::CREDENTIAL_STORE_TEXTS.window_stored);
    }));
    QCOMPARE(w->detail("source"), QStringLiteral("im Fenster oder auf der Kommandozeile angelegt"));
    QCOMPARE(gui::security_description("gopher"), QStringLiteral("gopher"));
    QCOMPARE(gui::security_description("ftp"), QStringLiteral("FTP (unverschlüsselt)"));
    QCOMPARE(gui::security_description("ftps_explicit"), QStringLiteral("FTPS (explizit)"));
    QCOMPARE(gui::security_description("sftp"), QStringLiteral("SFTP"));
    // A store that fails is no missing credential: it says so.
    f.backend->fail_with("Schlüsselbund nicht erreichbar: Failed to execute child process");
    w->select_profile("x");
    w->toggle_enabled();
    QVERIFY(wait_for([&] {
      return w->detail("credentials") == QStringLiteral("Schlüsselbund nicht erreichbar");
    }));
    QCOMPARE(w->detail("state"), QStringLiteral("inaktiv"));
    QVERIFY(log_texts(*w).contains(QStringLiteral("Web: Monitor deaktiviert.")));
    // Once the store answers again, the row says so without a new selection.
    f.backend->fail_with("");
    QVERIFY(wait_for([&] {
      return w->detail("credentials") ==
             QString::fromUtf8(platform::CREDENTIAL_STORE_TEXTS.window_stored);
    }));
    {
      std::vector<Profile> modes = f.read_profiles();
      Profile sftp = f.profile("s", "Sftp");
      sftp.security = "sftp";
      sftp.port = 22;
      Profile plain = f.profile("p", "Plain");
      modes.push_back(sftp);
      modes.push_back(plain);
      f.write_profiles(modes);
      w->reload_profile_file();
      w->select_profile("s");
      QCOMPARE(w->detail_label("host_key"), QStringLiteral("SSH-Host-Key:"));
      QCOMPARE(w->detail("host_key"), QStringLiteral("nicht bestätigt"));
      w->select_profile("p");
      const auto hidden = [&](const QString& text) {
        for (auto* l : w->findChildren<QLabel*>()) {
          if (l->text() == text && l->isVisibleTo(w.get())) {
            return false;
          }
        }
        return true;
      };
      QVERIFY(hidden(QStringLiteral("SSH-Host-Key:")));
      QVERIFY(hidden(QStringLiteral("TLS-Zertifikat:")));
      // Names, never ids or codes, in the list and the pane.
      for (int i = 0; i < w->profile_list()->count(); ++i) {
        QVERIFY(!w->profile_list()->item(i)->text().contains(QLatin1Char('(')));
      }
      for (const char* key : {"name", "state", "security", "source"}) {
        QVERIFY(!w->detail(key).contains(QStringLiteral("ftp")));
        QVERIFY(!w->detail(key).contains(QStringLiteral("manual")));
      }
    }
  }

  void imports_fling_accounts_only_into_an_empty_list() {
    GuiFixture f;
    Profile imported = f.profile("fling-host-0123456789ab", "Shop");
    imported.source = "fling-registry";
    f.fling = {imported};
    {
      auto w = f.window();
      QCOMPARE(w->profile_list()->count(), 1);
      QVERIFY(
          log_texts(*w).contains(QStringLiteral("1 Fling-Aufträge wurden inaktiv eingelesen.")));
      QVERIFY(f.prompter.shown.isEmpty());
    }
    Profile more = f.profile("fling-host-ba9876543210", "Blog");
    more.source = "fling-registry";
    f.fling.push_back(more);
    auto w = f.window();  // the file is not empty now
    QCOMPARE(w->profile_list()->count(), 1);
    w->import_fling();
    QCOMPARE(w->profile_list()->count(), 2);
    QCOMPARE(f.prompter.shown.last(),
             QStringLiteral("info|Fling-Import|Fling-Import abgeschlossen: 1 neu, 1 aktualisiert. "
                            "Neue Profile bleiben bis zur bewussten Aktivierung inaktiv."));
  }

  void actions_without_a_profile_only_warn() {
    GuiFixture f;
    auto w = f.window();
    w->edit_profile();
    w->delete_profile();
    w->toggle_enabled();
    w->set_credentials();
    w->trust_host_key();
    w->baseline_selected();
    w->upload_selected();
    QCOMPARE(f.prompter.shown.size(), 7);
    for (const QString& s : f.prompter.shown) {
      QCOMPARE(s, QStringLiteral("warning|Kein Profil|Bitte zuerst ein FTP-Profil auswählen."));
    }
  }

  void set_credentials_trims_the_user_and_keeps_other_changes() {
    GuiFixture f;
    f.write_profiles({f.profile("x", "Web")});
    auto w = f.window();
    // Meanwhile the command line pins a host key on the profile.
    auto changed = f.read_profiles();
    changed[0].host_key_fingerprint = "SHA256:" + std::string(43, 'A');
    f.write_profiles(changed);

    f.prompter.texts = {QStringLiteral("  neu  "), QStringLiteral("")};  // empty password is OK
    w->set_credentials();
    QVERIFY(wait_for([&] {
      return log_texts(*w).contains(QStringLiteral("Zugangsdaten für 'Web' sicher gespeichert."));
    }));
    const auto prompts = f.prompter.starting(QStringLiteral("text|"));
    QCOMPARE(prompts.size(), 2);
    QCOMPARE(prompts[0], QStringLiteral("text|Zugangsdaten für 'Web'|Benutzername:|user|plain"));
    QVERIFY(prompts[1].startsWith(QStringLiteral("text|Zugangsdaten für 'Web'|Kennwort:\n\n")));
    QVERIFY(prompts[1].endsWith(QStringLiteral("|password")));
    QCOMPARE(f.backend->entries().at("Tavrin/FTP/profile-x").username, std::string("neu"));
    const auto saved = f.read_profiles();
    QCOMPARE(saved[0].username, std::string("neu"));
    QCOMPARE(saved[0].host_key_fingerprint, changed[0].host_key_fingerprint);  // kept
    QVERIFY(log_texts(*w).contains(QStringLiteral("Zugangsdaten für 'Web' sicher gespeichert.")));

    // A cancelled password stores nothing and keeps the user name.
    f.prompter.texts = {QStringLiteral("anders")};
    w->set_credentials();
    QCOMPARE(f.backend->writes(), 1);
    QCOMPARE(f.read_profiles()[0].username, std::string("neu"));

    // A failing store changes nothing and reports through the error box.
    f.backend->fail_with("Schlüsselbund gesperrt");
    f.prompter.texts = {QStringLiteral("dritter"), QStringLiteral("pw")};
    w->set_credentials();
    QVERIFY(wait_for([&] { return f.prompter.shown.last().startsWith(QStringLiteral("error|")); }));
    QCOMPARE(f.prompter.shown.last(),
             QStringLiteral("error|Zugangsdaten konnten nicht gespeichert werden|Schlüsselbund "
                            "gesperrt"));
    QCOMPARE(f.read_profiles()[0].username, std::string("neu"));

    // An unreachable store: a German box, the system's detail only in the log.
    const LogCapture log(w->shared().logger);
    f.backend->fail_with(
        "Schlüsselbund nicht erreichbar: Failed to execute child process “dbus-launch”");
    f.prompter.texts = {QStringLiteral("vierter"), QStringLiteral("pw")};
    const qsizetype shown = f.prompter.shown.size();
    w->set_credentials();
    QVERIFY(wait_for([&] { return f.prompter.shown.size() == shown + 3; }));
    QCOMPARE(f.prompter.shown.last(),
             QStringLiteral("error|Zugangsdaten konnten nicht gespeichert werden|Schlüsselbund "
                            "nicht erreichbar. Läuft der Schlüsselbund-Dienst der Sitzung? "
                            "Einzelheiten stehen im Anwendungsprotokoll."));
    QVERIFY(log.text().find("dbus-launch") != std::string::npos);
  }

  // A profile that logs in with an encrypted key file: no password entry
  // for an empty password, the passphrase asked without echo and stored in
  // its own entry, and a credentials row that says how the login goes.
  void a_key_profile_stores_only_its_passphrase() {
    GuiFixture f;
    const std::string key = (f.dir / "id_ed25519").string();
    run_checked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "geheim", "-f", key});
    Profile by_key = f.profile("x", "Web");
    by_key.security = "sftp";
    by_key.ssh_key_file = key;
    Profile by_agent = f.profile("y", "Blog");
    by_agent.security = "sftp";
    by_agent.ssh_agent = true;
    f.write_profiles({by_key, by_agent});
    auto w = f.window();
    w->select_profile("y");
    QVERIFY(wait_for([&] {
      return w->detail("credentials") == QStringLiteral("Anmeldung über den SSH-Agenten");
    }));
    w->select_profile("x");
    QVERIFY(wait_for([&] {
      return w->detail("credentials") ==
             QStringLiteral(
                 "Anmeldung mit Schlüsseldatei; Passphrase fehlt - bitte einmal "
                 "'Zugangsdaten' verwenden");
    }));

    f.prompter.texts = {QStringLiteral("user"), QStringLiteral(""), QStringLiteral("geheim")};
    w->set_credentials();
    QVERIFY(wait_for([&] {
      return w->detail("credentials") ==
             QStringLiteral("Anmeldung mit Schlüsseldatei; Passphrase gespeichert");
    }));
    const auto prompts = f.prompter.starting(QStringLiteral("text|"));
    QCOMPARE(prompts.size(), 3);
    QVERIFY(prompts[1].startsWith(QStringLiteral(
        "text|Zugangsdaten für 'Web'|Kennwort (leer: nur mit Schlüssel anmelden):")));
    QCOMPARE(
        prompts[2],
        QStringLiteral("text|Zugangsdaten für 'Web'|Passphrase der Schlüsseldatei %1:||password")
            .arg(QString::fromStdString(key)));
    const auto entries = f.backend->entries();
    QCOMPARE(entries.size(), 1U);
    QCOMPARE(entries.at("Tavrin/SSH-Key/profile-x").password, std::string("geheim"));
    QVERIFY(!log_texts(*w).join(QLatin1Char('\n')).contains(QStringLiteral("geheim")));

    // A cancelled passphrase stores nothing at all.
    f.prompter.texts = {QStringLiteral("user"), QStringLiteral("pw")};
    w->set_credentials();
    QCOMPARE(f.backend->writes(), 1);
  }

  void a_keyring_that_does_not_answer_leaves_the_window_responsive() {
    GuiFixture f;
    f.write_profiles({f.profile("x", "Web"), f.profile("y", "Blog")});
    f.backend->write("Tavrin/FTP/profile-x", "user", "pw");
    f.backend->hold(true);
    const auto started = std::chrono::steady_clock::now();
    auto w = f.window();
    w->show();
    w->select_profile("x");
    w->select_profile("y");
    w->select_profile("x");
    w->show_help();
    QVERIFY(std::chrono::steady_clock::now() - started < std::chrono::milliseconds(1000));
    QCOMPARE(w->detail("credentials"), QStringLiteral("werden geprüft ..."));
    QVERIFY(wait_for([&] {
      return w->detail("credentials") == QStringLiteral("Schlüsselbund antwortet nicht");
    }));
    f.backend->hold(false);
    QVERIFY(wait_for([&] {
      return w->detail("credentials") ==
             QString::fromUtf8(platform::CREDENTIAL_STORE_TEXTS.window_stored);
    }));
  }

  void edit_of_a_profile_changed_elsewhere_keeps_the_input() {
    GuiFixture f;
    f.write_profiles({f.profile("x", "Web"), f.profile("y", "Blog")});
    auto w = f.window();
    w->select_profile("x");
    // Each dialog types another remote folder, until told to cancel.
    std::vector<Profile> opened;
    std::deque<std::string> typed = {"/neu"};
    f.prompter.dialog = [&](QWidget*, const std::optional<Profile>& p) -> std::optional<Profile> {
      opened.push_back(*p);
      if (typed.empty()) {
        return std::nullopt;
      }
      Profile e = *p;
      e.remote_root = typed.front();
      typed.pop_front();
      return e;
    };
    // The command line pins a key on "x" and changes "y" while the dialog is open.
    auto changed = f.read_profiles();
    changed[0].host_key_fingerprint = "SHA256:" + std::string(43, 'B');
    changed[1].remote_root = "/blog";
    f.write_profiles(changed);
    typed.push_back("/neu");       // the second dialog: saved as it comes
    f.prompter.answers = {false};  // keep the input
    w->edit_profile();
    QCOMPARE(f.prompter
                 .starting(QStringLiteral("question|Profil wurde geändert|Das Profil 'Web' wurde "
                                          "inzwischen außerhalb dieses Fensters geändert"))
                 .size(),
             1);
    QCOMPARE(opened.size(), std::size_t(2));
    // The input laid over the new state: the typed folder and the new key.
    QCOMPARE(opened[1].remote_root, std::string("/neu"));
    QCOMPARE(opened[1].host_key_fingerprint, changed[0].host_key_fingerprint);
    auto saved = f.read_profiles();
    QCOMPARE(saved[0].remote_root, std::string("/neu"));
    QCOMPARE(saved[0].host_key_fingerprint, changed[0].host_key_fingerprint);
    QCOMPARE(saved[1].remote_root, std::string("/blog"));
    QCOMPARE(w->profiles(), saved);

    // "Ja" loads the new state into the dialog; cancelling it saves nothing.
    auto again = f.read_profiles();
    again[0].passive = false;
    f.write_profiles(again);
    opened.clear();
    typed = {"/anders"};
    f.prompter.answers = {true};
    w->select_profile("x");
    w->edit_profile();
    QCOMPARE(opened.size(), std::size_t(2));
    QCOMPARE(opened[1], again[0]);
    QCOMPARE(f.read_profiles(), again);

    // A save the file refuses (an id twice) shows an error and keeps the window usable.
    f.prompter.dialog = [&](QWidget*, const std::optional<Profile>&) -> std::optional<Profile> {
      Profile twin = f.profile("y", "Doppelt");
      return twin;
    };
    w->new_profile();
    QVERIFY(f.prompter.shown.last().startsWith(
        QStringLiteral("error|Profil konnte nicht gespeichert werden|")));
    QCOMPARE(f.read_profiles().size(), std::size_t(2));
  }

  void trust_host_key_on_ftp_only_informs() {
    GuiFixture f;
    f.write_profiles({f.profile("x", "Web")});
    auto w = f.window();
    w->trust_host_key();
    QCOMPARE(
        f.prompter.shown,
        QStringList({QStringLiteral("info|SFTP-Host-Key|Das Profil 'Web' verwendet nicht SFTP.")}));
    QVERIFY(!w->busy());
  }

  void busy_rule_and_baseline_question() {
    GuiFixture f;
    Profile p = f.profile("x", "Web");
    f.write_profiles({p});
    f.backend->write("Tavrin/FTP/profile-x", "user", "pw");
    write_text(std::filesystem::path(p.local_root) / "a.txt", "a");
    auto w = f.window();

    f.prompter.answers = {false};
    w->baseline_selected();
    QCOMPARE(f.prompter.shown.last(),
             QStringLiteral("question|Baseline setzen|Den aktuellen Stand von 'Web' als bereits "
                            "vorhanden merken?\n\nDabei wird nichts hochgeladen. Künftig werden "
                            "nur neuere Änderungen erkannt."));
    QVERIFY(!w->busy());

    f.prompter.answers = {true};
    w->baseline_selected();
    QVERIFY(w->busy());
    QCOMPARE(w->status_text(), QStringLiteral("Baseline für Web läuft ..."));
    QVERIFY(wait_for([&] { return !w->busy(); }));
    QCOMPARE(w->status_text(), QStringLiteral("Bereit"));
    QVERIFY(log_texts(*w).contains(QStringLiteral(
        "Baseline für Web: Scan=1, Upload=0, Fehler=0, Baseline=1, noch in Bearbeitung=0")));

    Gate gate;
    f.server->fail = gate.fail();
    write_text(std::filesystem::path(p.local_root) / "b.txt", "b");
    w->upload_selected();
    QVERIFY(w->busy());
    // Progress reaches the status text while the run works.
    QVERIFY(wait_for([&] {
      return w->status_text().contains(QStringLiteral("Upload 0/1 Dateien, 0 B von 1 B (0 %)"));
    }));
    QVERIFY(w->status_text().startsWith(QStringLiteral("Änderungen für Web läuft ...")));
    w->upload_selected();
    f.prompter.answers = {true};
    w->baseline_selected();
    QCOMPARE(f.prompter
                 .starting(QStringLiteral("info|Bitte warten|Es läuft bereits eine "
                                          "FTP-Aktion."))
                 .size(),
             2);
    gate.open();
    QVERIFY(wait_for([&] { return !w->busy(); }));
    QVERIFY(log_texts(*w).contains(QStringLiteral(
        "Änderungen für Web: Scan=2, Upload=1, Fehler=0, Baseline=0, noch in Bearbeitung=0")));
    QVERIFY(log_texts(*w).contains(QStringLiteral("Hochgeladen: b.txt")));
  }

  void the_first_upload_puts_online_what_the_server_lacks() {
    GuiFixture f;
    Profile p = f.profile("x", "Web");
    f.write_profiles({p});
    const std::filesystem::path root = p.local_root;
    write_text(root / "a.txt", "a");
    write_text(root / "b.txt", "b");
    auto w = f.window();
    // Without a password the first run fails like any other, recording nothing.
    w->upload_selected();
    QVERIFY(wait_for([&] { return !w->busy(); }));
    QCOMPARE(f.prompter.shown.last(),
             QStringLiteral("error|Änderungen für Web|Zugangsdaten fehlen für Profil x: im "
                            "Fenster mit „Zugangsdaten“ oder mit 'tavrin set-credentials "
                            "--profile x' speichern, oder TAVRIN_PASSWORD_PROFILE_X setzen"));
    QVERIFY(!w->shared().engine.states().load("x"));

    f.backend->write("Tavrin/FTP/profile-x", "user", "pw");
    f.server->files = {{"a.txt", "a"}};
    w->upload_selected();
    QVERIFY(wait_for([&] { return !w->busy(); }));
    QCOMPARE(w->status_text(), QStringLiteral("Bereit"));
    const QStringList lines = log_texts(*w);
    QVERIFY(lines.contains(QStringLiteral(
        "Änderungen für Web: Scan=2, Upload=1, Fehler=0, Baseline=1, noch in Bearbeitung=0")));
    QVERIFY(
        lines.contains(QStringLiteral("Erster Lauf: 1 Dateien auf dem Server gefunden, 1 "
                                      "hochgeladen, 1 unverändert übernommen.")));
    QCOMPARE(f.server->files.at("b.txt"), std::string("b"));
    QCOMPARE(w->shared().engine.states().load("x")->size(), std::size_t{2});
  }

  void events_reach_log_status_and_boxes() {
    GuiFixture f;
    auto w = f.window();
    const LogCapture log(w->shared().logger);
    auto post = [&](gui::Event e) { w->shared().events.post(std::move(e)); };
    gui::Event result;
    result.kind = gui::EventKind::result;
    result.label = "Änderungen für Web";
    result.result.scanned = 4;
    result.result.uploaded = 1;
    result.result.failed = 2;
    result.result.messages = {"Fehler a", "Fehler b"};
    post(result);
    gui::Event line;
    line.kind = gui::EventKind::monitor;
    line.label = "Monitor Web: Upload=1, Fehler=0, Baseline=0";
    post(line);
    QVERIFY(wait_for([&] { return log_texts(*w).size() >= 4; }));
    QCOMPARE(log_texts(*w),
             QStringList({QStringLiteral("Änderungen für Web: Scan=4, Upload=1, Fehler=2, "
                                         "Baseline=0, noch in Bearbeitung=0"),
                          QStringLiteral("Fehler a"), QStringLiteral("Fehler b"),
                          QStringLiteral("Monitor Web: Upload=1, Fehler=0, Baseline=0")}));
    QCOMPARE(w->status_text(), QStringLiteral("Mit Fehlern beendet"));

    gui::Event error;
    error.kind = gui::EventKind::error;
    error.label = "Baseline für Web";
    error.error = std::make_exception_ptr(ValueError("kaputt"));
    post(error);
    QVERIFY(wait_for([&] { return !f.prompter.shown.isEmpty(); }));
    QCOMPARE(f.prompter.shown.last(), QStringLiteral("error|Baseline für Web|kaputt"));
    QCOMPARE(w->status_text(), QStringLiteral("Fehler"));
    QVERIFY(log_texts(*w).contains(QStringLiteral("FEHLER | Baseline für Web: kaputt")));

    error.error = std::make_exception_ptr(HostKeyMismatchError("Host-Key passt nicht",
                                                               "SHA256:" + std::string(43, 'A'),
                                                               "SHA256:" + std::string(43, 'B')));
    post(error);
    QVERIFY(wait_for([&] { return f.prompter.shown.size() == 2; }));
    QVERIFY(f.prompter.shown.last().startsWith(
        QStringLiteral("error|SFTP-Sicherheitswarnung: Host-Key geändert|Baseline für Web\n\nDer "
                       "SFTP-Server")));
    // Written to the application log as well.
    QVERIFY(log.text().find("Baseline für Web: Host-Key passt nicht") != std::string::npos);
  }

  void mass_deletions_ask_in_an_action_and_wait_in_the_monitor() {
    GuiFixture f;
    Profile p = f.profile("x", "Web", true);
    p.delete_remote = true;
    p.max_delete = 1;
    f.write_profiles({p});
    f.backend->write("Tavrin/FTP/profile-x", "user", "pw");
    const std::filesystem::path root = p.local_root;
    write_text(root / "bleibt.html", "b");
    f.with_tray = true;
    auto w = f.window();
    w->shared().engine.baseline(p);
    f.server->files = {{"bleibt.html", "b"}, {"alt-1.html", "1"}, {"alt-2.html", "2"}};

    // The monitor asks nobody and only says why it deleted nothing.
    w->shared().monitor_pause = std::chrono::milliseconds(50);
    w->toggle_monitor();
    QVERIFY(wait_for([&] {
      return log_texts(*w).contains(
          QStringLiteral("Monitor Web: Löschschutz: 2 Serverdateien wären zu löschen, erlaubt "
                         "sind höchstens 1 (max_delete); es wurde nichts gelöscht."));
    }));
    // The desktop hears of it too: nobody may be looking at the window.
    QVERIFY(wait_for([&] {
      return f.tray->notes.contains(
          QStringLiteral("Tavrin: Hintergrundmonitor|Monitor Web: Löschschutz: 2 Serverdateien "
                         "wären zu löschen, erlaubt sind höchstens 1 (max_delete); es wurde "
                         "nichts gelöscht."));
    }));
    QCOMPARE(w->tray()->state(), gui::MonitorState::failed);
    w->toggle_monitor();
    QVERIFY(wait_for([&] { return !w->monitor_running(); }));
    QVERIFY(f.prompter.starting(QStringLiteral("question|")).isEmpty());
    QCOMPARE(f.server->files.size(), std::size_t{3});

    // An action asks, with the names; "Nein" keeps the files.
    f.prompter.answers = {false};
    w->upload_selected();
    QVERIFY(wait_for([&] { return !w->busy(); }));
    const QStringList asked = f.prompter.starting(QStringLiteral("question|"));
    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked[0], QStringLiteral("question|Dateien auf dem Server löschen?|Änderungen für Web "
                                      "würden 2 Dateien auf dem Server löschen, mehr als die "
                                      "erlaubten 1:\n    alt-1.html\n    alt-2.html\n\nFehlen "
                                      "diese Dateien lokal mit Absicht? Bei \"Nein\" wird nichts "
                                      "gelöscht; die Uploads laufen weiter."));
    QCOMPARE(f.server->files.size(), std::size_t{3});
    // A "no" is no fault: the run ends ready, and one line says what stays.
    QCOMPARE(w->status_text(), QStringLiteral("Bereit"));
    const QStringList lines = log_texts(*w);
    QVERIFY(
        lines.contains(QStringLiteral("Löschen abgelehnt: 2 Serverdateien wurden nicht "
                                      "gelöscht.")));
    for (const QString& line : lines) {
      QVERIFY2(!line.startsWith(QStringLiteral("Löschschutz")), qPrintable(line));
    }
    QVERIFY(lines
                .filter(QStringLiteral("Fehler=0, Baseline=0, noch in Bearbeitung=0, "
                                       "Löschungen zurückgehalten=2"))
                .size() == 1);

    f.prompter.answers = {true};
    w->upload_selected();
    QVERIFY(wait_for([&] { return !w->busy(); }));
    QCOMPARE(f.server->files.size(), std::size_t{1});
    QCOMPARE(w->status_text(), QStringLiteral("Bereit"));
  }

  void verify_shows_the_differences_and_repairs_on_request() {
    GuiFixture f;
    Profile p = f.profile("x", "Web");
    auto w = window_with_a_baseline(f, p);
    // Same size, other bytes: only the read-back tells.
    f.server->files = {{"a.txt", "a"}, {"b.txt", "XX"}, {"fremd.txt", "f"}};

    f.prompter.answers = {true};
    w->verify_selected();
    QVERIFY(w->busy());
    QVERIFY(wait_for([&] { return f.prompter.starting(QStringLiteral("verify|")).size() == 2; }));
    QVERIFY(wait_for([&] { return !w->busy(); }));
    const QStringList shown = f.prompter.starting(QStringLiteral("verify|"));
    QCOMPARE(shown[0],
             QStringLiteral("verify|Server prüfen: Web|Der Server weicht von der Baseline ab. 2 "
                            "Dateien geprüft, Inhalte verglichen.\n\nAuf dem Server anders (1):\n "
                            " b.txt\n\nNur auf dem Server (werden nicht gelöscht) (1):\n  "
                            "fremd.txt\n\n\"Reparieren\" lädt die fehlenden und abweichenden "
                            "Dateien erneut hoch; auf dem Server wird nichts gelöscht.|repair"));
    // After the repair only the stray is left, and nothing more to repair.
    QVERIFY(shown[1].contains(QStringLiteral("Erneut hochgeladen (1):\n  b.txt")));
    // What the repair put right is no longer listed as wrong.
    QVERIFY(!shown[1].contains(QStringLiteral("Auf dem Server anders")));
    QVERIFY(shown[1].endsWith(QStringLiteral("|-")));
    QCOMPARE(f.server->files.at("b.txt"), std::string("bb"));
    QCOMPARE(f.server->files.at("fremd.txt"), std::string("f"));
    QVERIFY(log_texts(*w).contains(
        QStringLiteral("Serverprüfung für Web: Geprüft=2, Fehlend=0, Abweichend=1, Nur auf dem "
                       "Server=1, Lokal neu=0, Lokal geändert=0, Erneut hochgeladen=0, Fehler=0")));
    QCOMPARE(w->status_text(), QStringLiteral("Abweichungen gefunden"));
  }

  void verify_names_local_edits_and_calls_nothing_in_step_while_they_wait() {
    GuiFixture f;
    Profile p = f.profile("x", "Web");
    auto w = window_with_a_baseline(f, p);
    f.server->files = {{"a.txt", "a"}, {"b.txt", "bb"}};
    write_text(std::filesystem::path(p.local_root) / "a.txt", "neuer Stand");

    const QString pending = QStringLiteral(
        " 2 Dateien geprüft, Inhalte verglichen.\n\nLokal geändert, noch nicht hochgeladen "
        "(1):\n  a.txt\n\n");
    const QString upload_note = QStringLiteral(
        "Lokale Änderungen lädt \"Änderungen hochladen\" hoch; \"Reparieren\" lädt nur fehlende "
        "und abweichende Dateien erneut hoch.");
    w->verify_selected();
    QVERIFY(wait_for([&] { return !f.prompter.starting(QStringLiteral("verify|")).isEmpty(); }));
    QVERIFY(wait_for([&] { return !w->busy(); }));
    QCOMPARE(f.prompter.starting(QStringLiteral("verify|")).last(),
             QStringLiteral("verify|Server prüfen: Web|Lokale Änderungen sind noch nicht "
                            "hochgeladen.") +
                 pending + upload_note + QStringLiteral("|-"));
    QCOMPARE(w->status_text(), QStringLiteral("Abweichungen gefunden"));
    QVERIFY(log_texts(*w).filter(QStringLiteral("Lokal neu=0, Lokal geändert=1,")).size() == 1);

    // Both at once: the verdict names both.
    f.server->files.erase("b.txt");
    f.prompter.answers = {false};
    w->verify_selected();
    QVERIFY(wait_for([&] { return f.prompter.starting(QStringLiteral("verify|")).size() == 2; }));
    QVERIFY(wait_for([&] { return !w->busy(); }));
    QVERIFY(f.prompter.starting(QStringLiteral("verify|"))
                .last()
                .startsWith(QStringLiteral("verify|Server prüfen: Web|Der Server weicht von der "
                                           "Baseline ab, und lokale Änderungen sind noch nicht "
                                           "hochgeladen. ")));
  }

  void a_selection_in_the_log_does_not_grow_with_new_lines() {
    GuiFixture f;
    auto w = f.window();
    w->log_line(QStringLiteral("erste Zeile"));
    auto* log = w->findChild<QPlainTextEdit*>();
    log->selectAll();
    const QString selected = log->textCursor().selectedText();
    w->log_line(QStringLiteral("neue Zeile"));
    QCOMPARE(log->textCursor().selectedText(), selected);
    QVERIFY(w->activity_log().contains(QStringLiteral("neue Zeile")));
  }

  void the_layout_stays_put_whatever_the_profile_shows() {
    GuiFixture f;
    Profile a = f.profile("a", "Kurz");
    Profile b = f.profile("b", "Lang");
    b.local_root =
        "/home/benutzer/Projekte/Kunden/Sehr-langer-Kundenname-GmbH/webseite/build/"
        "ausgabe/html/oeffentlich/mit/vielen/ebenen/darunter";
    b.security = "sftp";
    b.host_key_fingerprint = "SHA256:" + std::string(43, 'A');
    b.remote_root = "/var/www/vhosts/sehr-langer-kundenname.example/httpdocs/unterordner";
    f.write_profiles({a});
    f.backend->write("Tavrin/FTP/profile-b", "user", "pw");
    auto w = f.window();
    w->resize(1120, 760);
    w->show();
    const auto where = [&] {
      QStringList out;
      for (const char* label : {"Aktiv/Inaktiv", "Entfernen", "Hintergrundmonitor starten",
                                "Protokollordner öffnen", "Stoppen"}) {
        out << QString::number(w->button(QString::fromUtf8(label))->mapTo(w.get(), QPoint()).y());
      }
      out << QString::number(w->profile_list()->height())
          << QString::number(w->findChild<QPlainTextEdit*>()->height());
      return out.join(QLatin1Char(' '));
    };
    QVERIFY(
        wait_for([&] { return w->detail("credentials") != QStringLiteral("werden geprüft ..."); }));
    QTest::qWait(50);
    const QString first = where();
    f.write_profiles({a, b});  // a second profile with long, wrapping values
    w->log_line(QStringLiteral("neu geladen"));
    w->select_profile("a");
    w->toggle_enabled();  // saves, and the list reloads with "b"
    w->select_profile("b");
    QVERIFY(wait_for([&] {
      return w->detail("credentials") ==
             QString::fromUtf8(platform::CREDENTIAL_STORE_TEXTS.window_stored);
    }));
    QTest::qWait(50);
    QCOMPARE(where(), first);
    w->select_profile("a");
    QTest::qWait(50);
    QCOMPARE(where(), first);
  }

  void monitor_states() {
    GuiFixture f;
    Profile p = f.profile("x", "Web");
    f.write_profiles({p});
    auto w = f.window();
    w->toggle_monitor();
    QCOMPARE(f.prompter.shown.last(),
             QStringLiteral("info|Keine aktiven Profile|Bitte mindestens ein Profil mit "
                            "'Aktiv/Inaktiv' für den Monitor aktivieren."));
    QCOMPARE(w->monitor_button()->text(), QStringLiteral("Hintergrundmonitor starten"));

    w->toggle_enabled();
    write_text(std::filesystem::path(p.local_root) / "a.txt", "a");
    f.backend->write("Tavrin/FTP/profile-x", "user", "pw");
    w->toggle_monitor();
    QCOMPARE(w->monitor_button()->text(), QStringLiteral("Hintergrundmonitor stoppen"));
    QVERIFY(w->monitor_running());
    // The first run puts the file online; later passes without changes say nothing.
    QVERIFY(wait_for([&] {
      return log_texts(*w).contains(QStringLiteral(
          "Monitor Web: Erster Lauf: 0 Dateien auf dem Server gefunden, 1 hochgeladen, 0 "
          "unverändert übernommen."));
    }));
    QVERIFY(log_texts(*w).contains(QStringLiteral("Monitor Web: Upload=1, Fehler=0, Baseline=0")));
    QVERIFY(log_texts(*w).contains(QStringLiteral("Hintergrundmonitor gestartet (1 Profile).")));
    // Switching the flag does not reach the running monitor.
    w->toggle_enabled();
    QVERIFY(w->monitor_running());

    // A stop during the pause ends it at once.
    const auto asked = std::chrono::steady_clock::now();
    w->toggle_monitor();
    QCOMPARE(w->monitor_button()->text(), QStringLiteral("Hintergrundmonitor starten"));
    QVERIFY(wait_for(
        [&] { return log_texts(*w).contains(QStringLiteral("Hintergrundmonitor beendet.")); }));
    QVERIFY(std::chrono::steady_clock::now() - asked < std::chrono::seconds(2));
    QVERIFY(log_texts(*w).contains(QStringLiteral("Hintergrundmonitor wird beendet.")));
    QVERIFY(!w->monitor_running());
  }

  void monitor_leaves_a_changed_host_key_alone_until_one_is_confirmed() {
    monitor_leaves_a_refused_server_alone(
        {[](Profile& p) {
           p.security = "sftp";
           p.port = 22;
           p.host_key_fingerprint = "SHA256:" + std::string(43, 'A');
         },
         [] {
           throw HostKeyMismatchError("SSH-Host-Key stimmt nicht", "SHA256:" + std::string(43, 'A'),
                                      "SHA256:" + std::string(43, 'C'));
         },
         QStringLiteral("Monitor Web: Fehler: SSH-Host-Key stimmt nicht. Der Monitor lässt dieses "
                        "Profil aus, bis ein Host-Key bestätigt ist (SFTP-Host-Key)."),
         "host_key", [](Profile& p) { p.host_key_fingerprint = "SHA256:" + std::string(43, 'C'); },
         QStringLiteral("Monitor Web: neuer Host-Key bestätigt, das Profil wird wieder geprüft.")});
  }

  void a_refused_certificate_offers_to_trust_exactly_that_one() {
    GuiFixture f;
    Profile p = f.profile("x", "Web", true);
    p.security = "ftps_explicit";
    auto w = window_with_a_change(f, p);
    w->shared().engine.set_retry_wait([](std::chrono::seconds) {});
    const std::string shown = "SHA256:" + std::string(43, 'C');
    f.server->fail = [&shown](const std::string& call) -> std::string {
      if (call == "open") {
        throw CertificateRejectedError("TLS-Handshake mit h fehlgeschlagen",
                                       refused_certificate(shown, ""));
      }
      return {};
    };
    // A typed value that is not what the server showed pins nothing.
    f.prompter.answers = {true};
    f.prompter.texts = {QString::fromStdString("SHA256:" + std::string(43, 'D'))};
    w->select_profile("x");
    w->upload_selected();
    QVERIFY(wait_for([&] { return !f.prompter.starting(QStringLiteral("error|")).isEmpty(); }));
    const QStringList boxes = f.prompter.starting(QStringLiteral("certificate|"));
    QCOMPARE(boxes.size(), 1);
    QVERIFY(boxes[0].startsWith(
        QStringLiteral("certificate|FTPS-Sicherheitswarnung: Zertifikat abgelehnt|Profil: "
                       "Web\n\nDer FTPS-Server h:21 hat ein TLS-Zertifikat gezeigt")));
    QVERIFY(boxes[0].contains(QStringLiteral("Aussteller: CN=hoster.example")));
    QVERIFY(boxes[0].contains(QString::fromStdString("Fingerprint: " + shown)));
    QVERIFY(f.prompter.starting(QStringLiteral("error|"))[0].startsWith(
        QStringLiteral("error|TLS-Zertifikat konnte nicht bestätigt werden|TLS-Zertifikat "
                       "stimmt nicht mit dem bestätigten Fingerprint überein")));
    QVERIFY(
        f.prompter.starting(QStringLiteral("text|TLS-Zertifikat extern bestätigen|"))[0].contains(
            QString::fromStdString("Profil: Web\nServer: h:21\nLive empfangen: " + shown)));
    QCOMPARE(f.read_profiles()[0].tls_certificate_fingerprint, std::string());

    // Typed as the hoster wrote it down: the certificate is pinned.
    f.prompter.answers = {true};
    f.prompter.texts = {QString::fromStdString("  " + shown + "=")};
    w->upload_selected();
    QVERIFY(wait_for([&] { return !f.prompter.starting(QStringLiteral("info|")).isEmpty(); }));
    QCOMPARE(f.prompter.starting(QStringLiteral("info|"))[0],
             QString::fromStdString("info|TLS-Zertifikat bestätigt|Gespeichert: " + shown +
                                    "\nDas Profil 'Web' verwendet ab jetzt genau dieses "
                                    "Zertifikat."));
    QCOMPARE(f.read_profiles()[0].tls_certificate_fingerprint, shown);
    // The pin shows in the row of the mode's trust, not beside the mode.
    QCOMPARE(w->detail_label("host_key"), QStringLiteral("TLS-Zertifikat:"));
    QCOMPARE(w->detail("host_key"), QString::fromStdString("bestätigt: " + shown));
  }

  void monitor_leaves_a_refused_certificate_alone_until_one_is_confirmed() {
    monitor_leaves_a_refused_server_alone(
        {[](Profile& p) { p.security = "ftps_implicit"; },
         [] {
           throw CertificateRejectedError(
               "Zertifikat abgelehnt.", refused_certificate("SHA256:" + std::string(43, 'C'), ""));
         },
         QStringLiteral("Monitor Web: Fehler: Zertifikat abgelehnt. Der Monitor lässt dieses "
                        "Profil aus, bis das TLS-Zertifikat bestätigt ist (\"Änderungen "
                        "hochladen\" zeigt es zum Bestätigen)."),
         "host_key",
         [](Profile& p) { p.tls_certificate_fingerprint = "SHA256:" + std::string(43, 'C'); },
         QStringLiteral("Monitor Web: TLS-Zertifikat bestätigt, das Profil wird wieder geprüft.")});
  }

  void stop_button_ends_an_action_and_the_monitor_at_once() {
    GuiFixture f;
    Profile p = f.profile("x", "Web", true);
    f.write_profiles({p});
    f.backend->write("Tavrin/FTP/profile-x", "user", "pw");
    const std::filesystem::path root = p.local_root;
    write_text(root / "a.txt", "a");
    auto w = f.window();
    w->shared().engine.baseline(p);
    const auto state = w->shared().engine.states().path_for("x");
    const std::string before = read_text(state);
    QVERIFY(!w->stop_button()->isEnabled());
    QCOMPARE(w->stop_button()->text(), QStringLiteral("Stoppen"));

    f.server->fail = held_until(w->shared().action_cancel);
    write_text(root / "b.txt", "bb");
    w->upload_selected();
    QVERIFY(wait_for([&] { return w->status_text().contains(QStringLiteral("Upload 0/1")); }));
    QVERIFY(w->stop_button()->isEnabled());
    // The bar follows the bytes, as the status line does.
    gui::Event moving;
    moving.kind = gui::EventKind::progress;
    moving.label = "Änderungen für Web";
    moving.progress = Progress{RunPhase::uploading, 1, 3, 97517568, 314572800};
    w->shared().events.post(moving);
    QVERIFY(wait_for([&] { return w->progress_bar()->value() == 310; }));
    QCOMPARE(w->progress_bar()->maximum(), 1000);
    const auto pressed = std::chrono::steady_clock::now();
    w->stop_button()->click();
    QVERIFY(wait_for([&] { return !w->busy(); }));
    QVERIFY(std::chrono::steady_clock::now() - pressed < std::chrono::milliseconds(2500));
    QCOMPARE(w->status_text(), QStringLiteral("Abgebrochen"));
    QVERIFY(log_texts(*w).contains(QStringLiteral("Änderungen für Web abgebrochen.")));
    QVERIFY(f.prompter.starting(QStringLiteral("error|")).isEmpty());
    QCOMPARE(read_text(state), before);  // nothing recorded
    QCOMPARE(w->progress_bar()->value(), 0);
    QVERIFY(wait_for([&] { return !w->stop_button()->isEnabled(); }));

    // The next action runs normally.
    f.server->fail = [](const std::string&) { return std::string(); };
    w->upload_selected();
    QVERIFY(wait_for([&] { return !w->busy(); }));
    QCOMPARE(w->status_text(), QStringLiteral("Bereit"));
    QCOMPARE(f.server->files.at("b.txt"), std::string("bb"));

    // The monitor's pass ends at once with the monitor.
    f.server->fail = held_until(w->shared().monitor_cancel);
    write_text(root / "c.txt", "c");
    w->shared().monitor_pause = std::chrono::milliseconds(50);
    w->toggle_monitor();
    QVERIFY(wait_for(
        [&] { return w->status_text().startsWith(QStringLiteral("Monitor Web: Upload 0/1")); }));
    QVERIFY(w->stop_button()->isEnabled());
    const auto stopped = std::chrono::steady_clock::now();
    w->stop_button()->click();
    QVERIFY(wait_for([&] { return !w->monitor_running(); }));
    QVERIFY(std::chrono::steady_clock::now() - stopped < std::chrono::milliseconds(2500));
    QCOMPARE(w->monitor_button()->text(), QStringLiteral("Hintergrundmonitor starten"));
    QVERIFY(!f.server->files.contains("c.txt"));
  }

  void closing_mid_run_ends_the_workers_and_writes_no_state() {
    GuiFixture f;
    Profile p = f.profile("x", "Web", true);
    f.write_profiles({p});
    f.backend->write("Tavrin/FTP/profile-x", "user", "pw");
    write_text(std::filesystem::path(p.local_root) / "a.txt", "a");
    auto w = f.window();
    w->shared().engine.baseline(p);
    const std::string state_before = read_text(StateStore(f.paths).path_for("x"));
    for (const char* name : {"b.txt", "c.txt", "d.txt"}) {
      write_text(std::filesystem::path(p.local_root) / name, name);
    }
    Gate gate;
    f.server->fail = [slow = gate.fail()](const std::string& call) {
      // Each upload takes a while, so the close lands in the middle.
      if (call.rfind("upload", 0) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      return std::string();
    };
    w->upload_selected();
    w->shared().monitor_pause = std::chrono::milliseconds(50);
    QVERIFY(wait_for([&] { return f.server->connections > 0; }));
    w->show();
    w->close();
    const auto asked = std::chrono::steady_clock::now();
    QVERIFY(w->shutdown(std::chrono::milliseconds(2000)));
    QVERIFY(std::chrono::steady_clock::now() - asked < std::chrono::milliseconds(2000));
    w.reset();
    QCOMPARE(read_text(StateStore(f.paths).path_for("x")), state_before);
  }

  void tooltip_shows_below_the_widget_and_hides_on_leave() {
    QWidget host;
    host.resize(300, 100);
    host.move(40, 50);
    QPushButton* b = gui::add_button(
        &host, QStringLiteral("Knopf"), [] {}, QStringLiteral("Eine kurze Erklärung."));
    b->move(20, 30);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    gui::Tooltip* tip = gui::tooltip_of(b);
    QVERIFY(tip != nullptr);
    QEvent enter(QEvent::Enter);
    QCoreApplication::sendEvent(b, &enter);
    // The toolkit's delay first; its end shows it.
    QVERIFY(tip->window() == nullptr);
    QVERIFY(tip->pending());
    tip->show();
    QVERIFY(!tip->pending());
    QVERIFY(tip->window() != nullptr);
    QCOMPARE(tip->window()->text(), QStringLiteral("Eine kurze Erklärung."));
    QCOMPARE(tip->window()->pos(), b->mapToGlobal(QPoint(12, b->height() + 4)));
    QVERIFY(tip->window()->styleSheet().contains(QStringLiteral("#fffbd6")));
    // A click aimed at the row it covers goes through to that row.
    QVERIFY(tip->window()->testAttribute(Qt::WA_TransparentForMouseEvents));
    QVERIFY(tip->window()->windowFlags().testFlag(Qt::WindowTransparentForInput));
    QLabel* shown = tip->window();
    QCoreApplication::sendEvent(b, &enter);  // already shown: nothing new
    QCOMPARE(tip->window(), shown);
    QVERIFY(!tip->pending());
    // Leaving hides it, and so does a click; leaving before the delay ended
    // shows nothing.
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(b, &leave);
    QVERIFY(tip->window() == nullptr);
    tip->show();
    QTest::mouseClick(b, Qt::LeftButton);
    QVERIFY(tip->window() == nullptr);
    QCoreApplication::sendEvent(b, &enter);
    QCoreApplication::sendEvent(b, &leave);
    QVERIFY(!tip->pending());
    QVERIFY(tip->window() == nullptr);

    // Long texts wrap at 420 pixels.
    auto* wide = new gui::Tooltip(&host, QString(200, QLatin1Char('x')) + QStringLiteral(" y"));
    wide->show();
    QVERIFY(wide->window()->wordWrap());
    QVERIFY(wide->window()->width() <= 420 + 2 * 6 + 2);
    wide->hide();
  }

  // A save elsewhere replaces the file; the window follows each time, and
  // an edit open meanwhile meets the change when it is saved, as before.
  void a_change_of_the_profile_file_elsewhere_shows_and_an_open_edit_keeps_its_input() {
    GuiFixture f;
    f.write_profiles({f.profile("x", "Web")});
    auto w = f.window();
    ProfileStore store(f.paths);
    (void)store.update([&](std::vector<Profile>& list) { list.push_back(f.profile("y", "Blog")); });
    QVERIFY(wait_for([&] { return w->profile_list()->count() == 2; }));
    QVERIFY(log_texts(*w).contains(QStringLiteral(
        "Profildatei wurde außerhalb des Fensters geändert; die Liste zeigt den neuen Stand.")));
    (void)store.update([](std::vector<Profile>& list) { list[1].name = "Blog 2"; });
    QVERIFY(wait_for([&] { return list_lines(*w).contains(QStringLiteral("[inaktiv] Blog 2")); }));

    w->select_profile("x");
    int dialogs = 0;
    f.prompter.dialog = [&](QWidget*, const std::optional<Profile>& p) -> std::optional<Profile> {
      if (++dialogs == 2) {
        return p;  // the typed name over the new state, saved as it is
      }
      (void)store.update([](std::vector<Profile>& list) { list[0].remote_root = "/extern"; });
      [&] {
        QVERIFY(wait_for([&] { return w->detail("remote") == QStringLiteral("/extern"); }));
      }();
      Profile typed = *p;
      typed.name = "Web neu";
      return typed;
    };
    f.prompter.answers = {false};  // keep the input
    w->edit_profile();
    QCOMPARE(dialogs, 2);
    QCOMPARE(f.prompter.starting(QStringLiteral("question|Profil wurde geändert|")).size(), 1);
    const Profile saved = f.read_profiles().at(0);
    QCOMPARE(saved.name, std::string("Web neu"));
    QCOMPARE(saved.remote_root, std::string("/extern"));

    // A file broken by hand leaves the list as it is, and says so.
    write_text(f.paths.profiles_file(), "{ kaputt");
    QVERIFY(wait_for([&] {
      return !log_texts(*w).filter(QStringLiteral("Profildatei nicht lesbar")).isEmpty();
    }));
    QCOMPARE(w->profile_list()->count(), 2);
    QVERIFY(f.prompter.starting(QStringLiteral("error|")).isEmpty());
  }

  // The tray follows the monitor in icon and tooltip, its menu starts and
  // stops it, and a failing pass reaches the desktop as a notification.
  void tray_shows_the_monitor_and_tells_of_a_failing_pass() {
    GuiFixture f;
    f.with_tray = true;
    Profile p = f.profile("x", "Web", true);
    auto w = window_with_a_change(f, p);
    w->shared().monitor_pause = std::chrono::milliseconds(50);
    w->shared().monitor_engine.set_retry_wait([](std::chrono::seconds) {});
    gui::MonitorTray* tray = w->tray();
    QVERIFY(tray != nullptr);
    QCOMPARE(f.tray->tooltip, QStringLiteral("Tavrin – Hintergrundmonitor: aus"));
    QVERIFY(!f.tray->icon.isNull());
    QMenu* menu = f.tray->menu;
    QVERIFY(menu != nullptr);
    QStringList items;
    std::map<QString, QAction*> actions;
    for (QAction* a : menu->actions()) {
      items << (a->isSeparator() ? QStringLiteral("---") : a->text());
      actions[a->text()] = a;
    }
    QCOMPARE(items,
             QStringList({QStringLiteral("Fenster anzeigen"), QStringLiteral("---"),
                          QStringLiteral("Monitor starten"), QStringLiteral("Monitor stoppen"),
                          QStringLiteral("---"), QStringLiteral("Beenden")}));
    QVERIFY(!actions.at(QStringLiteral("Monitor stoppen"))->isEnabled());

    // A verdict of before is no status for a running monitor.
    f.server->fail = [](const std::string& call) {
      return call.rfind("upload", 0) == 0 ? std::string("Platte voll") : std::string();
    };
    actions.at(QStringLiteral("Monitor starten"))->trigger();
    QVERIFY(w->monitor_running());
    QCOMPARE(tray->state(), gui::MonitorState::running);
    QCOMPARE(f.tray->tooltip, QStringLiteral("Tavrin – Hintergrundmonitor: läuft"));
    QCOMPARE(w->status_text(), QStringLiteral("Hintergrundmonitor läuft"));
    QVERIFY(!actions.at(QStringLiteral("Monitor starten"))->isEnabled());
    QVERIFY(wait_for([&] { return !f.tray->notes.isEmpty(); }));
    QCOMPARE(tray->state(), gui::MonitorState::failed);
    QVERIFY(f.tray->notes[0].startsWith(
        QStringLiteral("Tavrin: Hintergrundmonitor|Monitor Web: Upload=0, Fehler=1")));
    QVERIFY(f.tray->tooltip.startsWith(QStringLiteral("Tavrin – Hintergrundmonitor: Fehler\n")));
    QVERIFY(f.tray->tooltip.contains(QStringLiteral("Monitor Web")));

    // Closing asks whether the monitor goes on in the tray: yes hides.
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    f.prompter.answers = {true};
    QVERIFY(!w->close());
    QVERIFY(!w->isVisible());
    QVERIFY(w->monitor_running());
    QCOMPARE(f.prompter.starting(QStringLiteral("question|Hintergrundmonitor weiterlaufen")).size(),
             1);
    f.tray->activated();  // a click on the icon brings it back
    QVERIFY(w->isVisible());

    actions.at(QStringLiteral("Monitor stoppen"))->trigger();
    QVERIFY(wait_for([&] { return !w->monitor_running(); }));
    QCOMPARE(tray->state(), gui::MonitorState::off);
    QCOMPARE(f.tray->tooltip, QStringLiteral("Tavrin – Hintergrundmonitor: aus"));
    QCOMPARE(w->status_text(), QStringLiteral("Bereit"));
  }

  // Without a tray nothing asks: closing ends the monitor as before. The
  // start at login is off by default and switched from the menu.
  void without_a_tray_closing_asks_nothing_and_the_login_start_is_a_switch() {
    GuiFixture f;
    Profile p = f.profile("x", "Web", true);
    f.write_profiles({p});
    auto w = f.window();
    QVERIFY(w->tray() == nullptr);
    QAction* login = w->login_start_action();
    QVERIFY(login->isCheckable());
    QVERIFY(!login->isChecked());
    login->trigger();
    QVERIFY(login->isChecked());
    login->trigger();
    QCOMPARE(f.login_switches, std::vector<bool>({true, false}));

    w->shared().monitor_pause = std::chrono::milliseconds(50);
    w->toggle_monitor();
    QVERIFY(w->monitor_running());
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QVERIFY(w->close());
    QVERIFY(f.prompter.starting(QStringLiteral("question|")).isEmpty());
    QVERIFY(w->shutdown(std::chrono::milliseconds(5000)));
  }

  // The monitor button keeps its width, so nothing beside it moves.
  void monitor_button_keeps_its_width() {
    GuiFixture f;
    f.write_profiles({f.profile("x", "Web", true)});
    auto w = f.window();
    w->shared().monitor_pause = std::chrono::milliseconds(50);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QPushButton* logs = w->button(QStringLiteral("Protokollordner öffnen"));
    const int width = w->monitor_button()->width();
    const int x = logs->x();
    w->toggle_monitor();
    QCOMPARE(w->monitor_button()->text(), QStringLiteral("Hintergrundmonitor stoppen"));
    QTest::qWait(0);
    QCOMPARE(w->monitor_button()->width(), width);
    QCOMPARE(logs->x(), x);
    w->toggle_monitor();
    QVERIFY(wait_for([&] { return !w->monitor_running(); }));
  }

 private:
  // A server the monitor must not trust: how the profile is made, what its
  // opening throws, the monitor's line, the detail row that tells, how the
  // user's confirmation changes the profile and the line that follows it.
  struct RefusedServer {
    std::function<void(Profile&)> setup;
    std::function<void()> refuse;
    QString line;
    const char* detail;
    std::function<void(Profile&)> confirm;
    QString resumed;
  };

  // The window over `p` (saved, with its password) with a baseline of a.txt
  // and b.txt.
  static std::unique_ptr<gui::TavrinApp> window_with_a_baseline(GuiFixture& f, const Profile& p) {
    f.write_profiles({p});
    f.backend->write("Tavrin/FTP/profile-x", "user", "pw");
    write_text(std::filesystem::path(p.local_root) / "a.txt", "a");
    write_text(std::filesystem::path(p.local_root) / "b.txt", "bb");
    auto w = f.window();
    w->shared().engine.baseline(p);
    return w;
  }

  // The window over `p` (saved, with its password) whose local folder has
  // changed since the baseline, so that a run needs the server.
  static std::unique_ptr<gui::TavrinApp> window_with_a_change(GuiFixture& f, const Profile& p) {
    f.write_profiles({p});
    f.backend->write("Tavrin/FTP/profile-x", "user", "pw");
    write_text(std::filesystem::path(p.local_root) / "a.txt", "a");
    auto w = f.window();
    w->shared().engine.baseline(p);
    write_text(std::filesystem::path(p.local_root) / "b.txt", "b");
    return w;
  }

  static void monitor_leaves_a_refused_server_alone(const RefusedServer& c) {
    GuiFixture f;
    Profile p = f.profile("x", "Web", true);
    c.setup(p);
    auto w = window_with_a_change(f, p);
    std::atomic<int> opened{0};
    f.server->fail = [&opened, &c](const std::string& call) -> std::string {
      if (call == "open") {
        ++opened;
        c.refuse();
      }
      return {};
    };
    const LogCapture log(w->shared().logger);
    w->shared().monitor_pause = std::chrono::milliseconds(50);
    w->shared().monitor_engine.set_retry_wait([](std::chrono::seconds) {});
    w->toggle_monitor();
    QVERIFY(wait_for([&] { return log_texts(*w).contains(c.line); }));
    QVERIFY(wait_for([&] { return w->detail(c.detail).contains(QStringLiteral("lässt")); }));
    const int after_first = opened;
    QTest::qWait(400);  // several passes
    QCOMPARE(opened.load(), after_first);
    QCOMPARE(log_texts(*w).filter(c.line).size(), 1);
    // The monitor shows no box and asks nothing; its cause is in the line
    // and the log.
    QVERIFY(f.prompter.shown.isEmpty());
    QVERIFY(log.text().find("Monitorfehler für x") != std::string::npos);

    // Confirmed in the profile file: the monitor takes the profile up.
    f.server->fail = [](const std::string&) { return std::string(); };
    std::vector<Profile> saved = f.read_profiles();
    c.confirm(saved[0]);
    f.write_profiles(saved);
    w->shared().publish_profiles(saved);
    QVERIFY(wait_for([&] { return log_texts(*w).contains(c.resumed); }));
    QVERIFY(wait_for([&] { return f.server->files.contains("b.txt"); }));
    w->toggle_monitor();
    QVERIFY(wait_for([&] { return !w->monitor_running(); }));
    QVERIFY(!w->detail(c.detail).contains(QStringLiteral("lässt")));
  }
};

#include "window_test.moc"

QObject* make_window_test() {
  return new WindowTest;
}
