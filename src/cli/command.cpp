#include "cli/command.h"

#include <CLI/CLI.hpp>
#include <ostream>

#include "cli/progress.h"
#include "core/errors.h"

namespace tavrin::cli {

std::vector<CommandSpec> command_table() {
  return {
      local_help_command(),       list_command(),     import_fling_command(),
      set_credentials_command(),  host_key_command(), trust_host_key_command(),
      baseline_command(),         upload_command(),   register_project_command(),
      project_command(),          watch_command(),    approve_release_command(),
      publish_approved_command(), validate_command(),
  };
}

const Profile& find_profile(const std::vector<Profile>& profiles, const std::string& id) {
  for (const auto& profile : profiles) {
    if (profile.id == id) {
      return profile;
    }
  }
  throw NotFoundError("Upload-Profil nicht gefunden: " + id);
}

void print_json(std::ostream& out, const OrderedJson& value) {
  out << dump_indented(value) << '\n';
}

int print_result(std::ostream& out, const RunResult& result) {
  print_json(out, result.to_ordered_json());
  return result.ok() ? 0 : 2;
}

}  // namespace tavrin::cli

namespace tavrin::cli {

void ConnectionsOption::declare(CLI::App& sub) {
  option = sub.add_option("--connections", value,
                          "Gleichzeitige Serververbindungen für diesen Lauf (1 bis " +
                              std::to_string(MAX_PARALLEL_CONNECTIONS) + ")");
}

Profile ConnectionsOption::apply(const Profile& profile) const {
  Profile run = profile;
  if (option != nullptr && option->count() > 0) {
    if (value < 1 || value > MAX_PARALLEL_CONNECTIONS) {
      throw ValueError("--connections muss zwischen 1 und " +
                       std::to_string(MAX_PARALLEL_CONNECTIONS) + " liegen");
    }
    run.parallel_connections = value;
  }
  return run;
}

UploadEngine make_engine(const CommandContext& ctx) {
  return UploadEngine(ctx.paths, CredentialStore(), ctx.logger, default_transport_factory,
                      &ctx.cancel);
}

}  // namespace tavrin::cli
