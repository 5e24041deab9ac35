#include "gui/verify_window.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "core/base/text.h"

namespace tavrin::gui {

QString verify_title(const QString& profile_name) {
  return QStringLiteral("Server prüfen: %1").arg(profile_name);
}

bool repair_possible(const VerifyResult& result) {
  // A file gone locally has nothing to upload again; one uploaded again
  // is put right.
  const auto still_here = [&](const std::string& name) {
    return std::find(result.gone_locally.begin(), result.gone_locally.end(), name) ==
               result.gone_locally.end() &&
           std::find(result.repaired.begin(), result.repaired.end(), name) == result.repaired.end();
  };
  return std::any_of(result.missing.begin(), result.missing.end(), still_here) ||
         std::any_of(result.different.begin(), result.different.end(), still_here);
}

QString verify_outcome_text(const VerifyResult& result) {
  // The verdict names what the lists below show: a server that agrees is
  // not called in step while edits wait to be uploaded.
  QString text =
      !result.server_agrees() && result.local_pending()
          ? QStringLiteral(
                "Der Server weicht von der Baseline ab, und lokale Änderungen sind "
                "noch nicht hochgeladen.")
      : !result.server_agrees() ? QStringLiteral("Der Server weicht von der Baseline ab.")
      : result.local_pending()  ? QStringLiteral("Lokale Änderungen sind noch nicht hochgeladen.")
      : !result.repaired.empty()
          ? QStringLiteral("Der Server stimmt nach der Reparatur mit der Baseline überein.")
          : QStringLiteral("Der Server stimmt mit der Baseline überein.");
  text += QStringLiteral(" %1 Dateien geprüft, %2.")
              .arg(result.checked)
              .arg(result.content ? QStringLiteral("Inhalte verglichen")
                                  : QStringLiteral("nur Größen verglichen"));
  const auto section = [&text](const QString& title, const std::vector<std::string>& names) {
    if (names.empty()) {
      return;
    }
    text += QStringLiteral("\n\n%1 (%2):").arg(title).arg(names.size());
    for (const auto& name : names) {
      text += QStringLiteral("\n  ") + QString::fromStdString(printable(name));
    }
  };
  // What the repair put right is listed once, under what it did; the
  // lists of faults keep what is still wrong.
  const auto still_wrong = [&result](const std::vector<std::string>& names) {
    std::vector<std::string> left;
    for (const auto& name : names) {
      if (std::find(result.repaired.begin(), result.repaired.end(), name) ==
          result.repaired.end()) {
        left.push_back(name);
      }
    }
    return left;
  };
  section(QStringLiteral("Fehlen auf dem Server"), still_wrong(result.missing));
  section(QStringLiteral("Auf dem Server anders"), still_wrong(result.different));
  section(QStringLiteral("Nur auf dem Server (werden nicht gelöscht)"), result.extra);
  section(QStringLiteral("Lokal neu, noch nicht hochgeladen"), result.unrecorded);
  section(QStringLiteral("Lokal nicht mehr vorhanden"), result.gone_locally);
  section(QStringLiteral("Lokal geändert, noch nicht hochgeladen"), result.changed_locally);
  section(QStringLiteral("Erneut hochgeladen"), result.repaired);
  if (!result.messages.empty()) {
    text += QStringLiteral("\n\nHinweise:");
    for (const auto& message : result.messages) {
      text += QStringLiteral("\n  ") + QString::fromStdString(message);
    }
  }
  if (repair_possible(result)) {
    text += QStringLiteral(
        "\n\n\"Reparieren\" lädt die fehlenden und abweichenden Dateien erneut hoch; auf dem "
        "Server wird nichts gelöscht.");
  }
  if (result.local_pending()) {
    text += QStringLiteral(
        "\n\nLokale Änderungen lädt \"Änderungen hochladen\" hoch; \"Reparieren\" lädt nur "
        "fehlende und abweichende Dateien erneut hoch.");
  }
  return text;
}

std::unique_ptr<QDialog> verify_dialog(QWidget* parent, const QString& title, const QString& text,
                                       bool can_repair) {
  auto dialog = std::make_unique<QDialog>(parent);
  dialog->setWindowTitle(title);
  auto* layout = new QVBoxLayout(dialog.get());
  // The first line is the verdict; the names below may be thousands.
  const qsizetype first_break = text.indexOf(QLatin1Char('\n'));
  auto* verdict = new QLabel(first_break < 0 ? text : text.left(first_break), dialog.get());
  verdict->setWordWrap(true);
  layout->addWidget(verdict);
  auto* details = new QPlainTextEdit(dialog.get());
  details->setReadOnly(true);
  details->setPlainText(first_break < 0 ? QString() : text.mid(first_break).trimmed());
  details->setMinimumSize(520, 260);
  details->setVisible(first_break >= 0);
  layout->addWidget(details);
  auto* buttons = new QDialogButtonBox(dialog.get());
  if (can_repair) {
    QPushButton* repair =
        buttons->addButton(QStringLiteral("Reparieren"), QDialogButtonBox::AcceptRole);
    repair->setToolTip(QStringLiteral(
        "Fehlende und abweichende Dateien erneut hochladen; es wird nichts gelöscht."));
  }
  QPushButton* close =
      buttons->addButton(QStringLiteral("Schließen"), QDialogButtonBox::RejectRole);
  close->setDefault(true);
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog.get(), &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog.get(), &QDialog::reject);
  layout->addWidget(buttons);
  return dialog;
}

}  // namespace tavrin::gui
