#include <CLI/CLI.hpp>
#include <memory>
#include <ostream>

#include "cli/command.h"
#include "core/base/errors.h"
#include "core/state/storage.h"
#include "core/transport/ftp/ftp_certificate.h"

namespace tavrin::cli {
namespace {

struct Options {
  std::string profile;
  std::string fingerprint;
};

int run_trust_certificate(CommandContext& ctx, const Options& options) {
  const Profile& profile = find_profile(ctx.profiles, options.profile);
  const std::size_t index = static_cast<std::size_t>(&profile - ctx.profiles.data());
  // A malformed value is named before the server is asked.
  (void)normalize_certificate_fingerprint(options.fingerprint);
  const CertificateDetails certificate = probe_certificate(profile, &ctx.cancel);
  // The typed value is only compared; what gets pinned is what the server
  // presented.
  verify_certificate_fingerprint(options.fingerprint, certificate.fingerprint);
  std::vector<Profile> changed = ctx.profiles;
  changed[index].tls_certificate_fingerprint = certificate.fingerprint;
  ProfileStore(ctx.paths).save(changed);
  ctx.profiles = std::move(changed);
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
