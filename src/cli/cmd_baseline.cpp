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
  bool check = false;
  CLI::Option* scope_opt = nullptr;
  CLI::Option* state_key_opt = nullptr;
};

int run_baseline(CommandContext& ctx, const Options& o) {
  const Profile& profile = find_profile(ctx.profiles, o.profile);
  const UploadEngine engine = make_engine(ctx);
  TerminalProgress progress(ctx.err, TerminalProgress::stderr_is_terminal());
  const RunResult result = engine.baseline(
      profile, o.state_key_opt->count() > 0 ? std::optional(o.state_key) : std::nullopt,
      o.scope_opt->count() > 0 ? std::optional(platform::path_from_utf8(o.scope)) : std::nullopt,
      &progress, o.check);
  print_result(ctx.out, result);
  return 0;
}

}  // namespace

CommandSpec baseline_command() {
  return {"baseline", "Aktuellen Dateistand ohne Upload als Basis merken",
          [](CLI::App& sub) -> Handler {
            auto o = std::make_shared<Options>();
            sub.add_option("--profile", o->profile, "Profil-ID")->required();
            o->scope_opt = sub.add_option("--scope", o->scope, "Unterordner innerhalb des Profils");
            o->state_key_opt =
                sub.add_option("--state-key", o->state_key, "Eigener Statusschlüssel");
            sub.add_flag("--check", o->check,
                         "Server zuerst auflisten und nur dort vorhandene Dateien übernehmen");
            return [o](CommandContext& ctx) { return run_baseline(ctx, *o); };
          }};
}

}  // namespace tavrin::cli
