#pragma once
// SHA-256 through OpenSSL's EVP interface, as lower-case hex; Base64.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin {

[[nodiscard]] std::string sha256_hex(std::string_view data);

[[nodiscard]] std::string to_hex(const unsigned char* data, std::size_t size);

// Standard Base64 (RFC 4648) with "=" padding.
[[nodiscard]] std::string base64_encode(const unsigned char* data, std::size_t size);

// Incremental digest for streamed content; not copyable, reusable after final().
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  // Returns the digest as 64 hex digits and starts a new one.
  [[nodiscard]] std::string final_hex();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace tavrin

namespace tavrin {

// 32 lower-case hex digits of a fresh random version-4 UUID.
[[nodiscard]] std::string random_uuid_hex();

}  // namespace tavrin
