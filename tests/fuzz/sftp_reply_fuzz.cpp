// libFuzzer target for what an SFTP server sends: the packet framing and
// every answer the client decodes (VERSION, STATUS, HANDLE, DATA, NAME,
// ATTRS), through the client's own requests. The input is
//
//   byte 0     how the server's bytes are cut into reads: 1 + byte % 64
//   byte 1     which requests the client makes, one bit each (see below)
//   the rest   everything the server sends, INIT's answer first
//
// Request ids count from 1 in the order the client sends, as with a real
// server, so seeds that answer them lead the fuzzer past the first answer.
// A refusal or an error is fine; a crash, a leak, undefined behaviour or a
// broken promise of the client (content out of order, "." in a listing, a
// malformed request) is a finding.

#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/errors.h"
#include "core/transport/sftp/sftp_client.h"

namespace {

std::filesystem::path local_file;  // what write_file uploads

// The server: hands its bytes over in reads of a fixed size and checks the
// framing of every request the client sends.
class ScriptedStream final : public tavrin::SftpStream {
 public:
  ScriptedStream(std::string_view replies, std::size_t chunk) : replies_(replies), chunk_(chunk) {}

  void send(std::string_view data) override {
    sent_.append(data);
    while (sent_.size() >= 4) {
      const std::uint32_t length =
          static_cast<std::uint32_t>(static_cast<unsigned char>(sent_[0])) << 24 |
          static_cast<std::uint32_t>(static_cast<unsigned char>(sent_[1])) << 16 |
          static_cast<std::uint32_t>(static_cast<unsigned char>(sent_[2])) << 8 |
          static_cast<std::uint32_t>(static_cast<unsigned char>(sent_[3]));
      if (length < 5 || length > tavrin::SftpClient::MAX_PACKET) {
        __builtin_trap();
      }
      if (sent_.size() - 4 < length) {
        break;
      }
      sent_.erase(0, 4 + length);
    }
  }

  void receive(std::string& buffer) override {
    if (replies_.empty()) {
      throw tavrin::Error("Verbindung beendet");
    }
    const std::string_view piece = replies_.substr(0, chunk_);
    buffer.append(piece);
    replies_.remove_prefix(piece.size());
  }

  // Whole requests only: the client never leaves one half-sent.
  [[nodiscard]] bool in_step() const { return sent_.empty(); }

 private:
  std::string_view replies_;
  std::size_t chunk_;
  std::string sent_;
};

void check_entries(const std::vector<tavrin::SftpDirectoryEntry>& entries) {
  for (const auto& entry : entries) {
    if (entry.name == "." || entry.name == "..") {
      __builtin_trap();
    }
    (void)entry.attributes.type();
  }
}

void check_attributes(const tavrin::SftpAttributes& attributes) {
  (void)attributes.type();
  (void)attributes.is_directory();
}

bool verbose() {
  static const bool on = std::getenv("SFTP_FUZZ_VERBOSE") != nullptr;
  return on;
}

// Runs `request`. A hostile server may cause a refusal, which leaves the
// session as it was, or an Error, which leaves it unusable; nothing else.
template <typename Request>
void attempt(const tavrin::SftpClient& client, Request&& request) {
  try {
    request();
    if (verbose()) {
      std::fprintf(stderr, "  done\n");
    }
  } catch (const tavrin::SftpStatusError& e) {
    if (verbose()) {
      std::fprintf(stderr, "  refused: %s\n", e.what());
    }
  } catch (const tavrin::Error& e) {
    if (verbose()) {
      std::fprintf(stderr, "  failed: %s\n", e.what());
    }
    if (client.usable()) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Two bytes in blocks of one: two WRITE requests in flight.
  char pattern[] = "/tmp/sftp_reply_fuzz-XXXXXX";
  const int fd = ::mkstemp(pattern);
  if (fd < 0) {
    std::abort();
  }
  const std::string content = "ww";
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    std::abort();
  }
  ::close(fd);
  local_file = pattern;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove(local_file, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::size_t chunk = 1 + data[0] % 64;
  const unsigned requests = data[1];
  ScriptedStream stream(std::string_view(reinterpret_cast<const char*>(data + 2), size - 2), chunk);
  tavrin::SftpClient client(stream);

  attempt(client, [&] {
    client.init();
    for (const auto& [name, value] : client.extensions()) {
      (void)client.has_extension(name);
    }
  });
  if ((requests & 0x01) != 0) {
    attempt(client, [&] { (void)client.realpath("."); });
  }
  if ((requests & 0x02) != 0) {
    attempt(client, [&] {
      for (const auto& result : client.resolve_all({"a", "b"})) {
        if (const auto* resolved = std::get_if<tavrin::SftpClient::Resolved>(&result)) {
          check_attributes(resolved->attributes);
        } else {
          (void)std::get<tavrin::SftpStatusError>(result).missing();
        }
      }
    });
  }
  if ((requests & 0x04) != 0) {
    attempt(client, [&] { check_attributes(client.stat("s")); });
    attempt(client, [&] { check_attributes(client.lstat("l")); });
  }
  if ((requests & 0x08) != 0) {
    attempt(client, [&] { client.mkdir("m"); });
    attempt(client, [&] { client.remove("r"); });
    attempt(client, [&] { client.rename("a", "b"); });
    attempt(client, [&] { client.posix_rename("a", "b"); });
  }
  if ((requests & 0x10) != 0) {
    attempt(client, [&] { check_entries(client.list_directory("d")); });
  }
  if ((requests & 0x20) != 0) {
    attempt(client, [&] {
      std::uint64_t reported = 0;
      const std::uint64_t sent =
          client.write_file("w", local_file, 1, [&](std::uint64_t n) { reported = n; });
      if (sent != 2 || reported != sent) {
        __builtin_trap();
      }
    });
  }
  if ((requests & 0x40) != 0) {
    for (const std::uint64_t read_ahead_from : {std::uint64_t{1024}, std::uint64_t{0}}) {
      attempt(client, [&] {
        std::uint64_t sunk = 0;
        const std::uint64_t read = client.read_file(
            "f",
            [&](const char* /*bytes*/, std::size_t n) {
              if (n == 0) {
                __builtin_trap();
              }
              sunk += n;
            },
            read_ahead_from, 4);
        if (read != sunk) {
          __builtin_trap();
        }
      });
    }
    attempt(client, [&] {
      std::vector<std::uint64_t> sunk(3, 0);
      std::vector<tavrin::SftpClient::ReadOutcome> outcomes;
      client.read_files({"f", "g", "h"}, outcomes,
                        [&](std::size_t file, const char* /*bytes*/, std::size_t n) {
                          if (n == 0 || file >= sunk.size()) {
                            __builtin_trap();
                          }
                          sunk[file] += n;
                        });
      for (std::size_t file = 0; file < outcomes.size(); ++file) {
        if (outcomes[file].done && outcomes[file].bytes != sunk[file]) {
          __builtin_trap();
        }
      }
    });
  }
  if (!stream.in_step()) {
    __builtin_trap();
  }
  return 0;
}
