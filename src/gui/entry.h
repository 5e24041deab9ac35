#pragma once
// How the program reaches the window: the window and its toolkit live in a
// module of their own that only a window start loads, so that every other
// command starts without them. Only this header is shared with the program.

#include <optional>
#include <string>

#include "core/state/paths.h"

class QApplication;

// A Windows DLL offers only what it marks; the module marks its entry alone.
#if defined(_WIN32) && defined(TAVRIN_GUI_MODULE)
#define TAVRIN_GUI_ENTRY __declspec(dllexport)
#else
#define TAVRIN_GUI_ENTRY
#endif

namespace tavrin::gui {

// How the window starts.
struct GuiStart {
  // With its background monitor running (`tavrin gui --monitor`, the start
  // at login); with a tray the window then waits there.
  bool start_monitor = false;
};

}  // namespace tavrin::gui

// Runs the window until it is closed; returns its exit status. Exceptions
// pass through to the caller (the same compiler's runtime and types).
extern "C" TAVRIN_GUI_ENTRY int tavrin_gui_main(const tavrin::AppPaths* paths,
                                                const tavrin::gui::GuiStart* start);

namespace tavrin::gui {

inline constexpr const char* ENTRY_SYMBOL = "tavrin_gui_main";
using Entry = int (*)(const AppPaths*, const GuiStart*);

// The module's file name; it lies beside the program in the build tree and
// in the library folder of an installation.
#ifdef _WIN32
inline constexpr const char* MODULE_FILE = "tavrin-gui.dll";
#else
inline constexpr const char* MODULE_FILE = "tavrin-gui.so";
#endif

// The rest lives in the module and is declared here for its tests and
// picture tool; the program itself reaches the module only through the
// entry above.

// Why no window could appear in this session (the German message for
// standard error), or nothing when the platform Qt will choose answers. Qt
// itself ends the process with SIGABRT in that case, which a user started
// from a menu never sees explained.
[[nodiscard]] std::optional<std::string> unreachable_session();

// Readies the application object for the window: its names for the desktop
// (no display name, which Qt would append to every window title) and Qt's
// own German texts (file chooser, standard buttons, context menus). A
// second call changes nothing.
void prepare_application(QApplication& app);

}  // namespace tavrin::gui
