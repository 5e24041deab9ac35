#pragma once
// What the window shows of a check of the server against the baseline.

#include <QString>
#include <memory>

#include "core/run/verify.h"

class QDialog;
class QWidget;

namespace tavrin::gui {

// "Server prüfen: {profile name}".
[[nodiscard]] QString verify_title(const QString& profile_name);

// The outcome in words, every difference by name.
[[nodiscard]] QString verify_outcome_text(const VerifyResult& result);

// Whether a repair has anything to upload.
[[nodiscard]] bool repair_possible(const VerifyResult& result);

// The outcome window: the text in a read-only field that scrolls, a button
// "Reparieren" when `can_repair`, and "Schließen". The caller runs it;
// accepted means the repair was asked for.
[[nodiscard]] std::unique_ptr<QDialog> verify_dialog(QWidget* parent, const QString& title,
                                                     const QString& text, bool can_repair);

}  // namespace tavrin::gui
