/*
 * Builds the form in which an upload profile is typed in and turns its texts into a checked
 * Profile. The constructor fills the widgets from the edited profile or from the defaults of a new
 * one, and entries_ maps field keys to the line edits. Saving runs one way: fields() collects the
 * raw texts, build_profile() converts and validates them, and save() either stores the result and
 * closes or shows the Refusal and leaves the form open. The connection mode drives a second path,
 * in which follow_security() greys out what the chosen mode does not use without clearing it.
 */
#include "gui/profile_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUuid>
#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>

#include "core/base/errors.h"
#include "core/base/text.h"
#include "core/model/profile_input.h"
#include "gui/prompter.h"
#include "gui/tooltip.h"

namespace tavrin::gui {
namespace {

// Strips blanks at both ends only, inner ones stay; the result is UTF-8. A text of nothing but
// blanks becomes empty, which build_profile() relies on for the remote folder.
std::string trimmed(const QString& text) {
  return text.trimmed().toStdString();
}

QString q(const std::string& text) {
  return QString::fromStdString(text);
}

// The counterpart of pattern_lines(): one pattern a line with no line break after the last, so an
// empty list gives an empty text and not one blank line.
QString pattern_text(const std::vector<std::string>& patterns) {
  QStringList lines;
  for (const auto& pattern : patterns) {
    lines << q(pattern);
  }
  return lines.join(QLatin1Char('\n'));
}

std::vector<std::string> pattern_lines(const QString& text) {
  std::vector<std::string> patterns;
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    if (std::string pattern = trimmed(line); !pattern.empty()) {
      patterns.push_back(std::move(pattern));
    }
  }
  return patterns;
}

// A box that takes what the row beside it needs, at the top of its cell.
QWidget* cell_of(QWidget* parent, QWidget* content, int top, int bottom, bool stretch) {
  // With `stretch` a spacer takes the rest of the width, so a check box or combo box keeps its
  // natural size; without it the content itself grows with the dialog, as the text entries should.
  auto* cell = new QWidget(parent);
  auto* layout = new QHBoxLayout(cell);
  layout->setContentsMargins(0, top, 0, bottom);
  layout->addWidget(content);
  if (stretch) {
    layout->addStretch(1);
  }
  return cell;
}

// The "..." beside an entry, level with it.
QWidget* button_cell(QWidget* parent, QWidget* button) {
  auto* cell = new QWidget(parent);
  auto* layout = new QHBoxLayout(cell);
  // The 4 above and below match the margins of the entry's own cell; with other values the button
  // would no longer line up with it.
  layout->setContentsMargins(5, 4, 0, 4);
  layout->addWidget(button);
  return cell;
}

// A chooser's answer into `entry`; a cancelled one changes nothing, a
// failing one is shown.
void fill_from_chooser(Prompter& prompter, QWidget* parent, QLineEdit* entry,
                       const QString& failure_title,
                       const std::function<std::optional<QString>()>& choose) {
  // The choosers run from button clicks, and Qt does not support exceptions that leave a slot, so
  // whatever derives from std::exception ends here as a message and the entry keeps its text.
  try {
    if (auto chosen = choose()) {
      entry->setText(*chosen);
    }
  } catch (const std::exception& e) {
    prompter.message(parent, MessageKind::error, failure_title, QString::fromStdString(e.what()));
  }
}

// For input that cannot be converted at all. Values that convert but break a profile rule get the
// other title, "Profil unvollständig", in build_profile().
Refusal invalid(const std::exception& e) {
  return Refusal{QStringLiteral("Ungültige Eingabe"), QString::fromStdString(e.what())};
}

// The labels of the number fields, also the words their messages start with.
constexpr const char* kMaxDeleteLabel = "Höchstens löschen";
constexpr const char* kConnectionsLabel = "Verbindungen";

// Pairs of the code a profile stores and the name shown for it. The order here is the order in the
// dialog's box, and security_name() reads the same table, so a new entry appears in both;
// switched_port() and follow_security() decide by code on their own and need a look as well.
const std::pair<const char*, const char*> kSecurityNames[] = {
    {"ftp", "FTP (unverschlüsselt)"},
    {"ftps_explicit", "FTPS (explizit)"},
    {"ftps_implicit", "FTPS (implizit)"},
    {"sftp", "SFTP"},
};

}  // namespace

