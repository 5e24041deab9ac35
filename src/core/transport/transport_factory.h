#pragma once
// Which transport a profile's security mode calls for, built but not opened.

#include <memory>

#include "core/model/models.h"
#include "core/state/credentials.h"
#include "core/transport/transport.h"

namespace tavrin {

class CancelToken;

// FTPTransport for every security mode but "sftp", which gets SFTPTransport.
[[nodiscard]] std::unique_ptr<Transport> default_transport_factory(const Profile& profile,
                                                                   const Credential& credential,
                                                                   const CancelToken* cancel);

}  // namespace tavrin
