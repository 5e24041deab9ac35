/*
 * Fetches the TLS certificate for a profile's server and prints its details as JSON, next to the
 * fingerprint stored for it. The handler looks up the profile, probes with the run's cancel token
 * and writes a single object.
 */
#include <CLI/CLI.hpp>
#include <memory>

#include "cli/command.h"
#include "core/base/errors.h"
#include "core/transport/ftp/ftp_certificate.h"

namespace tavrin::cli {
namespace {

int run_certificate(CommandContext& ctx, const std::string& profile_id) {
  const Profile& profile = find_profile(ctx.profiles, profile_id);
  const CertificateDetails certificate = probe_certificate(profile, &ctx.cancel);
  // Output starts only after the probe has returned and the object is complete, so an exception
  // before that leaves no partial JSON on standard output.
  OrderedJson out = OrderedJson::object();
  out["profile_id"] = profile.id;
  out["host"] = profile.host;
  out["port"] = profile.port;
  out["subject"] = certificate.subject;
  out["issuer"] = certificate.issuer;
  out["names"] = certificate.names;
  out["not_before"] = certificate.not_before;
  out["not_after"] = certificate.not_after;
  out["fingerprint"] = certificate.fingerprint;
  out["trusted_by_system"] = certificate.trusted_by_system;
  out["name_matches"] = certificate.name_matches;
  // Computed from the probed details, and reported separately from system trust and the name
  // match, so a reader can tell the three apart.
  out["pinned"] = certificate_pinned(certificate);
  out["stored_fingerprint"] = certificate.stored_fingerprint;
  print_json(ctx.out, out);
  return 0;
}

}  // namespace

CommandSpec certificate_command() {
  return {"certificate", "TLS-Zertifikat eines FTPS-Profils anzeigen",
          [](CLI::App& sub) -> Handler {
            // Shared with the handler because parsing fills the string after this function has
            // returned.
            auto profile = std::make_shared<std::string>();
            sub.add_option("--profile", *profile, "FTPS-Profil-ID")->required();
            return [profile](CommandContext& ctx) { return run_certificate(ctx, *profile); };
          }};
}

}  // namespace tavrin::cli
