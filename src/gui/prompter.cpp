/*
 * Answers each prompt with a modal Qt dialog that blocks in exec() until the user is done, then
 * reduces the outcome to a bool or an optional. Only an explicit acceptance counts as yes; a
 * cancelled text, folder or file prompt comes back as nullopt. The question and certificate boxes
 * are built by free functions and run by the matching methods, so a box can be had without being
 * shown. No state is kept between calls.
 */
#include "gui/prompter.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFontMetrics>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <algorithm>

#include "gui/preview_dialog.h"
#include "gui/profile_dialog.h"
#include "gui/verify_window.h"

namespace tavrin::gui {

void QtPrompter::message(QWidget* parent, MessageKind kind, const QString& title,
                         const QString& text) {
  switch (kind) {
    case MessageKind::information:
      QMessageBox::information(parent, title, text);
      break;
    case MessageKind::warning:
      QMessageBox::warning(parent, title, text);
      break;
    case MessageKind::error:
      QMessageBox::critical(parent, title, text);
      break;
  }
}

// The buttons keep their standard identities and only their labels change, so the result of exec()
// can still be compared with Yes. With No as the default, a stray Enter declines.
std::unique_ptr<QMessageBox> question_box(QWidget* parent, const QString& title,
                                          const QString& text) {
  auto box = std::make_unique<QMessageBox>(QMessageBox::Question, title, text,
                                           QMessageBox::Yes | QMessageBox::No, parent);
  box->setDefaultButton(QMessageBox::No);
  box->button(QMessageBox::Yes)->setText(QStringLiteral("Ja"));
  box->button(QMessageBox::No)->setText(QStringLiteral("Nein"));
  return box;
}

// Both buttons are custom ones, so callers tell them apart by role and not by a standard button
// value. The single reject-role button is also what Escape triggers.
std::unique_ptr<QMessageBox> certificate_box(QWidget* parent, const QString& title,
                                             const QString& text) {
  auto box = std::make_unique<QMessageBox>(QMessageBox::Warning, title, text, QMessageBox::NoButton,
                                           parent);
  box->addButton(QStringLiteral("Zertifikat vertrauen …"), QMessageBox::AcceptRole);
  // Closing is what a hurried click does: trusting takes a deliberate one.
  box->setDefaultButton(box->addButton(QStringLiteral("Schließen"), QMessageBox::RejectRole));
  return box;
}

bool QtPrompter::certificate_refused(QWidget* parent, const QString& title, const QString& text) {
  const auto box = certificate_box(parent, title, text);
  box->exec();
  // For custom buttons the value exec() returns is opaque, so the role of the clicked button
  // decides.
  return box->buttonRole(box->clickedButton()) == QMessageBox::AcceptRole;
}

bool QtPrompter::question(QWidget* parent, const QString& title, const QString& text) {
  return question_box(parent, title, text)->exec() == QMessageBox::Yes;
}

std::optional<QString> QtPrompter::text(QWidget* parent, const QString& title, const QString& label,
                                        const QString& initial, bool password) {
  QInputDialog dialog(parent);
  dialog.setWindowTitle(title);
  dialog.setLabelText(label);
  dialog.setInputMode(QInputDialog::TextInput);
  dialog.setTextValue(initial);
  // A narrow box cuts its title short ("Upload… daten"): the entry makes it
  // wide enough for the title beside the frame's buttons (the dialog's own
  // minimum is its layout's).
  const int wanted =
      QFontMetrics(QApplication::font("QMdiSubWindowTitleBar")).horizontalAdvance(title) + 160;
  // QInputDialog offers no accessor for its line edit, so it is looked up among the children. The
  // larger width wins: a title 300 pixels wide asks for 460, while a very short one may leave the
  // entry at its own size hint.
  for (auto* edit : dialog.findChildren<QLineEdit*>()) {
    edit->setMinimumWidth(std::max(edit->minimumSizeHint().width(), wanted));
  }

  // Qt's own texts are English unless its translation is installed.
  dialog.setOkButtonText(QStringLiteral("OK"));
  dialog.setCancelButtonText(QStringLiteral("Abbrechen"));
  if (password) {
    dialog.setTextEchoMode(QLineEdit::Password);
    // The style's bullet would do too; the spelled-out "*" is what users
    // were told they would see.
    for (auto* edit : dialog.findChildren<QLineEdit*>()) {
      // 42 is the character code of "*". The style sheet only picks the mask; the Password echo
      // mode set above does the hiding.
      edit->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));
    }
  }
  // Cancelling gives nullopt, while confirming an empty entry gives an empty string, so callers
  // can tell the two apart.
  if (dialog.exec() != QDialog::Accepted) {
    return std::nullopt;
  }
  return dialog.textValue();
}

