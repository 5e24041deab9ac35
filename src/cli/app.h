#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "core/base/cancel.h"
#include "core/state/paths.h"

namespace tavrin::cli {

// Runs the program with `args` (without the program name) and returns the
// exit status: 0 success, 1 failure before dispatch, 2 command failure or
// usage error, 130 interrupted.
// The desktop window over a prepared folder set; returns its exit status.
// The executable passes the real one; without it the window is missing
// from the build and starting it says so.
// `start_monitor`: the window starts with its background monitor running
// (the start at login).
using GuiLauncher = std::function<int(const AppPaths&, bool start_monitor)>;

int run(const std::vector<std::string>& args, const CancelToken& cancel, std::istream& in,
        std::ostream& out, std::ostream& err, const GuiLauncher& launch_gui = {});

}  // namespace tavrin::cli
