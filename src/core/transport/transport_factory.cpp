/*
 * Picks the transport class from a profile's security mode and tests an encoding name by building
 * the FTP name codec for it.
 */
#include "core/transport/transport_factory.h"

#include "core/transport/ftp/ftp_name_codec.h"
#include "core/transport/ftp/ftp_transport.h"
#include "core/transport/sftp/sftp_transport.h"

namespace tavrin {

std::unique_ptr<Transport> default_transport_factory(const Profile& profile,
                                                     const Credential& credential,
                                                     const CancelToken* cancel) {
  if (profile.security == "sftp") {
    return std::make_unique<SFTPTransport>(profile, credential, cancel);
  }
  return std::make_unique<FTPTransport>(profile, credential, cancel);
}

void check_ftp_encoding(const std::string& name) {
  // Built just for what its constructor throws on an unfit name; the codec itself is dropped at
  // once.
  const ftp::NameCodec codec(name);
}

}  // namespace tavrin
