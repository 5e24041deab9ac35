#pragma once
// The window's answer to a server's keyboard-interactive questions beyond
// the password (a one-time code): a dialog on the window's thread while
// the action that logs in waits for it.

#include <QWidget>

#include "core/state/credentials.h"
#include "gui/prompter.h"

namespace tavrin::gui {

// Asks through `prompter` with `window` as the dialog's parent. Called on a
// worker thread, never on the window's own (it would wait for itself).
// Throws Error when the question goes unanswered or the window has closed.
[[nodiscard]] LoginPrompt window_login_prompt(QWidget* window, Prompter& prompter);

}  // namespace tavrin::gui
