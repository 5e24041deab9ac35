#include "platform/tls_roots.h"

#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

namespace tavrin::platform {

std::vector<std::string> system_root_certificates() {
  std::vector<std::string> out;
  // The user's view of the store, which includes the machine's roots.
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) {
    return out;
  }
  PCCERT_CONTEXT certificate = nullptr;
  while ((certificate = CertEnumCertificatesInStore(store, certificate)) != nullptr) {
    if (certificate->dwCertEncodingType == X509_ASN_ENCODING &&
        certificate->pbCertEncoded != nullptr) {
      out.emplace_back(reinterpret_cast<const char*>(certificate->pbCertEncoded),
                       certificate->cbCertEncoded);
    }
  }
  CertCloseStore(store, 0);
  return out;
}

}  // namespace tavrin::platform
