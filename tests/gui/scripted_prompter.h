#pragma once
// Answers the window's boxes and prompts from a script and records every
// one of them, so tests can check what a person would have seen.

#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "gui/prompter.h"

namespace tavrin::test {

class ScriptedPrompter final : public gui::Prompter {
 public:
  // "info|title|text", "warning|…", "error|…", "question|title|text",
  // "certificate|title|text" (answered from `answers`: true trusts),
  // "verify|title|text|repair?" (answered from `answers` when repair is
  // offered),
  // "text|title|label|initial|password?", "folder|title", "file|title", "dialog|new" or
  // "dialog|{id}".
  QStringList shown;
  std::deque<bool> answers;  // questions; empty: no
  // Answers of prompts and folder choosers; a null QString or none left: cancel.
  std::deque<QString> texts;
  std::deque<QString> folders;
  std::deque<QString> files;
  // The profile dialog; empty: cancelled.
  std::function<std::optional<Profile>(QWidget*, const std::optional<Profile>&)> dialog;

  void message(QWidget* parent, gui::MessageKind kind, const QString& title,
               const QString& text) override;
  bool question(QWidget* parent, const QString& title, const QString& text) override;
  std::optional<QString> text(QWidget* parent, const QString& title, const QString& label,
                              const QString& initial, bool password) override;
  std::optional<QString> folder(QWidget* parent, const QString& title) override;
  std::optional<QString> file(QWidget* parent, const QString& title) override;
  bool verify_outcome(QWidget* parent, const QString& title, const QString& text,
                      bool can_repair) override;
  bool certificate_refused(QWidget* parent, const QString& title, const QString& text) override;
  std::optional<Profile> edit_profile(QWidget* parent,
                                      const std::optional<Profile>& profile) override;
  // Recorded as "plan|title|summary"; answered from `answers`, and the plan
  // kept in `plans`.
  bool confirm_plan(QWidget* parent, const QString& title, const gui::PlanPreview& plan) override;
  std::vector<gui::PlanPreview> plans;

  // Entries of `shown` that start with `prefix`.
  [[nodiscard]] QStringList starting(const QString& prefix) const;

 private:
  // The next of `answers`; none left: no.
  bool next_answer();
};

}  // namespace tavrin::test
