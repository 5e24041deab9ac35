/*
 * Turns the result of a dry run into a plan and shows it in a modal dialog before anything is
 * uploaded. plan_preview() reduces a RunResult to a PlanPreview, and the dialog's constructor
 * takes its summary line, its tabs and the optional sentences of its introduction from that. The
 * dialog starts no upload itself: its two buttons only accept or reject it, and the caller acts on
 * the outcome. Separately, a pair of functions reads and writes the flag for the preview in an INI
 * file in the config directory, opening that file anew on each call.
 */
#include "gui/preview_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QStringListModel>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

#include "platform/utf8_path.h"

namespace tavrin::gui {
namespace {

// Reads the bytes as UTF-8, so names with umlauts survive.
QString q(const std::string& text) {
  return QString::fromStdString(text);
}

QStringList listed(const std::vector<std::string>& names) {
  QStringList out;
  out.reserve(static_cast<qsizetype>(names.size()));
  for (const std::string& name : names) {
    out << q(name);
  }
  return out;
}

// Names one per line in a list that scrolls; thousands of them stay quick.
QWidget* name_list_view(QWidget* parent, const std::vector<std::string>& names,
                        const QString& empty) {
  // An empty list becomes a centred sentence, so the tab doesn't look as if its content failed to
  // load.
  if (names.empty()) {
    auto* none = new QLabel(empty, parent);
    none->setAlignment(Qt::AlignCenter);
    return none;
  }
  auto* view = new QListView(parent);
  // With equal row heights the view need not measure each row, which keeps long lists quick.
  view->setUniformItemSizes(true);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // setModel() doesn't take ownership; the view as parent is what deletes the model along with it.
  view->setModel(new QStringListModel(listed(names), view));
  return view;
}

// The key in users' settings files: renaming it would drop a saved choice and bring back the
// default.
constexpr const char* kPreviewKey = "vorschau_vor_dem_hochladen";

QString settings_file(const AppPaths& paths) {
  return q(platform::utf8_from_path(paths.config_dir / "fenster.ini"));
}

}  // namespace

// Without a file or a stored value the preview is on.
bool preview_setting(const AppPaths& paths) {
  return QSettings(settings_file(paths), QSettings::IniFormat)
      .value(QString::fromLatin1(kPreviewKey), true)
      .toBool();
}

void save_preview_setting(const AppPaths& paths, bool enabled) {
  QSettings settings(settings_file(paths), QSettings::IniFormat);
  settings.setValue(QString::fromLatin1(kPreviewKey), enabled);
  // Writes the value out before returning, so a following preview_setting() reads it.
  settings.sync();
}

PlanPreview plan_preview(const RunResult& r) {
  PlanPreview plan;
  plan.uploads = r.would_upload;
  plan.deletions = r.would_delete;
  plan.withheld = r.withheld_deletions;
  plan.deletion_notes = r.deletion_notes;
  // A dry run's messages name its planned files too (for the command
  // line); here they have their tab.
  const std::set<std::string> planned(r.would_upload.begin(), r.would_upload.end());
  // Only a message equal to a planned name in full is dropped; the rest keep their order. With
  // "a.html" planned, the messages "a.html" and "a.html: Hinweis" leave just the second.
  for (const std::string& message : r.messages) {
    if (!planned.contains(message)) {
      plan.notes.push_back(message);
    }
  }
  return plan;
}

// Example: three uploads and the deletions "alt.html" and "bilder/" give "3 Dateien hochladen, 1
// Serverdatei und 1 Ordner löschen." The upload part stays even at zero, unless there are no
// deletions and none withheld either.
QString plan_summary(const PlanPreview& plan) {
  const auto count = [](std::size_t n, const char* one, const char* many) {
    return QStringLiteral("%1 %2").arg(n).arg(QString::fromUtf8(n == 1 ? one : many));
  };
  if (plan.uploads.empty() && plan.deletions.empty() && plan.withheld == 0) {
    return QStringLiteral("Nichts hochzuladen und nichts zu löschen.");
  }
  QStringList parts;
  parts << count(plan.uploads.size(), "Datei hochladen", "Dateien hochladen");
  // A trailing slash is all that tells a folder from a file among the deletions.
  const auto folders = static_cast<std::size_t>(
      std::count_if(plan.deletions.begin(), plan.deletions.end(),
                    [](const std::string& name) { return name.ends_with('/'); }));
  const std::size_t files = plan.deletions.size() - folders;
  if (files > 0 && folders > 0) {
    parts << QStringLiteral("%1 und %2 löschen")
                 .arg(count(files, "Serverdatei", "Serverdateien"),
                      count(folders, "Ordner", "Ordner"));
  } else if (files > 0) {
    parts << count(files, "Serverdatei löschen", "Serverdateien löschen");
  } else if (folders > 0) {
    parts << count(folders, "Ordner löschen", "Ordner löschen");
  }
  if (plan.withheld > 0) {
    parts << count(static_cast<std::size_t>(plan.withheld), "Löschung zurückgehalten",
                   "Löschungen zurückgehalten");
  }
  return parts.join(QStringLiteral(", ")) + QLatin1Char('.');
}

QString preview_title(const QString& profile_name) {
  return QStringLiteral("Vorschau: %1").arg(profile_name);
}

PreviewDialog::PreviewDialog(QWidget* parent, const QString& title, const PlanPreview& plan)
    : QDialog(parent) {
  setWindowTitle(title);
  setModal(true);
  resize(720, 480);
  auto* column = new QVBoxLayout(this);
  auto* summary = new QLabel(plan_summary(plan), this);
  summary->setObjectName(QStringLiteral("plan-summary"));
  QFont bold = summary->font();
  bold.setBold(true);
  summary->setFont(bold);
  column->addWidget(summary);
  QString intro = QStringLiteral(
      "So sähe der Lauf jetzt aus. Mit „Hochladen“ liest Tavrin den Ordner und den Server "
      "erneut, wie jeder Lauf: Was sich seit dieser Vorschau geändert hat, geht so hinaus, wie "
      "es dann ist. Von der Vorschau wird nichts aufbewahrt.");
  // Both checks go by how a note begins, so rewording these notes where they are made would
  // silently lose the matching sentence below.
  const bool guarded =
      std::any_of(plan.deletion_notes.begin(), plan.deletion_notes.end(),
                  [](const std::string& note) { return note.starts_with("Löschschutz:"); });
  const bool spelled = std::any_of(
      plan.deletion_notes.begin(), plan.deletion_notes.end(),
      [](const std::string& note) { return note.starts_with("Nicht gelöscht, da sich"); });
  if (spelled) {
    intro += QStringLiteral(
        " Serverdateien, die sich von einer lokalen nur in der Schreibweise unterscheiden, prüft "
        "der Lauf nach dem Hochladen erneut: Zeigt der Server dann beide, löscht er die "
        "abweichend geschriebene.");
  }
  if (guarded) {
    intro += QStringLiteral(
        " Sind es mehr Löschungen, als das Profil erlaubt, fragt Tavrin beim Hochladen eigens "
        "nach.");
  }
  auto* text = new QLabel(intro, this);
  text->setWordWrap(true);
  column->addWidget(text);
  tabs_ = new QTabWidget(this);
  tabs_->addTab(name_list_view(tabs_, plan.uploads, QStringLiteral("Keine Datei ist hochzuladen.")),
                QStringLiteral("Hochladen (%1)").arg(plan.uploads.size()));
  tabs_->addTab(
      name_list_view(tabs_, plan.deletions, QStringLiteral("Auf dem Server wird nichts gelöscht.")),
      QStringLiteral("Löschen (%1)").arg(plan.deletions.size()));
  // Deletion notes come first, and the tab's number counts both kinds.
  std::vector<std::string> notes = plan.deletion_notes;
  notes.insert(notes.end(), plan.notes.begin(), plan.notes.end());
  auto* note_view = new QPlainTextEdit(tabs_);
  note_view->setReadOnly(true);
  note_view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // Long notes wrap, so a blank line marks where the next one starts.
  note_view->setPlainText(notes.empty() ? QStringLiteral("Keine Hinweise.")
                                        : listed(notes).join(QStringLiteral("\n\n")));
  tabs_->addTab(note_view, QStringLiteral("Hinweise (%1)").arg(notes.size()));
  column->addWidget(tabs_, 1);
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* go = buttons->addButton(QStringLiteral("Hochladen"), QDialogButtonBox::AcceptRole);
  QPushButton* cancel =
      buttons->addButton(QStringLiteral("Abbrechen"), QDialogButtonBox::RejectRole);
  // Enter must not start an upload: with auto-default off, it goes to the default button,
  // "Abbrechen", even while "Hochladen" has the focus. Without an explicit default the button box
  // would pick the accepting button when shown.
  go->setAutoDefault(false);
  cancel->setDefault(true);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  column->addWidget(buttons);
}

}  // namespace tavrin::gui
