#pragma once
// The certificate pinning that guards FTPS for servers whose certificate
// the system does not trust (self-signed, or issued for the hoster's own
// name): the probe that shows a server's certificate without logging in,
// and the comparison of the fingerprint the user had confirmed. The
// command line and the window need no more of FTPS than this to show a
// certificate or to pin one.

#include <string>
#include <string_view>

#include "core/base/errors.h"
#include "core/model/models.h"

namespace tavrin {

class CancelToken;

// Connects as `profile` says (explicit FTPS: the greeting, AUTH TLS and the
// handshake; implicit: the handshake at once), takes whatever certificate
// the server shows and returns it, judged against the system's roots, the
// host name and the profile's pin (stored_fingerprint, in its canonical
// form when it has one). Sends no user name or password, moves no file.
// Throws ValueError for a profile that does not use FTPS.
[[nodiscard]] CertificateDetails probe_certificate(const Profile& profile,
                                                   const CancelToken* cancel = nullptr);

// Whether the probed certificate is the one the profile pins.
[[nodiscard]] bool certificate_pinned(const CertificateDetails& details);

// Normalises `confirmed` (any form normalize_certificate_fingerprint
// takes) and compares it with the canonical `actual` in constant time.
// Throws the format's ValueError, or a ValueError naming both.
void verify_certificate_fingerprint(std::string_view confirmed, std::string_view actual);

}  // namespace tavrin
