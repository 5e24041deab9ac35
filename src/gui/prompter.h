#pragma once
// Every question, message box, text prompt, folder chooser and profile
// dialog the window opens goes through this seam, so tests can answer them
// without a person at the screen.

#include <QString>
#include <memory>
#include <optional>

#include "core/model/models.h"
#include "gui/preview_dialog.h"

class QMessageBox;
class QWidget;

namespace tavrin::gui {

enum class MessageKind { information, warning, error };

class Prompter {
 public:
  virtual ~Prompter() = default;

  // A message box with one OK button; returns when it is confirmed.
  virtual void message(QWidget* parent, MessageKind kind, const QString& title,
                       const QString& text) = 0;
  // A yes/no question; true for yes.
  virtual bool question(QWidget* parent, const QString& title, const QString& text) = 0;
  // A one-line text prompt; absent when cancelled. With `password` every
  // typed character shows as "*".
  virtual std::optional<QString> text(QWidget* parent, const QString& title, const QString& label,
                                      const QString& initial, bool password) = 0;
  // The platform's folder chooser; absent when cancelled.
  virtual std::optional<QString> folder(QWidget* parent, const QString& title) = 0;
  // The platform's chooser of an existing file; absent when cancelled.
  virtual std::optional<QString> file(QWidget* parent, const QString& title) = 0;
  // The outcome of a check of the server, with a button for the repair
  // when `can_repair`; true when the repair was asked for.
  virtual bool verify_outcome(QWidget* parent, const QString& title, const QString& text,
                              bool can_repair) = 0;
  // A refused TLS certificate with its details, offering the step
  // "Zertifikat vertrauen"; true when the user takes it.
  virtual bool certificate_refused(QWidget* parent, const QString& title, const QString& text) = 0;
  // The profile dialog, modal, for a new (`profile` absent) or an edited
  // profile; the saved profile, or absent when the user did not save.
  virtual std::optional<Profile> edit_profile(QWidget* parent,
                                              const std::optional<Profile>& profile) = 0;
  // The plan of a change run before it runs (PreviewDialog); true when the
  // user says "Hochladen".
  virtual bool confirm_plan(QWidget* parent, const QString& title, const PlanPreview& plan) = 0;
};

// The yes/no box QtPrompter::question shows: "Ja" and "Nein", "Nein" the
// default. The caller runs it.
[[nodiscard]] std::unique_ptr<QMessageBox> question_box(QWidget* parent, const QString& title,
                                                        const QString& text);

// The box QtPrompter::certificate_refused shows: "Zertifikat vertrauen …"
// and "Schließen", the latter the default. The caller runs it; the trust
// button is the box's accept role.
[[nodiscard]] std::unique_ptr<QMessageBox> certificate_box(QWidget* parent, const QString& title,
                                                           const QString& text);

// The real boxes and dialogs.
class QtPrompter final : public Prompter {
 public:
  void message(QWidget* parent, MessageKind kind, const QString& title,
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
  bool confirm_plan(QWidget* parent, const QString& title, const PlanPreview& plan) override;
};

}  // namespace tavrin::gui
