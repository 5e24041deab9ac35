#pragma once
// How the program reaches the window: the window and its toolkit live in a
// module of their own that only a window start loads, so that every other
// command starts without them. Only this header is shared with the program.

#include "core/paths.h"

// Runs the window until it is closed; returns its exit status. Exceptions
// pass through to the caller (same runtime, same types).
extern "C" int tavrin_gui_main(const tavrin::AppPaths* paths);

namespace tavrin::gui {

inline constexpr const char* ENTRY_SYMBOL = "tavrin_gui_main";
using Entry = int (*)(const AppPaths*);

// The module's file name; it lies beside the program in the build tree and
// in the library folder of an installation.
inline constexpr const char* MODULE_FILE = "tavrin-gui.so";

}  // namespace tavrin::gui
