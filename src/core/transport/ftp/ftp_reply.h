#pragma once
#include "core/base/internal_only.h"

// The text forms of the FTP control protocol: replies (RFC 959 4.2), the
// addresses in passive-mode replies (RFC 959, RFC 2428), the directory name
// of a 257 reply, MLSD listing lines (RFC 3659) and the Unix "ls -l" and
// DOS/IIS lines servers send for LIST. Everything here works on the raw
// bytes as they arrive; decoding to UTF-8 is the client's task.
// Nothing here touches the network, so the fuzz target drives it directly.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::ftp {

// Longest reply line taken, without its line end.
inline constexpr std::size_t MAX_REPLY_LINE = 8192;
// Most bytes one reply may span, all lines together.
inline constexpr std::size_t MAX_REPLY_BYTES = 256 * 1024;

struct RawReply {
  int code = 0;                    // 100 to 599
  std::vector<std::string> lines;  // as received, without line ends
};

// Cuts the byte stream of a control connection into replies. A reply is one
// line "ddd text", or a first line "ddd-text" followed by any lines up to one
// that starts with the same code not followed by "-". Lines end with CRLF
// or a bare LF.
class ReplyParser {
 public:
  void feed(std::string_view bytes);

  // The next complete reply, or nullopt until more bytes arrive. Throws Error
  // for a stream that is not FTP: a first line without a code from 100 to
  // 599, a line longer than MAX_REPLY_LINE, a reply over MAX_REPLY_BYTES.
  // After a throw the parser is unusable.
  [[nodiscard]] std::optional<RawReply> next();

  // Raises (or restores) the most bytes one reply may span, for replies
  // that carry a whole listing.
  void set_reply_limit(std::size_t bytes) noexcept { reply_limit_ = bytes; }

  // True when bytes of an unfinished reply are buffered.
  [[nodiscard]] bool has_partial() const noexcept {
    return !lines_.empty() || consumed_ < buffer_.size();
  }

 private:
  std::string buffer_;
  std::size_t consumed_ = 0;
  std::vector<std::string> lines_;  // of the reply being read
  std::size_t reply_bytes_ = 0;
  std::size_t reply_limit_ = MAX_REPLY_BYTES;
  int code_ = 0;
};

// The reply code at the start of `line`, or 0 when there is none.
[[nodiscard]] int reply_code(std::string_view line) noexcept;

// Text for messages: control characters other than tab shown as "?", cut
// after `limit` bytes (with "…").
[[nodiscard]] std::string printable_line(std::string_view text, std::size_t limit = 200);

// Port of a 229 reply "... (|||port|)", with any delimiter character the RFC
// allows. nullopt when the reply holds no valid port.
[[nodiscard]] std::optional<int> parse_epsv_port(std::string_view reply_text);

// Address of a 227 reply "... h1,h2,h3,h4,p1,p2 ...". nullopt when malformed.
struct PassiveAddress {
  std::string ip;
  int port = 0;
};
[[nodiscard]] std::optional<PassiveAddress> parse_pasv_address(std::string_view reply_text);

// The directory quoted in a 257 reply line ('257 "/a ""b"""' gives '/a "b"'),
// nullopt when the line does not start with '257 "', the quote is not closed
// or the name is empty.
[[nodiscard]] std::optional<std::string> parse_257_path(std::string_view first_line);

// The byte count of a 213 reply line, nullopt when it is not a decimal
// number that fits 63 bits.
[[nodiscard]] std::optional<std::int64_t> parse_213_size(std::string_view first_line);

// Longest listing line taken: a server path (4096 bytes at most) and the
// columns before it. A longer line is refused as a whole, so that no part
// of it ever passes for a name.
inline constexpr std::size_t MAX_LIST_LINE = 4096 + 200;

// One line of an MLSD listing: "fact=value;...; name". Fact names are lower
// case; the name is raw bytes. nullopt for a line that is not of this form
// or longer than MAX_LIST_LINE.
struct MlsdEntry {
  std::map<std::string, std::string> facts;
  std::string name;
};
[[nodiscard]] std::optional<MlsdEntry> parse_mlsd_line(std::string_view line);

// The lower-case value of the "type" fact, empty when absent.
[[nodiscard]] std::string mlsd_type(const MlsdEntry& entry);

// The value of the "size" fact as a number, when it is one.
[[nodiscard]] std::optional<std::uint64_t> mlsd_size(const MlsdEntry& entry);

// Decimal digits as a number; nullopt for anything else or an overflow.
[[nodiscard]] std::optional<std::uint64_t> parse_decimal(std::string_view digits);

// One line of a LIST answer, in one of the two forms servers send:
//
// - Unix "ls -l": "drwxr-xr-x  2 owner  group  4096 Dec 15 16:59 name".
//   `kind` is the first character of the mode ('-' file, 'd' directory,
//   'l' link, 'b'/'c' device, 'p' fifo, 's' socket); a mark for ACLs or
//   extended attributes may follow the mode. Besides owner, group and size
//   a line may have "major, minor" in place of the size (devices), no
//   group column, or a size of eight digits or more run together with the
//   group ("group12345678"). The name is everything after the blank that
//   follows the time or year; a link's " -> target" is cut off.
// - DOS/IIS: "12-16-26  10:15AM  <DIR>  name" or "... 1234 name", the year
//   with two or four digits, the time with AM/PM or in 24 hours. `kind` is
//   'd' or '-'. The name is everything after the blank that follows the
//   size; after "<DIR>" servers pad up to the name column, so a folder's
//   name starts at the first non-blank there.
//
// The name is raw bytes. nullopt for a line of any other form, for one
// longer than MAX_LIST_LINE, and for a link whose name and target cannot be
// told apart (" -> " more than once). No guessing: the whole line must fit.
struct UnixListEntry {
  char kind = '-';
  std::string name;
  // A plain file's size in bytes, when its column stands alone (not run
  // together with the group, where digits of either cannot be told apart).
  std::optional<std::uint64_t> size;
};
[[nodiscard]] std::optional<UnixListEntry> parse_list_line(std::string_view line);

// Whether `line` is the "total {blocks}" line that precedes "ls -l" output.
[[nodiscard]] bool is_list_total_line(std::string_view line) noexcept;

}  // namespace tavrin::ftp
