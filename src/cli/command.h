#pragma once
// What every command handler gets, and how commands join the table.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "core/base/cancel.h"
#include "core/model/models.h"
#include "core/run/engine.h"
#include "core/state/credentials.h"
#include "core/state/logging_utils.h"
#include "core/state/paths.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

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
[[nodiscard]] Profile& find_profile(std::vector<Profile>& profiles, const std::string& id);

// Changes the profile file through ProfileStore::update: `change` works on
// the file as it is now, not on the list the command started with, so what
// the window or another command saved meanwhile stays. The context's list
// becomes what was saved.
void update_profiles(CommandContext& ctx, const std::function<void(std::vector<Profile>&)>& change);

// Prints `value` in the indented form, members in the order given, plus "\n".
void print_json(std::ostream& out, const OrderedJson& value);

// Prints a run's result; returns its exit status (RunResult::exit_status).
int print_result(std::ostream& out, const RunResult& result);

// Makes the credential store a command stores passwords in.
using CredentialStoreFactory = std::function<CredentialStore()>;

// The engine of the transfer and release commands, over the system's
// credential store and the context's cancellation. With `login_prompt` and
// standard input a terminal, a server's keyboard-interactive questions
// beyond the password (one-time codes) are asked there; `watch` runs
// unattended and goes without.
[[nodiscard]] UploadEngine make_engine(const CommandContext& ctx, bool login_prompt = true);

// What a transfer command's run may do beyond the profile, when given on the
// command line: --connections overrides the profile's `parallel_connections`
// and --max-delete its `max_delete`, for one run.
struct RunOverrides {
  std::int64_t connections = 0;
  std::int64_t max_delete = 0;
  CLI::Option* connections_option = nullptr;
  CLI::Option* max_delete_option = nullptr;

  // Declares the options on `sub`; --max-delete only for commands whose
  // runs may delete.
  void declare(CLI::App& sub, bool deletes = true);
  // `profile` as the run uses it; throws ValueError for a value out of
  // range.
  [[nodiscard]] Profile apply(const Profile& profile) const;
};

// On a terminal, a first run's account in one line, and a dry run's plan
// in words on `err`: what would go up, what would be deleted, and why
// deletions would be withheld.
void print_plan(std::ostream& err, const RunResult& result);

// The state key of a project: "project-" and 16 hex digits of the SHA-256
// of the case-folded project folder, a NUL and the case-folded source folder.
[[nodiscard]] std::string project_state_key(const std::filesystem::path& project_dir,
                                            const std::filesystem::path& source_dir);

// The profile whose folder holds `source` (the longest such folder; the
// first of equals); throws NotFoundError "Kein Upload-Profil passt zu diesem
// lokalen Ordner: {source}".
[[nodiscard]] const Profile& find_profile_for_path(const std::vector<Profile>& profiles,
                                                   const std::filesystem::path& source);

// Command factories, one per file.
CommandSpec local_help_command();
CommandSpec list_command();
CommandSpec profile_command();
CommandSpec import_fling_command();
// Whether the answers on `in` are typed by a person at a terminal.
using TerminalQuery = std::function<bool(const std::istream&)>;
// True for the process's standard input when that is a terminal.
[[nodiscard]] bool typed_at_terminal(const std::istream& in);
// The system's store and terminal unless tests give others.
CommandSpec set_credentials_command(
    CredentialStoreFactory make_store = [] { return CredentialStore(); },
    TerminalQuery at_terminal = typed_at_terminal);
CommandSpec host_key_command();
CommandSpec trust_host_key_command();
CommandSpec certificate_command();
CommandSpec trust_certificate_command();
CommandSpec baseline_command();
CommandSpec upload_command();
CommandSpec register_project_command();
CommandSpec project_command();
CommandSpec watch_command();
CommandSpec approve_release_command();
CommandSpec publish_approved_command();
CommandSpec validate_command();
CommandSpec verify_command();

// import-fling over the given imported profiles: merge, save the whole list,
// print the counts.
int import_fling(CommandContext& ctx, const std::vector<Profile>& imported);

}  // namespace tavrin::cli
