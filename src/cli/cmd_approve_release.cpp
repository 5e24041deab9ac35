#include <CLI/CLI.hpp>
#include <memory>

#include "cli/command.h"
#include "core/publication/publication.h"
#include "core/state/storage.h"
#include "platform/utf8_path.h"

namespace tavrin::cli {
namespace {

struct Options {
  std::string profile;
  std::string manifest;
};

int run_approve_release(CommandContext& ctx, const Options& o) {
  const UploadEngine engine = make_engine(ctx);
  const PublicationCoordinator coordinator(engine);
  const Profile& profile = find_profile(ctx.profiles, o.profile);
  // A missing manifest reaches approve() as an empty object, which refuses
  // it with the same message as any unchecked manifest.
  const Json manifest = read_json(platform::path_from_utf8(o.manifest), Json::object());
  print_json(ctx.out, coordinator.approve(profile, manifest).to_ordered_json());
  return 0;
}

}  // namespace

CommandSpec approve_release_command() {
  return {"approve-release", "Geprüfte Dateiliste mit SHA-256 lokal freigeben; kein Upload",
          [](CLI::App& sub) -> Handler {
            auto o = std::make_shared<Options>();
            sub.add_option("--profile", o->profile)->required();
            sub.add_option("--manifest", o->manifest,
                           "JSON mit schema_version=1, check_evidence und files")
                ->required();
            return [o](CommandContext& ctx) { return run_approve_release(ctx, *o); };
          }};
}

}  // namespace tavrin::cli
