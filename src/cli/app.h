#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "core/cancel.h"

namespace tavrin::cli {

// Runs the program with `args` (without the program name) and returns the
// exit status: 0 success, 1 failure before dispatch, 2 command failure or
// usage error, 130 interrupted.
int run(const std::vector<std::string>& args, const CancelToken& cancel, std::istream& in,
        std::ostream& out, std::ostream& err);

}  // namespace tavrin::cli
