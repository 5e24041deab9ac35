#pragma once
// The plan of a change run before it runs: what a dry run of it would
// upload and delete, the deletions its guard holds back, and its notes.

#include <QDialog>
#include <QString>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/model/models.h"
#include "core/state/paths.h"

class QTabWidget;

namespace tavrin::gui {

struct PlanPreview {
  std::vector<std::string> uploads;    // profile-relative, in the run's order
  std::vector<std::string> deletions;  // server files, folders ending in "/", sorted
  std::int64_t withheld = 0;           // deletions the guard holds back
  // Why deletions are held back (the guard, names spelled like a local one).
  std::vector<std::string> deletion_notes;
  // The run's other notes (unreadable files, listing doubts, a first run's account).
  std::vector<std::string> notes;
};

// Whether "Änderungen hochladen" shows the plan first: the window's own
// setting, in the settings file beside the profiles; on unless switched off.
[[nodiscard]] bool preview_setting(const AppPaths& paths);
void save_preview_setting(const AppPaths& paths, bool enabled);

// The plan in a dry run's result (RunResult::dry_run).
[[nodiscard]] PlanPreview plan_preview(const RunResult& dry_run);

// "3 Dateien hochladen, 1 Serverdatei löschen, 2 Löschungen zurückgehalten."
[[nodiscard]] QString plan_summary(const PlanPreview& plan);

// "Vorschau: {profile name}".
[[nodiscard]] QString preview_title(const QString& profile_name);

// The dialog: the summary, a tab each for the uploads, the deletions and
// the notes, "Hochladen" and "Abbrechen" (the default, and Escape). The
// caller runs it; accepted means the run goes ahead.
class PreviewDialog final : public QDialog {
 public:
  PreviewDialog(QWidget* parent, const QString& title, const PlanPreview& plan);
  [[nodiscard]] QTabWidget* tabs() const { return tabs_; }

 private:
  QTabWidget* tabs_ = nullptr;
};

}  // namespace tavrin::gui
