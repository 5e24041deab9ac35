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
#include <filesystem>
#include <functional>
#include <limits>
#include <system_error>

#include "core/base/errors.h"
#include "core/base/path_resolution.h"
#include "core/base/text.h"
#include "gui/prompter.h"
#include "gui/tooltip.h"

namespace tavrin::gui {
namespace {

std::string trimmed(const QString& text) {
  return text.trimmed().toStdString();
}

QString q(const std::string& text) {
  return QString::fromStdString(text);
}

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
  layout->setContentsMargins(5, 4, 0, 4);
  layout->addWidget(button);
  return cell;
}

// A chooser's answer into `entry`; a cancelled one changes nothing, a
// failing one is shown.
void fill_from_chooser(Prompter& prompter, QWidget* parent, QLineEdit* entry,
                       const QString& failure_title,
                       const std::function<std::optional<QString>()>& choose) {
  try {
    if (auto chosen = choose()) {
      entry->setText(*chosen);
    }
  } catch (const std::exception& e) {
    prompter.message(parent, MessageKind::error, failure_title, QString::fromStdString(e.what()));
  }
}

// Refused now rather than at the first login, with the command line's words.
std::optional<Refusal> missing_key_file(const std::string& key_file) {
  std::error_code ec;
  if (key_file.empty() || std::filesystem::exists(expand_user(key_file), ec)) {
    return std::nullopt;
  }
  return Refusal{QStringLiteral("Ungültige Eingabe"),
                 QStringLiteral("Schlüsseldatei nicht gefunden: ") + q(printable(key_file))};
}

}  // namespace

