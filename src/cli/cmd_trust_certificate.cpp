#include <CLI/CLI.hpp>
#include <memory>
#include <ostream>

#include "cli/command.h"
#include "core/base/errors.h"
#include "core/transport/ftp/ftp_certificate.h"

namespace tavrin::cli {
namespace {

struct Options {
  std::string profile;
  std::string fingerprint;
};

int run_trust_certificate(CommandContext& ctx, const Options& options) {
  const Profile& profile = find_profile(ctx.profiles, options.profile);
  // A malformed value is named before the server is asked.
  (void)normalize_certificate_fingerprint(options.fingerprint);
  const CertificateDetails certificate = probe_certificate(profile, &ctx.cancel);
  // The typed value is only compared; what gets pinned is what the server
  // presented.
  verify_certificate_fingerprint(options.fingerprint, certificate.fingerprint);
  // Pinned only while the profile still talks to the server that was asked;
  // whoever changed host, port or mode meanwhile gets no certificate of
  // another server.
  const Profile probed = profile;
  update_profiles(ctx, [&](std::vector<Profile>& list) {
    Profile& now = find_profile(list, probed.id);
    if (now.host != probed.host || now.port != probed.port || now.security != probed.security) {
      throw ValueError("Profil " + probed.id +
                       " wurde inzwischen geändert (Server, Port oder Sicherheitsmodus); "
                       "bitte das TLS-Zertifikat erneut bestätigen");
    }
    now.tls_certificate_fingerprint = certificate.fingerprint;
  });
  ctx.out << "TLS-Zertifikat bestätigt und gespeichert: " << certificate.fingerprint << '\n';
  return 0;
}

}  // namespace

CommandSpec trust_certificate_command() {
  return {"trust-certificate",
          "Extern bestätigten Fingerprint des TLS-Zertifikats prüfen und im FTPS-Profil speichern",
          [](CLI::App& sub) -> Handler {
            auto options = std::make_shared<Options>();
            sub.add_option("--profile", options->profile, "FTPS-Profil-ID")->required();
            sub.add_option("--fingerprint", options->fingerprint,
                           "Vom Hoster bestätigter SHA256-Fingerprint (Base64 oder Hex)")
                ->required();
            return [options](CommandContext& ctx) { return run_trust_certificate(ctx, *options); };
          }};
}

}  // namespace tavrin::cli