bool QtPrompter::confirm_plan(QWidget* parent, const QString& title, const PlanPreview& plan) {
  return PreviewDialog(parent, title, plan).exec() == QDialog::Accepted;
}

// Acceptance of the dialog is read as the request for the repair; closing it any other way gives
// false.
bool QtPrompter::verify_outcome(QWidget* parent, const QString& title, const QString& text,
                                bool can_repair) {
  return verify_dialog(parent, title, text, can_repair)->exec() == QDialog::Accepted;
}

std::optional<QString> QtPrompter::folder(QWidget* parent, const QString& title) {
  QFileDialog dialog(parent, title);
  dialog.setFileMode(QFileDialog::Directory);
  // ShowDirsOnly takes effect only in the Directory file mode, so both settings belong together.
  dialog.setOption(QFileDialog::ShowDirsOnly);
  // Where the platform has no chooser of its own, Qt's stands in; these are
  // its texts as Qt's German translation has them, so they read German even
  // without it.
  dialog.setLabelText(QFileDialog::LookIn, QStringLiteral("Suchen in:"));
  dialog.setLabelText(QFileDialog::FileName, QStringLiteral("Verzeichnis:"));
  dialog.setLabelText(QFileDialog::FileType, QStringLiteral("Dateien des Typs:"));
  dialog.setLabelText(QFileDialog::Accept, QStringLiteral("&Auswählen"));
  dialog.setLabelText(QFileDialog::Reject, QStringLiteral("Abbrechen"));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
    return std::nullopt;
  }
  const QString chosen = dialog.selectedFiles().constFirst();
  // An accepted dialog may still carry an empty path; it counts as cancelled, so a returned folder
  // is never an empty string.
  if (chosen.isEmpty()) {
    return std::nullopt;
  }
  return chosen;
}

std::optional<QString> QtPrompter::file(QWidget* parent, const QString& title) {
  QFileDialog dialog(parent, title);
  dialog.setFileMode(QFileDialog::ExistingFile);
  // Keys live in a hidden folder: start there and show hidden files.
  dialog.setFilter(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
  // Without that folder the dialog keeps its own starting directory, and hidden entries are shown
  // all the same.
  if (const QDir ssh(QDir::home().filePath(QStringLiteral(".ssh"))); ssh.exists()) {
    dialog.setDirectory(ssh);
  }
  dialog.setLabelText(QFileDialog::LookIn, QStringLiteral("Suchen in:"));
  dialog.setLabelText(QFileDialog::FileName, QStringLiteral("Dateiname:"));
  dialog.setLabelText(QFileDialog::FileType, QStringLiteral("Dateien des Typs:"));
  dialog.setLabelText(QFileDialog::Accept, QStringLiteral("&Auswählen"));
  dialog.setLabelText(QFileDialog::Reject, QStringLiteral("Abbrechen"));
  // The same three cases as in folder() give nullopt: not accepted, nothing selected, or an empty
  // first path.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty() ||
      dialog.selectedFiles().constFirst().isEmpty()) {
    return std::nullopt;
  }
  return dialog.selectedFiles().constFirst();
}

std::optional<Profile> QtPrompter::edit_profile(QWidget* parent,
                                                const std::optional<Profile>& profile) {
  ProfileDialog dialog(parent, profile, *this);
  // The result of exec() is ignored on purpose: whether there is a profile to return is decided by
  // result_profile() alone, read while the dialog still exists. The dialog also receives this
  // prompter.
  dialog.exec();
  return dialog.result_profile();
}

}  // namespace tavrin::gui
