#pragma once
#include "core/base/internal_only.h"

// The wire form of SFTP version 3 that both SftpClient and its upload
// pipeline write: packet types, flags, and the builder of request bodies.
// Only the sources of this folder include it; what the rest of Tavrin sees
// of SFTP is in sftp_client.h.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin {

// Packet types of SFTP version 3.
enum SftpPacketType : std::uint8_t {
  FXP_INIT = 1,
  FXP_VERSION = 2,
  FXP_OPEN = 3,
  FXP_CLOSE = 4,
  FXP_READ = 5,
  FXP_WRITE = 6,
  FXP_LSTAT = 7,
  FXP_FSTAT = 8,
  FXP_SETSTAT = 9,
  FXP_OPENDIR = 11,
  FXP_READDIR = 12,
  FXP_REMOVE = 13,
  FXP_MKDIR = 14,
  FXP_RMDIR = 15,
  FXP_REALPATH = 16,
  FXP_STAT = 17,
  FXP_RENAME = 18,
  FXP_STATUS = 101,
  FXP_HANDLE = 102,
  FXP_DATA = 103,
  FXP_NAME = 104,
  FXP_ATTRS = 105,
  FXP_EXTENDED = 200,
  FXP_EXTENDED_REPLY = 201,
};

// Open flags.
inline constexpr std::uint32_t FXF_READ = 0x01;
inline constexpr std::uint32_t FXF_WRITE = 0x02;
inline constexpr std::uint32_t FXF_CREAT = 0x08;
inline constexpr std::uint32_t FXF_TRUNC = 0x10;

// Attribute flags.
inline constexpr std::uint32_t ATTR_SIZE = 0x01;
inline constexpr std::uint32_t ATTR_UIDGID = 0x02;
inline constexpr std::uint32_t ATTR_PERMISSIONS = 0x04;
inline constexpr std::uint32_t ATTR_ACMODTIME = 0x08;
inline constexpr std::uint32_t ATTR_EXTENDED = 0x80000000U;

inline constexpr std::uint32_t SFTP_VERSION = 3;
inline constexpr const char* POSIX_RENAME = "posix-rename@openssh.com";

// Numbers go over the wire most significant byte first.
inline void put_u32(std::string& out, std::uint32_t value) {
  const std::array<char, 4> bytes = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                                     static_cast<char>(value >> 8), static_cast<char>(value)};
  out.append(bytes.data(), bytes.size());
}

inline void put_u64(std::string& out, std::uint64_t value) {
  put_u32(out, static_cast<std::uint32_t>(value >> 32));
  put_u32(out, static_cast<std::uint32_t>(value));
}

// A request body under construction.
class SftpPacket {
 public:
  SftpPacket& u32(std::uint32_t value) {
    put_u32(data_, value);
    return *this;
  }
  SftpPacket& u64(std::uint64_t value) {
    put_u64(data_, value);
    return *this;
  }
  SftpPacket& str(std::string_view value) {
    put_u32(data_, static_cast<std::uint32_t>(value.size()));
    data_.append(value);
    return *this;
  }
  // Attributes with nothing set: the server applies its defaults.
  SftpPacket& no_attrs() { return u32(0); }
  [[nodiscard]] const std::string& data() const { return data_; }

 private:
  std::string data_;
};

}  // namespace tavrin
