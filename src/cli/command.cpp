#include "cli/command.h"

#include <CLI/CLI.hpp>
#include <memory>
#include <mutex>
#include <ostream>
#include <utility>

#include "cli/progress.h"
#include "core/base/errors.h"
#include "core/base/text.h"
#include "core/state/storage.h"
#include "platform/console.h"
#include "platform/process.h"

namespace tavrin::cli {

std::vector<CommandSpec> command_table() {
  return {
      local_help_command(),
      list_command(),
      profile_command(),
      import_fling_command(),
      set_credentials_command(),
      host_key_command(),
      trust_host_key_command(),
      certificate_command(),
      trust_certificate_command(),
      baseline_command(),
      upload_command(),
      register_project_command(),
      project_command(),
      watch_command(),
      approve_release_command(),
      publish_approved_command(),
      validate_command(),
      verify_command(),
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

Profile& find_profile(std::vector<Profile>& profiles, const std::string& id) {
  const auto& shared = std::as_const(profiles);
  return const_cast<Profile&>(find_profile(shared, id));
}

void update_profiles(CommandContext& ctx,
                     const std::function<void(std::vector<Profile>&)>& change) {
  ctx.profiles = ProfileStore(ctx.paths).update(change);
}

void print_json(std::ostream& out, const OrderedJson& value) {
  out << dump_indented(value) << '\n';
}

int print_result(std::ostream& out, const RunResult& result) {
  print_json(out, result.to_ordered_json());
  return result.exit_status();
}

}  // namespace tavrin::cli

namespace tavrin::cli {

void RunOverrides::declare(CLI::App& sub, bool deletes) {
  connections_option = sub.add_option("--connections", connections,
                                      "Gleichzeitige Serververbindungen für diesen Lauf (1 bis " +
                                          std::to_string(MAX_PARALLEL_CONNECTIONS) + ")");
  if (deletes) {
    max_delete_option =
        sub.add_option("--max-delete", max_delete,
                       "Höchstens so viele Serverdateien in diesem Lauf löschen (Standard: "
                       "max_delete des Profils, sonst " +
                           std::to_string(DEFAULT_MAX_DELETE) + ")");
  }
}

Profile RunOverrides::apply(const Profile& profile) const {
  Profile run = profile;
  if (connections_option != nullptr && connections_option->count() > 0) {
    if (connections < 1 || connections > MAX_PARALLEL_CONNECTIONS) {
      throw ValueError("--connections muss zwischen 1 und " +
                       std::to_string(MAX_PARALLEL_CONNECTIONS) + " liegen");
    }
    run.parallel_connections = connections;
  }
  if (max_delete_option != nullptr && max_delete_option->count() > 0) {
    if (max_delete < 0) {
      throw ValueError("--max-delete darf nicht negativ sein");
    }
    run.max_delete = max_delete;
  }
  return run;
}

void print_plan(std::ostream& err, const RunResult& result) {
  if (!result.summary.empty()) {
    err << result.summary << '\n' << std::flush;
  }
  if (!result.dry_run) {
    return;
  }
  err << "Probelauf, nichts wurde übertragen oder gelöscht.\n";
  err << "Hochladen: " << result.would_upload.size() << " Dateien\n";
  for (const auto& name : result.would_upload) {
    err << "  + " << printable(name) << '\n';
  }
  err << "Auf dem Server löschen: " << result.would_delete.size() << " Dateien\n";
  for (const auto& name : result.would_delete) {
    err << "  - " << printable(name) << '\n';
  }
  for (const auto& note : result.deletion_notes) {
    err << "Hinweis: " << note << '\n';
  }
  err.flush();
}

namespace {

// Asks on the terminal, one question at a time however many connections
// log in at once; the progress line and the result stay on their streams.
LoginPrompt terminal_login_prompt(const CommandContext& ctx) {
  auto one_at_a_time = std::make_shared<std::mutex>();
  return [&ctx, one_at_a_time](const LoginQuestion& question) {
    const std::lock_guard lock(*one_at_a_time);
    if (!question.instruction.empty()) {
      ctx.err << question.instruction << '\n';
    }
    std::string prompt = "SSH-Anmeldung bei " + question.server + ": " + question.prompt;
    if (prompt.back() != ' ') {
      prompt += ' ';
    }
    auto answer = platform::read_console_line(ctx.in, ctx.err, prompt, ctx.cancel, question.echo);
    if (!answer) {
      throw Error(
          "SSH-Anmeldung fehlgeschlagen: Eingabe beendet, bevor eine Antwort gelesen wurde");
    }
    return std::move(*answer);
  };
}

}  // namespace

UploadEngine make_engine(const CommandContext& ctx, bool login_prompt) {
  UploadEngine engine(ctx.paths, CredentialStore(), ctx.logger, default_transport_factory,
                      &ctx.cancel);
  if (login_prompt && platform::stdin_is_terminal()) {
    engine.set_login_prompt(terminal_login_prompt(ctx));
  }
  return engine;
}

}  // namespace tavrin::cli
