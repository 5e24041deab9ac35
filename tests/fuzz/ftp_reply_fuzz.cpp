// libFuzzer target for everything that reads what an FTP server sends: the
// reply stream, the passive-mode addresses, 257 and 213 replies, MLSD lines
// and the "ls -l" and DOS/IIS lines of LIST. The first byte chooses how the
// stream is cut into reads, so that replies split at every possible place
// are covered too.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/errors.h"
#include "core/transport/ftp/ftp_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::size_t chunk = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  tavrin::ftp::ReplyParser parser;
  try {
    for (std::size_t pos = 0; pos < input.size(); pos += chunk) {
      parser.feed(input.substr(pos, chunk));
      while (auto reply = parser.next()) {
        if (reply->code < 100 || reply->code > 599 || reply->lines.empty()) {
          __builtin_trap();
        }
        for (const auto& line : reply->lines) {
          if (line.size() > tavrin::ftp::MAX_REPLY_LINE) {
            __builtin_trap();
          }
          (void)tavrin::ftp::printable_line(line);
        }
        const std::string_view first = reply->lines.front();
        (void)tavrin::ftp::parse_epsv_port(first);
        (void)tavrin::ftp::parse_pasv_address(first);
        (void)tavrin::ftp::parse_257_path(first);
        (void)tavrin::ftp::parse_213_size(first);
      }
    }
  } catch (const tavrin::Error&) {
    // Refusing a malformed stream is the expected outcome.
  }

  // The same bytes as a listing, line by line.
  std::size_t start = 0;
  while (start <= input.size()) {
    const std::size_t end = std::min(input.find('\n', start), input.size());
    const std::string_view line = input.substr(start, end - start);
    if (const auto entry = tavrin::ftp::parse_mlsd_line(line)) {
      if (entry->name.empty()) {
        __builtin_trap();
      }
      (void)tavrin::ftp::mlsd_type(*entry);
    }
    // A LIST line gives a name that is a part of the line, never more, and
    // one of the known kinds; a line too long for any server path gives
    // nothing.
    if (const auto entry = tavrin::ftp::parse_list_line(line)) {
      if (entry->name.empty() || line.find(entry->name) == std::string_view::npos ||
          std::string_view("-dlbcps").find(entry->kind) == std::string_view::npos ||
          line.size() > tavrin::ftp::MAX_LIST_LINE + 1) {
        __builtin_trap();
      }
    }
    (void)tavrin::ftp::is_list_total_line(line);
    start = end + 1;
  }
  return 0;
}
