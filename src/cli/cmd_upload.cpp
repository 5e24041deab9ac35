#include <CLI/CLI.hpp>
#include <memory>
#include <optional>

#include "cli/command.h"
#include "cli/progress.h"
#include "platform/utf8_path.h"

namespace tavrin::cli {
namespace {

struct Options {
  std::string profile;
  std::string scope;
  std::string state_key;
  std::vector<std::string> paths;
  bool dry_run = false;
  bool full_hash = false;
  CLI::Option* scope_opt = nullptr;
  CLI::Option* state_key_opt = nullptr;
  RunOverrides overrides;
};

RunResult run_once(const UploadEngine& engine, const Profile& profile, const Options& o,
                   TerminalProgress& progress) {
  if (!o.paths.empty()) {
    std::vector<std::filesystem::path> paths;
    for (const auto& path : o.paths) {
      paths.push_back(platform::path_from_utf8(path));
    }
    return engine.upload_paths(profile, paths, o.dry_run, &progress);
  }
  return engine.run_changed(
      profile, o.state_key_opt->count() > 0 ? std::optional(o.state_key) : std::nullopt,
      o.scope_opt->count() > 0 ? std::optional(platform::path_from_utf8(o.scope)) : std::nullopt,
      o.dry_run, o.full_hash, &progress);
}

int run_upload(CommandContext& ctx, const Options& o) {
  const Profile profile = o.overrides.apply(find_profile(ctx.profiles, o.profile));
  const UploadEngine engine = make_engine(ctx);
  TerminalProgress progress(ctx.err, TerminalProgress::stderr_is_terminal());
  RunResult result;
  try {
    result = run_once(engine, profile, o, progress);
  } catch (MissingCredentialError& e) {
    // Scripts read the result: a run that cannot log in is a failed run,
    // and the error below says why once more for a person.
    if (e.result.profile_id.empty()) {
      e.result.profile_id = profile.id;
      e.result.messages = {e.what()};
    }
    print_json(ctx.out, e.result.to_ordered_json());
    throw;
  }
  if (TerminalProgress::stderr_is_terminal()) {
    print_plan(ctx.err, result);
  }
  return print_result(ctx.out, result);
}

}  // namespace

CommandSpec upload_command() {
  return {
      "upload", "Geänderte oder explizit genannte Dateien hochladen", [](CLI::App& sub) -> Handler {
        auto o = std::make_shared<Options>();
        sub.add_option("--profile", o->profile, "Profil-ID")->required();
        o->scope_opt = sub.add_option("--scope", o->scope, "Unterordner für die Änderungssuche");
        o->state_key_opt = sub.add_option("--state-key", o->state_key, "Eigener Statusschlüssel");
        sub.add_option("--path", o->paths, "Explizite Datei/Ordner; mehrfach möglich")
            ->allow_extra_args(false)
            ->take_last()
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        sub.add_flag("--dry-run", o->dry_run, "Nur anzeigen, nichts übertragen");
        sub.add_flag("--full-hash", o->full_hash,
                     "Alle Dateien auch bei gleicher Zeit/Größe hashen");
        o->overrides.declare(sub);
        return [o](CommandContext& ctx) { return run_upload(ctx, *o); };
      }};
}

}  // namespace tavrin::cli
