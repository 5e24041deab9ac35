#include "core/base/digest.h"

#include <openssl/evp.h>

#include "core/base/errors.h"

namespace tavrin {

std::string base64_encode(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

namespace {

// Fetched once: an implicit fetch (EVP_sha256()) looks the implementation up
// in the provider's store again on every init, which a scan of thousands of
// small files pays for each of them. Kept for the process's lifetime on
// purpose, as OpenSSL's own clean-up at exit may run before any static
// destructor would free it.
const EVP_MD* sha256_md() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) {
    throw Error("SHA-256 konnte nicht initialisiert werden");
  }
  return md;
}

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(new Impl) {
  impl_->ctx = EVP_MD_CTX_new();
  try {
    if (impl_->ctx == nullptr || EVP_DigestInit_ex2(impl_->ctx, sha256_md(), nullptr) != 1) {
      throw Error("SHA-256 konnte nicht initialisiert werden");
    }
  } catch (...) {
    EVP_MD_CTX_free(impl_->ctx);
    delete impl_;
    throw;
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(impl_->ctx);
  delete impl_;
}

void Sha256::update(const void* data, std::size_t size) {
  if (EVP_DigestUpdate(impl_->ctx, data, size) != 1) {
    throw Error("SHA-256-Berechnung fehlgeschlagen");
  }
}

std::string Sha256::final_hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, md, &len) != 1 ||
      EVP_DigestInit_ex2(impl_->ctx, sha256_md(), nullptr) != 1) {
    throw Error("SHA-256-Berechnung fehlgeschlagen");
  }
  return to_hex(md, len);
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, sha256_md(), nullptr) != 1) {
    throw Error("SHA-256-Berechnung fehlgeschlagen");
  }
  return to_hex(md, len);
}

std::string to_hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0F];
  }
  return out;
}

}  // namespace tavrin

#include <openssl/rand.h>

namespace tavrin {

std::string random_uuid_hex() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    throw Error("Zufallszahlen nicht verfügbar");
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  return to_hex(bytes, sizeof bytes);
}

}  // namespace tavrin
