#pragma once
// Runs one command of the table in-process, as the program dispatches it.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/command.h"

namespace tavrin::test {

// Parses `args` (after the command's name) as `spec` declares them and
// runs the handler on `ctx`; a usage error is thrown as CLI11's ParseError.
inline int run_command(const cli::CommandSpec& spec, std::vector<std::string> args,
                       cli::CommandContext& ctx) {
  CLI::App app;
  CLI::App* sub = app.add_subcommand(spec.name, spec.help);
  const cli::Handler handler = spec.setup(*sub);
  args.insert(args.begin(), spec.name);
  std::reverse(args.begin(), args.end());
  app.parse(args);
  return handler(ctx);
}

}  // namespace tavrin::test