QString security_name(const std::string& security) {
  for (const auto& [code, name] : kSecurityNames) {
    if (security == code) {
      return QString::fromUtf8(name);
    }
  }
  // An unknown code comes back unchanged, so a list or title still has something to show for it.
  return q(security);
}

std::optional<std::int64_t> parse_port(const QString& text) {
  return parse_whole_number(text.trimmed().toStdString());
}

// Swaps only the two standard ports, compared without surrounding blanks: "21" with "sftp" gives
// "22", and "22" with any other mode gives "21". A port such as "2222" was chosen on purpose and
// comes back exactly as typed, blanks included.
QString switched_port(const QString& port, const QString& security) {
  const QString current = port.trimmed();
  if (security == QLatin1String("sftp") && current == QLatin1String("21")) {
    return QStringLiteral("22");
  }
  if (security != QLatin1String("sftp") && current == QLatin1String("22")) {
    return QStringLiteral("21");
  }
  return port;
}

std::variant<Profile, Refusal> build_profile(const ProfileFields& fields,
                                             const std::optional<Profile>& edited) {
  // Only asks whether the text is a number. One outside the port range passes here and is left to
  // validate(), which can then report it together with the other problems.
  const auto port = parse_port(fields.port);
  if (!port) {
    return Refusal{QStringLiteral("Ungültige Eingabe"),
                   QStringLiteral("Der Port muss eine Zahl sein.")};
  }
  // Starting from a copy of the edited profile is what preserves the members the dialog has no
  // field for, such as the id, the credential id and the timeout. A member newly added to Profile
  // survives an edit without any change here.
  Profile profile = edited.value_or(Profile{});
  if (!edited) {
    // Id128 yields 32 hex digits without braces or hyphens, and the first 12 go into the id. The
    // credential id is built from it, so "manual-0a1b2c3d4e5f" gets "profile-manual-0a1b2c3d4e5f".
    // Both are set for a new profile only; an edit must not change them, or the profile would
    // point to other credentials.
    const QString uuid = QUuid::createUuid().toString(QUuid::Id128);
    profile.id = "manual-" + uuid.left(12).toLower().toStdString();
    profile.credential_id = "profile-" + profile.id;
    profile.passive = true;
    profile.timeout_seconds = 30;
    profile.settle_seconds = 2.0;
    profile.encoding = "utf-8";
    profile.atomic_upload = true;
    profile.delete_remote = false;
    profile.source = "manual";
    profile.source_id.clear();
  }
  profile.name = trimmed(fields.name);
  profile.local_root = trimmed(fields.local_root);
  profile.host = trimmed(fields.host);
  profile.port = *port;
  profile.remote_root = trimmed(fields.remote_root);
  // Tested after trimming, so an entry of blanks also means the server's root folder.
  if (profile.remote_root.empty()) {
    profile.remote_root = "/";
  }
  profile.security = fields.security.toStdString();
  profile.username = trimmed(fields.username);
  profile.enabled = fields.enabled;
  profile.host_key_fingerprint = trimmed(fields.host_key_fingerprint);
  profile.exclude_patterns = pattern_lines(fields.exclude_patterns);
  profile.permissions = fields.permissions.toStdString();
  // A member the chosen mode does not use is kept as it is: switching to
  // FTP and back loses nothing.
  profile.ssh_key_file = trimmed(fields.ssh_key_file);
  profile.ssh_agent = fields.ssh_agent;
  profile.tls_certificate_fingerprint = trimmed(fields.tls_certificate_fingerprint);
  profile.delete_remote = fields.delete_remote;
  profile.allow_in_place = fields.allow_in_place;
  // The command line's rules and words; the ranges follow in validate().
  try {
    // Both numbers are converted whatever the other fields say: max_delete is read even while
    // mirroring is off and its entry is greyed out, so a ValueError over its text refuses the save
    // then too.
    profile.max_delete = whole_number_setting(kMaxDeleteLabel, fields.max_delete.toStdString());
    profile.parallel_connections =
        whole_number_setting(kConnectionsLabel, fields.parallel_connections.toStdString());
    // The key file is checked under SFTP only. A path left over from an earlier SFTP setting
    // therefore cannot block saving an FTP profile; it is stored as typed, just trimmed.
    if (profile.security == "sftp") {
      profile.ssh_key_file = checked_key_file(profile.ssh_key_file);
    }
    // Unlike the key file, a pin is normalized in each mode, so its stored form does not depend on
    // the mode chosen. An empty one means that no certificate is pinned and skips the step.
    if (!profile.tls_certificate_fingerprint.empty()) {
      profile.tls_certificate_fingerprint =
          normalize_certificate_fingerprint(profile.tls_certificate_fingerprint);
    }
  } catch (const ValueError& e) {
    // Only ValueError becomes a refusal here; other exceptions leave the function and are caught
    // in save().
    return invalid(e);
  }
  // Runs last, because it has to see the converted numbers and the normalized values. All its
  // messages go into one refusal, a line each, so the user can fix them in one go.
  const auto messages = profile.validate(false);
  if (!messages.empty()) {
    QStringList lines;
    for (const auto& m : messages) {
      lines << q(m);
    }
    return Refusal{QStringLiteral("Profil unvollständig"), lines.join(QLatin1Char('\n'))};
  }
  return profile;
}