std::optional<std::int64_t> parse_port(const QString& text) {
  return parse_whole_number(text.trimmed().toStdString());
}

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
  const auto port = parse_port(fields.port);
  if (!port) {
    return Refusal{QStringLiteral("Ungültige Eingabe"),
                   QStringLiteral("Der Port muss eine Zahl sein.")};
  }
  Profile profile = edited.value_or(Profile{});
  if (!edited) {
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
  if (profile.security == "sftp") {
    if (auto refusal = missing_key_file(profile.ssh_key_file)) {
      return *refusal;
    }
  }
  profile.tls_certificate_fingerprint = trimmed(fields.tls_certificate_fingerprint);
  if (!profile.tls_certificate_fingerprint.empty()) {
    try {
      profile.tls_certificate_fingerprint =
          normalize_certificate_fingerprint(profile.tls_certificate_fingerprint);
    } catch (const ValueError& e) {
      return Refusal{QStringLiteral("Ungültige Eingabe"), QString::fromStdString(e.what())};
    }
  }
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
  setWindowTitle(profile ? QStringLiteral("Upload-Profil bearbeiten")
                         : QStringLiteral("Neues Upload-Profil"));
  setModal(true);

  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(12, 12, 12, 12);
  grid->setHorizontalSpacing(0);
  grid->setVerticalSpacing(0);
  grid->setColumnStretch(1, 1);

  const Profile initial = profile.value_or(Profile{});
  struct Row {
    const char* key;
    const char* label;
    QString value;
  };
  const Row rows[] = {
      {"name", "Name", q(initial.name)},
      {"local_root", "Lokaler Ordner", q(initial.local_root)},
      {"host", "Server", q(initial.host)},
      {"port", "Port", profile ? QString::number(initial.port) : QStringLiteral("21")},
      {"remote_root", "Entfernter Ordner", profile ? q(initial.remote_root) : QStringLiteral("/")},
      {"username", "Benutzername", q(initial.username)},
  };
  int row = 0;
  auto add_label = [&](const QString& text, int at) {
    auto* label = new QLabel(text + QLatin1Char(':'), this);
    label->setContentsMargins(0, 4, 8, 4);
    grid->addWidget(label, at, 0, Qt::AlignLeft | Qt::AlignVCenter);
  };
  for (const Row& r : rows) {
    add_label(QString::fromUtf8(r.label), row);
    auto* edit = new QLineEdit(r.value, this);
    edit->setMinimumWidth(edit->fontMetrics().averageCharWidth() * 65);
    auto* holder = new QWidget(this);
    auto* holder_layout = new QHBoxLayout(holder);
    holder_layout->setContentsMargins(0, 4, 0, 4);
    holder_layout->addWidget(edit);
    grid->addWidget(holder, row, 1);
    entries_.emplace(r.key, edit);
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
  security_->addItems({QStringLiteral("ftp"), QStringLiteral("ftps_explicit"),
                       QStringLiteral("ftps_implicit"), QStringLiteral("sftp")});
  const QString security = profile ? q(initial.security) : QStringLiteral("ftp");
  if (security_->findText(security) < 0) {
    security_->addItem(security);  // a value carried over from the file is kept
  }
  security_->setCurrentText(security);
  security_->setMinimumWidth(security_->fontMetrics().averageCharWidth() * 25 + 30);
  // Only a pick runs the switch, never typing in the port field.
  connect(security_, &QComboBox::activated, this, [this](int index) {
    QLineEdit* port = entries_.at("port");
    port->setText(switched_port(port->text(), security_->itemText(index)));
  });
  connect(security_, &QComboBox::currentTextChanged, this, [this] { follow_security(); });
  grid->addWidget(cell_of(this, security_, 4, 4, true), row++, 1);

  // The logins and the pin of one mode each, greyed out under the others.
  const auto add_entry = [&](const char* key, const QString& label, const std::string& value) {
    add_label(label, row);
    auto* edit = new QLineEdit(q(value), this);
    grid->addWidget(cell_of(this, edit, 4, 4, false), row++, 1);
    entries_.emplace(key, edit);
    return edit;
  };
  add_entry("host_key_fingerprint", QStringLiteral("SSH-Host-Key (SHA256)"),
            initial.host_key_fingerprint);
  add_entry("ssh_key_file", QStringLiteral("Schlüsseldatei"), initial.ssh_key_file)
      ->setPlaceholderText(QStringLiteral("leer: Anmeldung mit Kennwort, z. B. ~/.ssh/id_ed25519"));
  key_file_ = add_button(
      this, QStringLiteral("..."), [this] { choose_key_file(); },
      QStringLiteral("Private Schlüsseldatei für die SFTP-Anmeldung auswählen."), 3);
  grid->addWidget(button_cell(this, key_file_), row - 1, 2);
  agent_ = new QCheckBox(QStringLiteral("SSH-Agent verwenden"), this);
  agent_->setChecked(initial.ssh_agent);
  grid->addWidget(cell_of(this, agent_, 4, 4, true), row++, 1);
  add_entry("tls_certificate_fingerprint", QStringLiteral("TLS-Zertifikat (SHA256)"),
            initial.tls_certificate_fingerprint)
      ->setPlaceholderText(QStringLiteral("leer: das System prüft das Zertifikat"));
  follow_security();

  add_label(QStringLiteral("Dateirechte"), row);
  permissions_ = new QComboBox(this);
  permissions_->setEditable(false);
  permissions_->addItem(QStringLiteral("Vorgabe des Servers"), QStringLiteral("server"));
  permissions_->addItem(QStringLiteral("Wie lokal (chmod)"), QStringLiteral("local"));
  permissions_->setCurrentIndex(std::max(0, permissions_->findData(q(initial.permissions))));
  permissions_->setMinimumWidth(security_->minimumWidth());
  grid->addWidget(cell_of(this, permissions_, 4, 4, true), row++, 1);

  // A new profile starts with what no site should publish; an edited one
  // shows its own list, empty or not.
  auto* excludes_label = new QLabel(QStringLiteral("Ausschlussmuster:"), this);
  excludes_label->setContentsMargins(0, 8, 8, 4);
  grid->addWidget(excludes_label, row, 0, Qt::AlignLeft | Qt::AlignTop);
  excludes_ = new QPlainTextEdit(
      profile ? pattern_text(initial.exclude_patterns) : pattern_text(NEW_PROFILE_EXCLUDES), this);
  excludes_->setTabChangesFocus(true);
  excludes_->setLineWrapMode(QPlainTextEdit::NoWrap);
  excludes_->setPlaceholderText(QStringLiteral("Ein Muster pro Zeile, z. B. *.log"));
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
  enabled_->setChecked(profile && initial.enabled);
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
  // No key saves or cancels: Return and Escape do nothing here.
  for (QPushButton* b : {save_, cancel_}) {
    b->setAutoDefault(false);
    b->setDefault(false);
    buttons->addWidget(b);
  }
  connect(save_, &QPushButton::clicked, this, [this] { save(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
  grid->addLayout(buttons, row, 0, 1, 3);

  // Wider yes, taller no.
  setFixedHeight(sizeHint().height());
}

ProfileFields ProfileDialog::fields() const {
  ProfileFields f;
  f.name = entries_.at("name")->text();
  f.local_root = entries_.at("local_root")->text();
  f.host = entries_.at("host")->text();
  f.port = entries_.at("port")->text();
  f.remote_root = entries_.at("remote_root")->text();
  f.username = entries_.at("username")->text();
  f.host_key_fingerprint = entries_.at("host_key_fingerprint")->text();
  f.security = security_->currentText();
  f.enabled = enabled_->isChecked();
  f.exclude_patterns = excludes_->toPlainText();
  f.permissions = permissions_->currentData().toString();
  f.ssh_key_file = entries_.at("ssh_key_file")->text();
  f.ssh_agent = agent_->isChecked();
  f.tls_certificate_fingerprint = entries_.at("tls_certificate_fingerprint")->text();
  return f;
}

void ProfileDialog::follow_security() {
  const QString security = security_->currentText();
  const bool sftp = security == QLatin1String("sftp");
  const QString only_sftp = QStringLiteral("Nur bei sftp.");
  for (const char* key : {"host_key_fingerprint", "ssh_key_file"}) {
    entries_.at(key)->setEnabled(sftp);
    entries_.at(key)->setToolTip(sftp ? QString() : only_sftp);
  }
  key_file_->setEnabled(sftp);
#ifdef _WIN32
  // libssh speaks to no agent on Windows; a value from the file stays.
  agent_->setEnabled(false);
  agent_->setToolTip(
      QStringLiteral("Unter Windows wird die Anmeldung über den SSH-Agenten nicht unterstützt."));
#else
  agent_->setEnabled(sftp);
  agent_->setToolTip(sftp ? QString() : only_sftp);
#endif
  QLineEdit* pin = entries_.at("tls_certificate_fingerprint");
  const bool ftps = Profile::is_ftps_mode(security.toStdString());
  pin->setEnabled(ftps);
  pin->setToolTip(ftps ? QString() : QStringLiteral("Nur bei ftps_explicit und ftps_implicit."));
}

void ProfileDialog::save() {
  try {
    auto built = build_profile(fields(), edited_);
    if (auto* refusal = std::get_if<Refusal>(&built)) {
      prompter_.message(this, MessageKind::error, refusal->title, refusal->text);
      return;
    }
    result_ = std::get<Profile>(std::move(built));
    accept();
  } catch (const std::exception& e) {
    prompter_.message(this, MessageKind::error, QStringLiteral("Profil unvollständig"),
                      QString::fromStdString(e.what()));
  }
}

void ProfileDialog::choose_folder() {
  fill_from_chooser(
      prompter_, this, entries_.at("local_root"), QStringLiteral("Ordnerauswahl"),
      [&] { return prompter_.folder(this, QStringLiteral("Lokalen Upload-Ordner auswählen")); });
}

void ProfileDialog::choose_key_file() {
  fill_from_chooser(
      prompter_, this, entries_.at("ssh_key_file"), QStringLiteral("Dateiauswahl"),
      [&] { return prompter_.file(this, QStringLiteral("Private Schlüsseldatei auswählen")); });
}

void ProfileDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return ||
      event->key() == Qt::Key_Enter) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

void ProfileDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  activateWindow();
  entries_.at("name")->setFocus();
}

}  // namespace tavrin::gui
