#pragma once
// The only place in the window where a profile is typed in. Builds a
// complete profile, carries over what the dialog does not show, and refuses
// to close with one that fails validation. Passwords are never entered here.

#include <QDialog>
#include <QString>
#include <map>
#include <optional>
#include <variant>

#include "core/model/models.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace tavrin::gui {

class Prompter;

// The texts the dialog reads, keyed like the profile's fields.
struct ProfileFields {
  QString name, local_root, host, port, remote_root, security, username, host_key_fingerprint;
  bool enabled = false;
  // One pattern a line; blanks around a line and empty lines do not count.
  QString exclude_patterns;
  QString permissions = QStringLiteral("server");
  // SFTP: the key file as typed ("~" allowed) and whether the agent is asked.
  QString ssh_key_file;
  bool ssh_agent = false;
  // FTPS: the pinned certificate, in any form normalize_certificate_fingerprint takes.
  QString tls_certificate_fingerprint;
  // Mirroring, and the most server files one run may delete.
  bool delete_remote = false;
  QString max_delete = QString::number(DEFAULT_MAX_DELETE);
  QString parallel_connections = QString::number(DEFAULT_PARALLEL_CONNECTIONS);
  bool allow_in_place = true;
};

// A security mode by the German name the window shows; a value the file
// holds that is no mode, as it is.
[[nodiscard]] QString security_name(const std::string& security);

// Why the dialog refuses to save: the error box's title and text.
struct Refusal {
  QString title;
  QString text;
};

// The profile the dialog saves for `fields`, with everything it does not
// show taken from `edited` (or the defaults of a new profile), or the
// refusal. A new profile gets a fresh "manual-" id.
[[nodiscard]] std::variant<Profile, Refusal> build_profile(const ProfileFields& fields,
                                                           const std::optional<Profile>& edited);

// The port text as a whole decimal number (blanks around it and a sign are
// accepted); a number too large for any port is kept out of range, so that
// validation names the range. Absent when it is not a number.
[[nodiscard]] std::optional<std::int64_t> parse_port(const QString& text);

// The port after picking `security`: 21 and 22 follow SFTP, others stay.
[[nodiscard]] QString switched_port(const QString& port, const QString& security);

class ProfileDialog final : public QDialog {
 public:
  ProfileDialog(QWidget* parent, const std::optional<Profile>& profile, Prompter& prompter);

  // The saved profile; absent until a save succeeded.
  [[nodiscard]] const std::optional<Profile>& result_profile() const { return result_; }

  // The entry of a field ("name", "local_root", "host", "port",
  // "remote_root", "username", "host_key_fingerprint", "ssh_key_file",
  // "tls_certificate_fingerprint", "max_delete", "parallel_connections").
  [[nodiscard]] QLineEdit* entry(const std::string& key) const { return entries_.at(key); }
  [[nodiscard]] QComboBox* security_box() const { return security_; }
  [[nodiscard]] QCheckBox* enabled_box() const { return enabled_; }
  [[nodiscard]] QComboBox* permissions_box() const { return permissions_; }
  [[nodiscard]] QPlainTextEdit* excludes_box() const { return excludes_; }
  [[nodiscard]] QPushButton* save_button() const { return save_; }
  [[nodiscard]] QPushButton* cancel_button() const { return cancel_; }
  [[nodiscard]] QPushButton* folder_button() const { return folder_; }
  [[nodiscard]] QPushButton* key_file_button() const { return key_file_; }
  [[nodiscard]] QCheckBox* agent_box() const { return agent_; }
  [[nodiscard]] QCheckBox* mirror_box() const { return mirror_; }
  [[nodiscard]] QCheckBox* in_place_box() const { return in_place_; }
  // The security box's choice as the profile names it ("sftp", ...).
  [[nodiscard]] QString security() const;
  void set_security(const QString& security);
  [[nodiscard]] ProfileFields fields() const;

  // "Speichern": closes with the profile, or shows why not and stays open.
  void save();
  // The folder chooser behind "...".
  void choose_folder();
  // The file chooser behind the key file's "…".
  void choose_key_file();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  std::optional<Profile> edited_;
  std::optional<Profile> result_;
  Prompter& prompter_;
  std::map<std::string, QLineEdit*> entries_;
  QComboBox* security_ = nullptr;
  QCheckBox* enabled_ = nullptr;
  QComboBox* permissions_ = nullptr;
  QPlainTextEdit* excludes_ = nullptr;
  QPushButton* save_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* folder_ = nullptr;
  QPushButton* key_file_ = nullptr;
  QCheckBox* agent_ = nullptr;
  QCheckBox* mirror_ = nullptr;
  QCheckBox* in_place_ = nullptr;
  // What each mode-bound field explains, before the word on its mode.
  std::map<QWidget*, QString> mode_tips_;
  // Enables the fields the chosen security mode uses; the others keep
  // their values, greyed out, so the dialog keeps its height.
  void follow_security();
};

}  // namespace tavrin::gui
