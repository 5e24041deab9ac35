#include "gui/login_prompt.h"

#include <QMetaObject>
#include <QPointer>
#include <memory>
#include <mutex>
#include <optional>

#include "core/base/errors.h"

namespace tavrin::gui {

LoginPrompt window_login_prompt(QWidget* window, Prompter& prompter) {
  const QPointer<QWidget> parent(window);
  // Several connections may log in at once; the user sees one question at
  // a time.
  auto one_at_a_time = std::make_shared<std::mutex>();
  return [parent, &prompter, one_at_a_time](const LoginQuestion& question) -> std::string {
    const std::lock_guard lock(*one_at_a_time);
    QString label = QStringLiteral("Der Server %1 fragt bei der Anmeldung:\n")
                        .arg(QString::fromStdString(question.server));
    if (!question.instruction.empty()) {
      label += QString::fromStdString(question.instruction) + QLatin1Char('\n');
    }
    label += QString::fromStdString(question.prompt);
    std::optional<QString> answer;
    QWidget* target = parent.data();
    // Blocking: the worker waits here until the dialog is closed; a window
    // that went away meanwhile discards the call and leaves no answer.
    const bool asked = target != nullptr &&
                       QMetaObject::invokeMethod(
                           target,
                           [&] {
                             answer = prompter.text(parent.data(), QStringLiteral("SSH-Anmeldung"),
                                                    label, QString(), !question.echo);
                           },
                           Qt::BlockingQueuedConnection);
    if (!asked || !answer) {
      throw Error("SSH-Anmeldung abgebrochen: Die Frage des Servers „" + question.prompt +
                  "“ wurde nicht beantwortet");
    }
    return answer->toStdString();
  };
}

}  // namespace tavrin::gui
