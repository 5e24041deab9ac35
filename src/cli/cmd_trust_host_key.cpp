#include <CLI/CLI.hpp>
#include <memory>
#include <ostream>

#include "cli/command.h"
#include "core/base/errors.h"
#include "core/transport/sftp/sftp_host_key.h"

namespace tavrin::cli {
namespace {

struct Options {
  std::string profile;
  std::string fingerprint;
};

int run_trust_host_key(CommandContext& ctx, const Options& options) {
  const Profile& profile = find_profile(ctx.profiles, options.profile);
  if (profile.security != "sftp") {
    throw ValueError("Profil " + profile.id + " verwendet nicht SFTP");
  }
  const HostKeyInfo key =
      probe_host_key(profile.host, profile.port, profile.timeout_seconds, &ctx.cancel);
  // The typed value is only compared; what gets pinned is what the server
  // presented, in its normal form.
  verify_host_key_fingerprint(options.fingerprint, key.fingerprint);
  // Pinned only while the profile still talks to the host that was asked;
  // whoever changed host or port meanwhile gets no key of another server.
  const Profile probed = profile;
  update_profiles(ctx, [&](std::vector<Profile>& list) {
    Profile& now = find_profile(list, probed.id);
    if (now.host != probed.host || now.port != probed.port || now.security != "sftp") {
      throw ValueError("Profil " + probed.id +
                       " wurde inzwischen geändert (Server, Port oder Sicherheitsmodus); "
                       "bitte den Host-Key erneut bestätigen");
    }
    now.host_key_fingerprint = key.fingerprint;
  });
  ctx.out << "SSH-Host-Key bestätigt und gespeichert: " << key.algorithm << ' ' << key.fingerprint
          << '\n';
  return 0;
}

}  // namespace

CommandSpec trust_host_key_command() {
  return {"trust-host-key",
          "Extern bestätigten SSH-Fingerprint prüfen und im SFTP-Profil speichern",
          [](CLI::App& sub) -> Handler {
            auto options = std::make_shared<Options>();
            sub.add_option("--profile", options->profile, "SFTP-Profil-ID")->required();
            sub.add_option("--fingerprint", options->fingerprint,
                           "Vom Hoster bestätigter SHA256-Fingerprint")
                ->required();
            return [options](CommandContext& ctx) { return run_trust_host_key(ctx, *options); };
          }};
}

}  // namespace tavrin::cli
