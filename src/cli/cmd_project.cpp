#include <CLI/CLI.hpp>
#include <memory>

#include "cli/command.h"
#include "cli/progress.h"
#include "core/state/storage.h"
#include "platform/utf8_path.h"

namespace tavrin::cli {
namespace {

struct Options {
  std::string project;
  bool dry_run = false;
  bool full_hash = false;
  RunOverrides overrides;
};

int run_project(CommandContext& ctx, const Options& o) {
  const auto project_dir = resolve_path(expand_user(o.project));
  const ProjectManifest manifest = load_manifest(project_dir);
  if (!manifest.enabled) {
    ctx.out << "Projektanbindung ist deaktiviert.\n";
    return 0;
  }
  const Profile profile = o.overrides.apply(find_profile(ctx.profiles, manifest.profile_id));
  const UploadEngine engine = make_engine(ctx);
  TerminalProgress progress(ctx.err, TerminalProgress::stderr_is_terminal());
  const RunResult result =
      engine.run_changed(profile, manifest.state_key, platform::path_from_utf8(manifest.scope_root),
                         o.dry_run, o.full_hash, &progress);
  if (TerminalProgress::stderr_is_terminal()) {
    print_plan(ctx.err, result);
  }
  return print_result(ctx.out, result);
}

}  // namespace

CommandSpec project_command() {
  return {"project", "Änderungen eines registrierten Projekts hochladen",
          [](CLI::App& sub) -> Handler {
            auto o = std::make_shared<Options>();
            sub.add_option("--project", o->project, "Projektordner mit tavrin.json")->required();
            sub.add_flag("--dry-run", o->dry_run, "Nur prüfen, nichts übertragen");
            sub.add_flag("--full-hash", o->full_hash, "Vollständige Hash-Prüfung");
            o->overrides.declare(sub);
            return [o](CommandContext& ctx) { return run_project(ctx, *o); };
          }};
}

}  // namespace tavrin::cli
