#pragma once
// Which transport a profile's security mode calls for, built but not opened.

#include <memory>
#include <string>

#include "core/model/models.h"
#include "core/state/credentials.h"
#include "core/transport/transport.h"

namespace tavrin {

class CancelToken;

// FTPTransport for every security mode but "sftp", which gets SFTPTransport.
[[nodiscard]] std::unique_ptr<Transport> default_transport_factory(const Profile& profile,
                                                                   const Credential& credential,
                                                                   const CancelToken* cancel);

// Throws ValueError "Unbekannte Zeichenkodierung: {name}" (or that it is
// unfit for FTP) for an encoding an FTP connection cannot speak in, so a
// profile is refused when it is made rather than at its first run.
void check_ftp_encoding(const std::string& name);

}  // namespace tavrin
