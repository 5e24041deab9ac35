/*
 * Fetches the certificate an FTPS server shows and compares fingerprints with the pinned or
 * confirmed one. The probe drives a ControlConnection by hand up to the end of the TLS handshake
 * and stops before any login. Both sides of a comparison have to be in canonical form, so stored
 * and confirmed fingerprints are normalised first.
 */
#include "core/transport/ftp/ftp_certificate.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>

#include "core/transport/ftp/ftp_control.h"

namespace tavrin {

CertificateDetails probe_certificate(const Profile& profile, const CancelToken* cancel) {
  FtpSecurity security = FtpSecurity::explicit_tls;
  if (profile.security == "ftps_implicit") {
    security = FtpSecurity::implicit_tls;
  } else if (profile.security != "ftps_explicit") {
    throw ValueError("Profil " + profile.id + " verwendet kein FTPS");
  }
  if (profile.port < 1 || profile.port > 65535) {
    throw ValueError("Port liegt nicht zwischen 1 und 65535");
  }
  // A timeout of 0 or less becomes 1 second, so the connection never starts with a deadline
  // already over.
  const auto timeout = std::clamp<std::int64_t>(profile.timeout_seconds, 1, 1'000'000);
  FtpClientOptions options{.host = profile.host,
                           .port = static_cast<int>(profile.port),
                           .security = security,
                           .timeout = std::chrono::seconds(timeout),
                           .encoding = profile.encoding,
                           .passive = profile.passive,
                           .cancel = cancel,
                           .profile_id = profile.id,
                           .certificate_probe = true};
  ftp::ControlConnection control(std::move(options));
  try {
    control.open();
    // Implicit TLS skips this block: its handshake belongs to open(), and the greeting is not
    // needed to see the certificate.
    if (security == FtpSecurity::explicit_tls) {
      const FtpReply greeting = control.final_reply().first;
      if (greeting.code / 100 != 2) {
        throw FtpReplyError(greeting);
      }
      control.void_command("AUTH TLS");
      control.start_tls();
    }
    CertificateDetails details = control.certificate();
    control.say_goodbye();
    control.abandon();
    details.stored_fingerprint = profile.tls_certificate_fingerprint;
    // certificate_pinned compares plain strings, so the pin must be brought into canonical form
    // here.
    try {
      if (!details.stored_fingerprint.empty()) {
        details.stored_fingerprint = normalize_certificate_fingerprint(details.stored_fingerprint);
      }
    } catch (const ValueError&) {
      // Shown as stored; it pins nothing.
    }
    if (details.fingerprint.empty()) {
      throw Error("Der FTP-Server " + profile.host + " hat kein TLS-Zertifikat gezeigt");
    }
    return details;
  } catch (...) {
    control.abandon();
    throw;
  }
}

bool certificate_pinned(const CertificateDetails& details) {
  // Without a pin the answer is false, even if the probed fingerprint were empty too.
  return !details.stored_fingerprint.empty() && details.stored_fingerprint == details.fingerprint;
}

void verify_certificate_fingerprint(std::string_view confirmed, std::string_view actual) {
  // The lengths are compared before the bytes because CRYPTO_memcmp reads want.size() bytes from
  // both buffers.
  const std::string want = normalize_certificate_fingerprint(confirmed);
  // Both canonical, of the same fixed length; CRYPTO_memcmp takes the same
  // time wherever they differ.
  if (want.size() != actual.size() || CRYPTO_memcmp(want.data(), actual.data(), want.size()) != 0) {
    throw ValueError(
        "TLS-Zertifikat stimmt nicht mit dem bestätigten Fingerprint überein: "
        "bestätigt " +
        want + ", vom Server empfangen " + std::string(actual));
  }
}

}  // namespace tavrin
