#include "gui/scripted_prompter.h"

namespace tavrin::test {
namespace {

std::optional<QString> take(std::deque<QString>& answers) {
  if (answers.empty()) {
    return std::nullopt;
  }
  const QString answer = answers.front();
  answers.pop_front();
  if (answer.isNull()) {
    return std::nullopt;
  }
  return answer;
}

}  // namespace

void ScriptedPrompter::message(QWidget*, gui::MessageKind kind, const QString& title,
                               const QString& text) {
  const char* name = kind == gui::MessageKind::information ? "info"
                     : kind == gui::MessageKind::warning   ? "warning"
                                                           : "error";
  shown << QStringLiteral("%1|%2|%3").arg(QString::fromLatin1(name), title, text);
}

bool ScriptedPrompter::next_answer() {
  if (answers.empty()) {
    return false;
  }
  const bool answer = answers.front();
  answers.pop_front();
  return answer;
}

bool ScriptedPrompter::question(QWidget*, const QString& title, const QString& text) {
  shown << QStringLiteral("question|%1|%2").arg(title, text);
  return next_answer();
}

bool ScriptedPrompter::confirm_plan(QWidget*, const QString& title, const gui::PlanPreview& plan) {
  shown << QStringLiteral("plan|%1|%2").arg(title, gui::plan_summary(plan));
  plans.push_back(plan);
  return next_answer();
}

bool ScriptedPrompter::certificate_refused(QWidget*, const QString& title, const QString& text) {
  shown << QStringLiteral("certificate|%1|%2").arg(title, text);
  return next_answer();
}

std::optional<QString> ScriptedPrompter::text(QWidget*, const QString& title, const QString& label,
                                              const QString& initial, bool password) {
  shown << QStringLiteral("text|%1|%2|%3|%4")
               .arg(title, label, initial,
                    password ? QStringLiteral("password") : QStringLiteral("plain"));
  return take(texts);
}

std::optional<QString> ScriptedPrompter::folder(QWidget*, const QString& title) {
  shown << QStringLiteral("folder|%1").arg(title);
  return take(folders);
}

std::optional<QString> ScriptedPrompter::file(QWidget*, const QString& title) {
  shown << QStringLiteral("file|%1").arg(title);
  return take(files);
}

bool ScriptedPrompter::verify_outcome(QWidget*, const QString& title, const QString& text,
                                      bool can_repair) {
  shown << QStringLiteral("verify|%1|%2|%3")
               .arg(title, text, can_repair ? QStringLiteral("repair") : QStringLiteral("-"));
  return can_repair && next_answer();
}

std::optional<Profile> ScriptedPrompter::edit_profile(QWidget* parent,
                                                      const std::optional<Profile>& profile) {
  shown << QStringLiteral("dialog|%1")
               .arg(profile ? QString::fromStdString(profile->id) : QStringLiteral("new"));
  if (!dialog) {
    return std::nullopt;
  }
  return dialog(parent, profile);
}

QStringList ScriptedPrompter::starting(const QString& prefix) const {
  QStringList out;
  for (const QString& s : shown) {
    if (s.startsWith(prefix)) {
      out << s;
    }
  }
  return out;
}

}  // namespace tavrin::test