ProfileDialog::ProfileDialog(QWidget* parent, const std::optional<Profile>& profile,
                             Prompter& prompter)
    : QDialog(parent), edited_(profile), prompter_(prompter) {
  setWindowTitle(profile ? QStringLiteral("Upload-Profil '%1' bearbeiten").arg(q(profile->name))
                         : QStringLiteral("Neues Upload-Profil"));
  setModal(true);

  // Three columns: labels in 0, fields in 1, the "..." buttons in 2. Only column 1 stretches, so a
  // wider dialog gives its extra room to the fields.
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(12, 12, 12, 12);
  grid->setHorizontalSpacing(0);
  grid->setVerticalSpacing(0);
  grid->setColumnStretch(1, 1);

  const Profile initial = profile.value_or(Profile{});
  // `key` is the name under which the entry goes into entries_; fields() looks it up by the same
  // string, so renaming one side alone makes at() throw.
  struct Row {
    const char* key;
    const char* label;
    QString value;
    const char* tip;
  };
  // For a new profile the port and the remote folder are set here and not taken from Profile{}: 21
  // goes with the "ftp" that the connection box below starts on.
  const Row rows[] = {
      {"name", "Name", q(initial.name), "Der Name, unter dem das Profil in der Liste steht."},
      {"local_root", "Lokaler Ordner", q(initial.local_root),
       "Der Ordner auf diesem Rechner, dessen Inhalt auf den Server kommt."},
      {"host", "Server", q(initial.host), "Name oder Adresse des Servers, z. B. ftp.example.org."},
      {"port", "Port", profile ? QString::number(initial.port) : QStringLiteral("21"),
       "Der Port des Servers: meist 21 für FTP und FTPS (explizit), 990 für FTPS (implizit), 22 "
       "für SFTP."},
      {"remote_root", "Entfernter Ordner", profile ? q(initial.remote_root) : QStringLiteral("/"),
       "Der Zielordner auf dem Server; leer heißt \"/\"."},
      {"username", "Benutzername", q(initial.username),
       "Der Benutzername der Anmeldung; das Kennwort speichert \"Zugangsdaten\"."},
  };
  int row = 0;
  // Places a label without advancing `row`; the field that belongs to it goes into the same row
  // and does the counting.
  auto add_label = [&](const QString& text, int at) {
    auto* label = new QLabel(text + QLatin1Char(':'), this);
    label->setContentsMargins(0, 4, 8, 4);
    grid->addWidget(label, at, 0, Qt::AlignLeft | Qt::AlignVCenter);
  };
  for (const Row& r : rows) {
    add_label(QString::fromUtf8(r.label), row);
    auto* edit = new QLineEdit(r.value, this);
    edit->setMinimumWidth(edit->fontMetrics().averageCharWidth() * 65);
    new Tooltip(edit, QString::fromUtf8(r.tip));
    auto* holder = new QWidget(this);
    auto* holder_layout = new QHBoxLayout(holder);
    holder_layout->setContentsMargins(0, 4, 0, 4);
    holder_layout->addWidget(edit);
    grid->addWidget(holder, row, 1);
    // The map only points to the entries; as children of the dialog they are deleted with it.
    // emplace() keeps the first entry of a key, so each key may be used once.
    entries_.emplace(r.key, edit);
    // Compared as a string_view because == on two const char* would compare addresses, not
    // letters.
    if (std::string_view(r.key) == "local_root") {
      folder_ = add_button(
          this, QStringLiteral("..."), [this] { choose_folder(); },
          QStringLiteral("Lokalen Quellordner auswählen."), 3);
      grid->addWidget(button_cell(this, folder_), row, 2);
    }
    ++row;
  }

  add_label(QStringLiteral("Verbindung"), row);
  security_ = new QComboBox(this);
  security_->setEditable(false);
  for (const auto& [code, name] : kSecurityNames) {
    security_->addItem(QString::fromUtf8(name), QString::fromUtf8(code));
  }
  // A new profile starts on "ftp" explicitly, to agree with port 21 above, whatever Profile{}
  // holds.
  const std::string security = profile ? initial.security : std::string("ftp");
  if (security_->findData(q(security)) < 0) {
    security_->addItem(q(security), q(security));  // a value carried over from the file is kept
  }
  security_->setCurrentIndex(security_->findData(q(security)));
  security_->setMinimumWidth(security_->fontMetrics().averageCharWidth() * 25 + 30);
  new Tooltip(security_,
              QStringLiteral("Wie Tavrin mit dem Server spricht. FTP sendet Kennwort und Dateien "
                             "unverschlüsselt; besser FTPS oder SFTP, wenn der Server es kann."));
  // Only a pick runs the switch, never typing in the port field.
  connect(security_, &QComboBox::activated, this, [this](int index) {
    // activated is emitted for the user's choice only, so the initial index and set_security()
    // leave the port alone.
    QLineEdit* port = entries_.at("port");
    port->setText(switched_port(port->text(), security_->itemData(index).toString()));
  });
  // This signal also follows changes made in code, such as set_security(). It is connected after
  // the initial index is set, because follow_security() needs entries that are created further
  // down; its first run is the explicit call below them.
  connect(security_, &QComboBox::currentIndexChanged, this, [this] { follow_security(); });
  grid->addWidget(cell_of(this, security_, 4, 4, true), row++, 1);

  // The logins and the pin of one mode each, greyed out under the others.
  const auto add_entry = [&](const char* key, const QString& label, const std::string& value,
                             const QString& tip) {
    add_label(label, row);
    auto* edit = new QLineEdit(q(value), this);
    new Tooltip(edit, tip);
    // Keeps the plain explanation, from which follow_security() builds the tooltip anew each time.
    // Appending to the shown text instead would add another line with each change of mode.
    mode_tips_[edit] = tip;
    grid->addWidget(cell_of(this, edit, 4, 4, false), row++, 1);
    entries_.emplace(key, edit);
    // Returned so that the caller can set a placeholder on it.
    return edit;
  };
  add_entry("host_key_fingerprint", QStringLiteral("SSH-Host-Key (SHA256)"),
            initial.host_key_fingerprint,
            QStringLiteral("Der vom Hoster bestätigte Fingerprint des Servers (SHA256:…); leer: "
                           "\"SFTP-Host-Key\" fragt ihn ab und lässt ihn bestätigen."));
  add_entry("ssh_key_file", QStringLiteral("Schlüsseldatei"), initial.ssh_key_file,
            QStringLiteral("Private Schlüsseldatei für die Anmeldung (OpenSSH- oder PEM-Format, "
                           "\"~\" erlaubt); ihre Passphrase speichert \"Zugangsdaten\"."))
      ->setPlaceholderText(QStringLiteral("leer: Anmeldung mit Kennwort, z. B. ~/.ssh/id_ed25519"));
  key_file_ = add_button(
      this, QStringLiteral("..."), [this] { choose_key_file(); },
      QStringLiteral("Private Schlüsseldatei für die SFTP-Anmeldung auswählen."), 3);
  // add_entry() has already moved on to the next row, so the button for the key file belongs in
  // row - 1.
  grid->addWidget(button_cell(this, key_file_), row - 1, 2);
  agent_ = new QCheckBox(QStringLiteral("SSH-Agent verwenden"), this);
  agent_->setChecked(initial.ssh_agent);
  new Tooltip(agent_,
              QStringLiteral("Zuerst den laufenden SSH-Agenten nach einem Schlüssel fragen."));
  // Has to follow the creation of the Tooltip, which is where the text is read back from.
  mode_tips_[agent_] = tooltip_of(agent_)->text();
  grid->addWidget(cell_of(this, agent_, 4, 4, true), row++, 1);
  add_entry("tls_certificate_fingerprint", QStringLiteral("TLS-Zertifikat (SHA256)"),
            initial.tls_certificate_fingerprint,
            QStringLiteral("Nur für ein Zertifikat, dem das System nicht vertraut: der vom Hoster "
                           "bestätigte Fingerprint (SHA256:… oder die Hex-Form von openssl)."))
      ->setPlaceholderText(QStringLiteral("leer: das System prüft das Zertifikat"));

  add_label(QStringLiteral("Dateirechte"), row);
  permissions_ = new QComboBox(this);
  permissions_->setEditable(false);
  permissions_->addItem(QStringLiteral("Vorgabe des Servers"), QStringLiteral("server"));
  permissions_->addItem(QStringLiteral("Wie lokal (chmod)"), QStringLiteral("local"));
  // findData() gives -1 for a value not listed, and max() turns that into index 0, "server".
  // Unlike an unknown connection mode, an unknown value is thus not kept: saving writes "server".
  permissions_->setCurrentIndex(std::max(0, permissions_->findData(q(initial.permissions))));
  permissions_->setMinimumWidth(security_->minimumWidth());
  new Tooltip(
      permissions_,
      QStringLiteral("Welche Rechte eine Datei auf dem Server bekommt: die Vorgabe des "
                     "Servers (ersetzte Dateien behalten ihre) oder die der lokalen Datei."));
  grid->addWidget(cell_of(this, permissions_, 4, 4, true), row++, 1);

  // A small number entry and the words after it, in one row.
  const auto add_number = [&](const char* key, const char* label, std::int64_t value,
                              const QString& after, const QString& tip) {
    // Registers the entry under `key` but neither places the cell nor advances `row`; both are up
    // to the caller, which may still adjust the margins first. `label` may be null when column 0
    // already names the field.
    auto* edit = new QLineEdit(QString::number(value), this);
    edit->setFixedWidth(edit->fontMetrics().averageCharWidth() * 8 + 12);
    new Tooltip(edit, tip);
    entries_.emplace(key, edit);
    auto* cell = new QWidget(this);
    auto* layout = new QHBoxLayout(cell);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(6);
    if (label != nullptr) {
      layout->addWidget(new QLabel(QString::fromUtf8(label), cell));
    }
    layout->addWidget(edit);
    layout->addWidget(new QLabel(after, cell));
    layout->addStretch(1);
    return cell;
  };
  add_label(QString::fromUtf8(kConnectionsLabel), row);
  grid->addWidget(
      add_number("parallel_connections", nullptr, initial.parallel_connections,
                 QStringLiteral("gleichzeitig (1 bis %1)").arg(MAX_PARALLEL_CONNECTIONS),
                 QStringLiteral("So viele Verbindungen zum Server nutzt ein Lauf gleichzeitig; 1 "
                                "überträgt eine Datei nach der anderen.")),
      row++, 1);

  add_label(QStringLiteral("Löschen"), row);
  mirror_ = new QCheckBox(QStringLiteral("Spiegeln: lokal gelöschte Dateien auch auf dem Server "
                                         "löschen"),
                          this);
  mirror_->setChecked(initial.delete_remote);
  new Tooltip(mirror_, QStringLiteral("Aus (Standard): auf dem Server wird nichts gelöscht. An: "
                                      "was lokal fehlt, wird auch auf dem Server gelöscht."));
  grid->addWidget(cell_of(this, mirror_, 4, 0, true), row++, 1);
  QWidget* limit = add_number(
      "max_delete", "höchstens", initial.max_delete, QStringLiteral("Dateien je Lauf"),
      QStringLiteral("Würde ein Lauf mehr Serverdateien löschen, löscht er keine davon und "
                     "fragt nach: ein geleerter oder nicht eingehängter Ordner leert so nie die "
                     "Website."));
  // Indented to sit below the text of the check box above. Its top margin is 0, like that box's
  // bottom margin, so the two read as one setting.
  limit->layout()->setContentsMargins(22, 0, 0, 4);
  grid->addWidget(limit, row++, 1);
  QLineEdit* max_delete = entries_.at("max_delete");
  // toggled reports changes only, so the starting state is set by hand. Switching mirroring off
  // greys the limit out but keeps its number, which fields() still reads.
  max_delete->setEnabled(mirror_->isChecked());
  connect(mirror_, &QCheckBox::toggled, max_delete, &QLineEdit::setEnabled);

  add_label(QStringLiteral("Schreiben"), row);
  in_place_ = new QCheckBox(
      QStringLiteral("Direkt unter dem Namen schreiben, wenn der Server nicht umbenennt"), this);
  in_place_->setChecked(initial.allow_in_place);
  new Tooltip(
      in_place_,
      QStringLiteral("Dateien gehen unter einem temporären Namen hoch und werden dann "
                     "umbenannt. Lehnt der Server das ab: an, die Datei wird direkt "
                     "geschrieben (kurz halb sichtbar); aus, die Datei schlägt fehl und die "
                     "Datei auf dem Server bleibt, wie sie war."));
  grid->addWidget(cell_of(this, in_place_, 4, 4, true), row++, 1);
  // The first run for the initial mode. It must stay below the creation of the key file button,
  // the agent box and the three mode-bound entries, as it uses them all.
  follow_security();
  // A new profile starts with what no site should publish; an edited one
  // shows its own list, empty or not.
  auto* excludes_label = new QLabel(QStringLiteral("Ausschlussmuster:"), this);
  excludes_label->setContentsMargins(0, 8, 8, 4);
  grid->addWidget(excludes_label, row, 0, Qt::AlignLeft | Qt::AlignTop);
  excludes_ = new QPlainTextEdit(
      profile ? pattern_text(initial.exclude_patterns) : pattern_text(NEW_PROFILE_EXCLUDES), this);
  // Tab moves on to the next field and cannot end up inside a pattern; without wrapping, a line on
  // the screen is exactly one pattern.
  excludes_->setTabChangesFocus(true);
  excludes_->setLineWrapMode(QPlainTextEdit::NoWrap);
  excludes_->setPlaceholderText(QStringLiteral("Ein Muster pro Zeile, z. B. *.log"));
  new Tooltip(excludes_, QStringLiteral("Was hier passt, bleibt lokal und wird nie hochgeladen "
                                        "oder auf dem Server gelöscht."));
  // Seven whole lines: the plain text's margin stands above the first only.
  excludes_->setFixedHeight(excludes_->fontMetrics().lineSpacing() * 7 +
                            2 * excludes_->frameWidth() +
                            static_cast<int>(excludes_->document()->documentMargin()) + 1);
  grid->addWidget(cell_of(this, excludes_, 4, 2, false), row++, 1);
  auto* excludes_hint = new QLabel(
      QStringLiteral("Ein Muster pro Zeile; ohne „/“ gilt es für Namen in jeder Tiefe. "
                     "Weitere Regeln im Stil von .gitignore: Datei .tavrinignore im lokalen "
                     "Ordner."),
      this);
  excludes_hint->setWordWrap(true);
  excludes_hint->setContentsMargins(0, 2, 0, 6);
  excludes_hint->setMinimumHeight(excludes_hint->heightForWidth(460));
  grid->addWidget(excludes_hint, row++, 1);

  enabled_ = new QCheckBox(QStringLiteral("Im Hintergrundmonitor aktiv"), this);
  // A new profile starts inactive even if Profile{} says otherwise, so the monitor uploads nothing
  // before the user has switched it on.
  enabled_->setChecked(profile && initial.enabled);
  new Tooltip(enabled_, QStringLiteral("Der Hintergrundmonitor prüft nur aktive Profile und lädt "
                                       "ihre Änderungen von selbst hoch."));
  grid->addWidget(cell_of(this, enabled_, 6, 6, true), row++, 1);

  auto* note = new QLabel(QStringLiteral("Kennwörter werden nicht hier gespeichert. Nach dem "
                                         "Speichern bitte einmal 'Zugangsdaten' verwenden."),
                          this);
  note->setWordWrap(true);
  note->setMaximumWidth(560);
  note->setContentsMargins(0, 5, 0, 10);
  note->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // A wrapping label reports no height of its own; give it what its lines need.
  note->setMinimumHeight(note->heightForWidth(560));
  grid->addWidget(note, row++, 0, 1, 3);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(6);
  buttons->addStretch(1);
  save_ = new QPushButton(QStringLiteral("Speichern"), this);
  cancel_ = new QPushButton(QStringLiteral("Abbrechen"), this);
  // Return saves nothing by accident; Escape cancels, as "Abbrechen" does.
  for (QPushButton* b : {save_, cancel_}) {
    // A push button in a QDialog is an auto-default button unless told otherwise, and Return in an
    // entry could then press it.
    b->setAutoDefault(false);
    b->setDefault(false);
    buttons->addWidget(b);
  }
  connect(save_, &QPushButton::clicked, this, [this] { save(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
  // Has to stay the last row added: the fixed height set next comes from sizeHint(), and anything
  // added later would be squeezed into it.
  grid->addLayout(buttons, row, 0, 1, 3);

  // Wider yes, taller no.
  setFixedHeight(sizeHint().height());
}

// Takes everything as it stands, untrimmed and unchecked, greyed-out fields included; that is how
// the values of an unused mode reach build_profile(). The two combo boxes deliver their stored
// codes, not the names shown.
ProfileFields ProfileDialog::fields() const {
  ProfileFields f;
  f.name = entries_.at("name")->text();
  f.local_root = entries_.at("local_root")->text();
  f.host = entries_.at("host")->text();
  f.port = entries_.at("port")->text();
  f.remote_root = entries_.at("remote_root")->text();
  f.username = entries_.at("username")->text();
  f.host_key_fingerprint = entries_.at("host_key_fingerprint")->text();
  f.security = security();
  f.enabled = enabled_->isChecked();
  f.exclude_patterns = excludes_->toPlainText();
  f.permissions = permissions_->currentData().toString();
  f.ssh_key_file = entries_.at("ssh_key_file")->text();
  f.ssh_agent = agent_->isChecked();
  f.tls_certificate_fingerprint = entries_.at("tls_certificate_fingerprint")->text();
  f.delete_remote = mirror_->isChecked();
  f.max_delete = entries_.at("max_delete")->text();
  f.parallel_connections = entries_.at("parallel_connections")->text();
  f.allow_in_place = in_place_->isChecked();
  return f;
}

QString ProfileDialog::security() const {
  return security_->currentData().toString();
}

void ProfileDialog::set_security(const QString& security) {
  // A code the box does not list gives index -1, which clears the choice; security() then returns
  // an empty text.
  security_->setCurrentIndex(security_->findData(security));
}

void ProfileDialog::follow_security() {
  // At most one group is usable at a time: "sftp" opens the host key and the key file, an FTPS
  // mode the certificate pin, and plain "ftp" none of them.
  const std::string security = this->security().toStdString();
  const bool sftp = security == "sftp";
  const bool ftps = Profile::is_ftps_mode(security);
  // A field of another mode keeps its value, greyed out, and says why.
  const auto follow = [this](QWidget* widget, bool enabled, const QString& only) {
    widget->setEnabled(enabled);
    // The mode's hint goes on a line of its own below the field's explanation and disappears once
    // the field is usable again. Every widget with a Tooltip passed in here needs its entry in
    // mode_tips_, or at() throws.
    if (Tooltip* tip = tooltip_of(widget)) {
      tip->set_text(enabled ? mode_tips_.at(widget)
                            : mode_tips_.at(widget) + QStringLiteral("\n") + only);
    }
  };
  const QString only_sftp = QStringLiteral("Nur bei SFTP.");
  follow(entries_.at("host_key_fingerprint"), sftp, only_sftp);
  follow(entries_.at("ssh_key_file"), sftp, only_sftp);
  // Set directly and not through follow(), because the button has no text in mode_tips_.
  key_file_->setEnabled(sftp);
#ifdef _WIN32
  // libssh speaks to no agent on Windows; a value from the file stays.
  follow(
      agent_, false,
      QStringLiteral("Unter Windows wird die Anmeldung über den SSH-Agenten nicht unterstützt."));
#else
  follow(agent_, sftp, only_sftp);
#endif
  follow(entries_.at("tls_certificate_fingerprint"), ftps,
         QStringLiteral("Nur bei FTPS (explizit) und FTPS (implizit)."));
}

void ProfileDialog::save() {
  try {
    // Each attempt reads the form afresh and starts from the untouched edited_, so a refused save
    // leaves no trace in the next one.
    auto built = build_profile(fields(), edited_);
    if (auto* refusal = std::get_if<Refusal>(&built)) {
      prompter_.message(this, MessageKind::error, refusal->title, refusal->text);
      return;
    }
    // Stored before accept(), so whoever reacts to the dialog closing already finds the profile in
    // result_profile().
    result_ = std::get<Profile>(std::move(built));
    accept();
  } catch (const std::exception& e) {
    // Catches what build_profile() does not turn into a Refusal itself. The dialog stays open with
    // all its input, and no exception leaves the click handler.
    prompter_.message(this, MessageKind::error, QStringLiteral("Profil unvollständig"),
                      QString::fromStdString(e.what()));
  }
}

void ProfileDialog::choose_folder() {
  // Capturing by reference is fine here, since fill_from_chooser() calls the function before it
  // returns and does not keep it.
  fill_from_chooser(
      prompter_, this, entries_.at("local_root"), QStringLiteral("Ordnerauswahl"),
      [&] { return prompter_.folder(this, QStringLiteral("Lokalen Upload-Ordner auswählen")); });
}

void ProfileDialog::choose_key_file() {
  // The chosen path is only put into the entry; checked_key_file() sees it when the profile is
  // saved under SFTP.
  fill_from_chooser(
      prompter_, this, entries_.at("ssh_key_file"), QStringLiteral("Dateiauswahl"),
      [&] { return prompter_.file(this, QStringLiteral("Private Schlüsseldatei auswählen")); });
}

void ProfileDialog::keyPressEvent(QKeyEvent* event) {
  // Stops a Return that the focused widget has not used up, before QDialog can look for a button
  // to press. The pattern box handles Return itself, so new lines still work there. Other keys go
  // on to QDialog, where Escape rejects.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

void ProfileDialog::showEvent(QShowEvent* event) {
  // The base class goes first, then the window is activated so that the focus set on the name
  // takes effect. This happens on each show, not just the first.
  QDialog::showEvent(event);
  activateWindow();
  entries_.at("name")->setFocus();
}

}  // namespace tavrin::gui
