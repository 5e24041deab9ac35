#include <CLI/CLI.hpp>
#include <memory>

#include "cli/command.h"
#include "core/base/errors.h"
#include "core/transport/sftp/sftp_host_key.h"

namespace tavrin::cli {
namespace {

int run_host_key(CommandContext& ctx, const std::string& profile_id) {
  const Profile& profile = find_profile(ctx.profiles, profile_id);
  if (profile.security != "sftp") {
    throw ValueError("Profil " + profile.id + " verwendet nicht SFTP");
  }
  const HostKeyInfo key =
      probe_host_key(profile.host, profile.port, profile.timeout_seconds, &ctx.cancel);
  OrderedJson out = OrderedJson::object();
  out["profile_id"] = profile.id;
  out["host"] = profile.host;
  out["port"] = profile.port;
  out["algorithm"] = key.algorithm;
  out["fingerprint"] = key.fingerprint;
  // Exact text: a pin stored with padding "=" is not what the server shows.
  out["trusted"] =
      !profile.host_key_fingerprint.empty() && profile.host_key_fingerprint == key.fingerprint;
  out["stored_fingerprint"] = profile.host_key_fingerprint;
  print_json(ctx.out, out);
  return 0;
}

}  // namespace

CommandSpec host_key_command() {
  return {"host-key", "SSH-Host-Key eines SFTP-Profils anzeigen", [](CLI::App& sub) -> Handler {
            auto profile = std::make_shared<std::string>();
            sub.add_option("--profile", *profile, "SFTP-Profil-ID")->required();
            return [profile](CommandContext& ctx) { return run_host_key(ctx, *profile); };
          }};
}

}  // namespace tavrin::cli
