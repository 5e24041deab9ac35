#include <CLI/CLI.hpp>
#include <memory>
#include <ostream>

#include "cli/command.h"
#include "cli/progress.h"
#include "core/base/digest.h"
#include "core/base/errors.h"
#include "core/base/text.h"
#include "core/run/engine.h"
#include "core/state/storage.h"
#include "platform/utf8_path.h"

namespace tavrin::cli {
namespace {

struct Options {
  std::string project;
  std::string source;
  std::string profile;
  std::string name;
  CLI::Option* profile_opt = nullptr;
};

int run_register(CommandContext& ctx, const Options& o) {
  const auto project_dir = resolve_path(expand_user(o.project));
  const auto source_dir = resolve_path(expand_user(o.source));
  std::error_code ec;
  if (!std::filesystem::is_directory(project_dir, ec)) {
    throw NotFoundError("Projektordner ist nicht erreichbar: " +
                        platform::utf8_from_path(project_dir));
  }
  const Profile& profile = o.profile_opt->count() > 0
                               ? find_profile(ctx.profiles, o.profile)
                               : find_profile_for_path(ctx.profiles, source_dir);
  ProjectManifest manifest;
  manifest.project_name =
      o.name.empty() ? platform::utf8_from_path(project_dir.filename()) : o.name;
  manifest.profile_id = profile.id;
  manifest.scope_root = platform::utf8_from_path(source_dir);
  manifest.state_key = project_state_key(project_dir, source_dir);
  // The baseline comes first, so a failing one leaves no project file behind.
  const UploadEngine engine = make_engine(ctx);
  TerminalProgress progress(ctx.err, TerminalProgress::stderr_is_terminal());
  const RunResult result = engine.baseline(profile, manifest.state_key, source_dir, &progress);
  const auto file = save_manifest(project_dir, manifest);
  ctx.out << "Projekt registriert: " << platform::utf8_from_path(file) << '\n'
          << "Baseline: " << result.baselined << " Dateien; es wurde nichts hochgeladen.\n";
  return 0;
}

}  // namespace

std::string project_state_key(const std::filesystem::path& project_dir,
                              const std::filesystem::path& source_dir) {
  std::string text = fold_case(platform::utf8_from_path(project_dir));
  text += '\0';
  text += fold_case(platform::utf8_from_path(source_dir));
  return "project-" + sha256_hex(text).substr(0, 16);
}

const Profile& find_profile_for_path(const std::vector<Profile>& profiles,
                                     const std::filesystem::path& source) {
  const auto resolved = resolve_path(source);
  const Profile* best = nullptr;
  std::size_t best_length = 0;
  for (const auto& profile : profiles) {
    std::filesystem::path folder;
    try {
      folder = profile.local_path();
    } catch (const std::exception&) {
      continue;
    }
    if (!inside(resolved, folder)) {
      continue;
    }
    // Longest folder text in characters; the first of equals wins.
    const std::string text = platform::utf8_from_path(folder);
    const std::size_t length = to_code_points(text).size();
    if (best == nullptr || length > best_length) {
      best = &profile;
      best_length = length;
    }
  }
  if (best == nullptr) {
    throw NotFoundError("Kein Upload-Profil passt zu diesem lokalen Ordner: " +
                        platform::utf8_from_path(resolved));
  }
  return *best;
}

CommandSpec register_project_command() {
  return {"register-project", "Projekt mit einem Upload-Profil verbinden und Baseline setzen",
          [](CLI::App& sub) -> Handler {
            auto o = std::make_shared<Options>();
            sub.add_option("--project", o->project, "Projektordner")->required();
            sub.add_option("--source", o->source, "Zu übertragender lokaler Ordner")->required();
            o->profile_opt =
                sub.add_option("--profile", o->profile,
                               "Profil-ID; sonst automatische Zuordnung nach lokalem Ordner");
            sub.add_option("--name", o->name, "Anzeigename des Projekts");
            return [o](CommandContext& ctx) { return run_register(ctx, *o); };
          }};
}

}  // namespace tavrin::cli
