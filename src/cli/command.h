#pragma once
// What every command handler gets, and how commands join the table.

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/logging_utils.h"
#include "core/models.h"
#include "core/paths.h"

namespace CLI {
class App;
}

namespace tavrin::cli {

// The frame a command runs in: prepared home folder, application log and
// the profile list as loaded before dispatch.
struct CommandContext {
  AppPaths paths;
  Logger logger;
  std::vector<Profile> profiles;
  const CancelToken& cancel;
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// Returns the exit status; failures are thrown and reach the error handler.
using Handler = std::function<int(CommandContext&)>;

// One row of the command table. `setup` declares the command's options on
// its sub-command and returns the handler bound to their parsed values.
struct CommandSpec {
  std::string name;
  std::string help;
  std::function<Handler(CLI::App&)> setup;
};

// The table in the order the help lists it.
[[nodiscard]] std::vector<CommandSpec> command_table();

// The first profile whose id equals `id` exactly; throws NotFoundError
// "Upload-Profil nicht gefunden: {id}".
[[nodiscard]] const Profile& find_profile(const std::vector<Profile>& profiles,
                                          const std::string& id);

// Prints `value` in the indented form, members in the order given, plus "\n".
void print_json(std::ostream& out, const OrderedJson& value);

// Prints a run's result; returns 0 when it is ok, else 2.
int print_result(std::ostream& out, const RunResult& result);

// Command factories, one per file.
CommandSpec list_command();
CommandSpec validate_command();

}  // namespace tavrin::cli
