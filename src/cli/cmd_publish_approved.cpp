#include <CLI/CLI.hpp>
#include <memory>

#include "cli/command.h"
#include "core/publication/publication.h"

namespace tavrin::cli {
namespace {

struct Options {
  std::string profile;
  bool all_approved = false;
  bool dry_run = false;
  bool reconcile = false;
};

int run_publish_approved(CommandContext& ctx, const Options& o) {
  const UploadEngine engine = make_engine(ctx);
  const PublicationCoordinator coordinator(engine);
  const Profile& profile = find_profile(ctx.profiles, o.profile);
  return print_result(ctx.out,
                      coordinator.run(profile, o.dry_run, o.reconcile, {}, o.all_approved));
}

}  // namespace

CommandSpec publish_approved_command() {
  return {"publish-approved", "Nur freigegebene Inhalte veröffentlichen; keine Baseline-Übernahme",
          [](CLI::App& sub) -> Handler {
            auto o = std::make_shared<Options>();
            sub.add_option("--profile", o->profile)->required();
            sub.add_flag("--all-approved", o->all_approved,
                         "Ausdrücklich alle freigegebenen Lieferanten des Sammelprofils; sonst nur "
                         "eigene Dateien");
            sub.add_flag("--dry-run", o->dry_run,
                         "Nur Plan; keine Verbindung, keine Statusänderung");
            sub.add_flag("--reconcile", o->reconcile,
                         "Nur Serverinhalte lesen und bestätigte Hashes lokal merken");
            return [o](CommandContext& ctx) { return run_publish_approved(ctx, *o); };
          }};
}

}  // namespace tavrin::cli
