/*
 * Turns file operations into FTP commands on one control connection and reads their replies.
 * FtpClient keeps its state in Impl: the ControlConnection, what FEAT told, and one buffer shared
 * by uploads and downloads. A session runs connect, then login, which sets up explicit TLS first;
 * until negotiate_features has run, the UTF-8, UNIX mode and SHA-256 offers all read as absent.
 * Several methods send a row of commands at once to save round trips; they must then read one
 * final reply for each, in order, or a leftover reply would be taken for the answer to the next
 * command.
 */
#include "core/transport/ftp/ftp_client.h"

#include <algorithm>
#include <exception>

#include "core/base/cancel.h"
#include "core/base/digest.h"
#include "core/transport/ftp/ftp_control.h"
#include "core/transport/ftp/ftp_digest.h"
#include "core/transport/ftp/ftp_reply.h"
#include "core/transport/ftp/ftp_tls_channel.h"

namespace tavrin {
namespace {

using ftp::TlsChannel;

// Largest listing of one directory (MLSD or LIST) we hold in memory.
constexpr std::size_t MAX_LISTING_BYTES = 64 * 1024 * 1024;
constexpr std::size_t BLOCK_SIZE = 1024 * 1024;
// Files up to this size go out on a plain data connection as soon as it
// stands, without waiting for the server's go-ahead: a round trip less per
// small file. The bytes fit in what the server's system takes for a
// connection not yet accepted, so a refused STOR never holds us.
constexpr std::uint64_t EAGER_STORE_BYTES = 64 * 1024;

}  // namespace

struct FtpClient::Impl {
  explicit Impl(FtpClientOptions options) : control(std::move(options)) {}

  ftp::ControlConnection control;
  // This flag and the next are set by negotiate_features alone and stay false when the server has
  // no usable FEAT reply.
  bool unix_mode_listed = false;
  bool utf8_listed = false;
  // Filled from the FEAT lines and narrowed by server_sha256, which strikes out a digest command
  // the server turns out not to serve.
  FtpDigestOffer digests;
  // Keeps a second secure(), such as the one inside login, from sending AUTH TLS again.
  bool secured = false;
  std::vector<char> block;

  // The first call allocates the block; later calls resize to the same size and so change nothing.
  // Uploads and downloads share it, so its contents last only until the next read into it.
  std::vector<char>& transfer_block() {
    block.resize(BLOCK_SIZE);
    return block;
  }

  // The non-empty lines of a listing that `line` (MLSD, LIST) asks for.
  std::vector<std::string> listing_lines(std::string_view line);
  // A listed name in UTF-8; nullopt for a name the encoding cannot read.
  std::optional<std::string> listed_name(std::string_view raw) const;
  // The doubt about a listing line whose name the encoding cannot read.
  std::string undecodable(std::string_view line) const;
  // The entry of a LIST line; UNREADABLE for a line of another form.
  FtpListEntry unix_entry(std::string_view line) const;
  // The entries of a STAT reply for `directory`, nullopt for a reply of
  // another form than ProFTPD's.
  std::optional<std::vector<FtpListEntry>> stat_entries(const ftp::RawReply& raw,
                                                        const std::string& directory) const;
};

FtpClient::FtpClient(FtpClientOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

FtpClient::~FtpClient() = default;

bool FtpClient::broken() const noexcept {
  return impl_->control.broken();
}

FtpReply FtpClient::connect() {
  Impl& s = *impl_;
  s.control.open();
  // One deadline covers the whole greeting, so a server that keeps sending preliminary replies
  // such as 120 cannot stretch the wait.
  const auto until = s.control.deadline();
  FtpReply greeting = s.control.read_reply(until);
  while (greeting.code < 200) {
    greeting = s.control.read_reply(until);
  }
  if (greeting.code / 100 != 2) {
    throw FtpReplyError(greeting);
  }
  return greeting;
}

void FtpClient::secure() {
  Impl& s = *impl_;
  if (s.control.security() == FtpSecurity::explicit_tls && !s.secured) {
    s.control.void_command("AUTH TLS");
    s.control.start_tls();
  }
  // Reached only when the handshake did not throw, so after a failure the flag stays false. For
  // other security modes nothing is sent and the flag is simply set.
  s.secured = true;
}

void FtpClient::login(const std::string& user, const std::string& password) {
  Impl& s = *impl_;
  // TLS comes before USER, so that under explicit FTPS neither the name nor the password travels
  // in the clear.
  secure();
  FtpReply reply = s.control.command("USER " + user);
  // A 331 asks for the password, while a 230 to USER logs in without one. A further 3xx after
  // PASS, such as 332 asking for an account, falls through to the error below.
  if (reply.code / 100 == 3) {
    reply = s.control.command("PASS " + password);
  }
  if (reply.code / 100 != 2) {
    throw FtpReplyError(reply);
  }
}

// PBSZ has to precede PROT. Our side switches to protected data connections last, once the server
// has answered both commands.
void FtpClient::protect_data() {
  impl_->control.void_command("PBSZ 0");
  impl_->control.void_command("PROT P");
  impl_->control.protect_data();
}

namespace {

// Changes A to Z only, whatever the locale, so the bytes of UTF-8 text pass through untouched.
std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// What an MLST reply's entry line (" fact=value;...; name") tells of a plain
// file: its UNIX.mode fact (octal digits only) and its size. Nothing for
// any other entry.
struct MlstFacts {
  std::optional<std::string> mode;
  std::optional<std::int64_t> size;
};

// Judges the first line that starts with a space and ignores later ones. For example "
// Type=file;Size=12;UNIX.mode=0644; a.txt" gives mode "0644" and size 12; with Type=dir the same
// line gives neither.
MlstFacts mlst_facts(const ftp::RawReply& raw) {
  for (const auto& line : raw.lines) {
    if (line.empty() || line.front() != ' ') {
      continue;
    }
    const std::string entry = line.substr(1);
    const auto facts_end = entry.find(' ');
    const std::string facts = lower_ascii(entry.substr(0, facts_end));
    MlstFacts out;
    bool file = false;
    std::size_t start = 0;
    while (start < facts.size()) {
      // find returns npos for a last fact without a semicolon; min turns that into the end of the
      // text, and the next start then ends the loop.
      const auto end = std::min(facts.find(';', start), facts.size());
      const std::string fact = facts.substr(start, end - start);
      start = end + 1;
      const auto equals = fact.find('=');
      if (equals == std::string::npos) {
        continue;
      }
      const std::string key = fact.substr(0, equals);
      const std::string value = fact.substr(equals + 1);
      if (key == "type") {
        // The type may come after the mode and size, so those are collected regardless and the
        // type decides only at the return.
        file = value == "file";
      } else if (key == "unix.mode" && !value.empty() && value.size() <= 5 &&
                 value.find_first_not_of("01234567") == std::string::npos) {
        out.mode = value;
      } else if (key == "size" && !value.empty() && value.size() <= 18 &&
                 value.find_first_not_of("0123456789") == std::string::npos) {
        // At most 18 digits got this far, which always fit into 64 bits, so stoll cannot throw.
        out.size = std::stoll(value);
      }
    }
    return file ? out : MlstFacts{};
  }
  return {};
}

}  // namespace

void FtpClient::negotiate_features() {
  Impl& s = *impl_;
  // Sent without command() because the features stand in the raw lines of the reply, which
  // final_reply hands over along with the parsed one.
  s.control.send_line("FEAT");
  ftp::RawReply raw;
  try {
    auto answer = s.control.final_reply();
    if (answer.first.code != 211) {
      return;
    }
    raw = std::move(answer.second);
  } catch (const FtpReplyError&) {
    return;  // no FEAT: none of what it would tell
  }
  bool& utf8 = s.utf8_listed;
  for (const auto& line : raw.lines) {
    const std::string feature = lower_ascii(trimmed(line));
    utf8 = utf8 || feature == "utf8";
    s.digests.take_feature(feature);
    // FEAT lines are indented and in any case; after trimming and lowering, " MLST
    // type*;size*;UNIX.mode*;" passes both tests.
    if (feature.starts_with("mlst") && feature.find("unix.mode") != std::string::npos) {
      s.unix_mode_listed = true;
    }
  }
  // Asked for only when the profile's own encoding is UTF-8 too; otherwise the server would be
  // switched to names we neither send nor expect.
  if (utf8 && sends_utf8()) {
    try {
      (void)s.control.command("OPTS UTF8 ON");
    } catch (const FtpReplyError&) {
      // Servers that always speak UTF-8 may refuse to be told.
    }
  }
}

bool FtpClient::lists_utf8() const noexcept {
  return impl_->utf8_listed;
}

bool FtpClient::sends_utf8() const {
  const std::string encoding = lower_ascii(impl_->control.codec().name());
  return encoding == "utf-8" || encoding == "utf8";
}

bool FtpClient::lists_unix_mode() const noexcept {
  return impl_->unix_mode_listed;
}

// Sends one MLST per name in a single go and returns one result per name, in the same order. A
// refused name takes an empty place, so positions still match; one deadline covers the whole
// batch.
std::vector<std::optional<std::string>> FtpClient::unix_modes(
    const std::vector<std::string>& names) {
  Impl& s = *impl_;
  std::vector<std::string> lines;
  lines.reserve(names.size());
  for (const auto& name : names) {
    lines.push_back("MLST " + name);
  }
  s.control.send_lines(lines);
  const auto until = s.control.deadline();
  std::vector<std::optional<std::string>> modes;
  for (std::size_t i = 0; i < names.size(); ++i) {
    try {
      const auto [reply, raw] = s.control.final_reply(until);
      modes.push_back(reply.code / 100 == 2 ? mlst_facts(raw).mode : std::nullopt);
    } catch (const FtpReplyError&) {
      modes.emplace_back();  // absent, or not to be looked at
    }
  }
  return modes;
}

FtpReply FtpClient::command(std::string_view line) {
  return impl_->control.command(line);
}

FtpReply FtpClient::void_command(std::string_view line) {
  return impl_->control.void_command(line);
}

std::optional<std::string> FtpClient::pwd() {
  Impl& s = *impl_;
  s.control.send_line("PWD");
  const auto [reply, raw] = s.control.final_reply();
  if (reply.code != 257) {
    return std::nullopt;
  }
  // Parsed from the raw line, so the path is still in the server's bytes and is decoded here. A
  // path the encoding cannot read comes back as nullopt, just like a reply without a quoted path.
  const auto quoted = ftp::parse_257_path(raw.lines.front());
  if (!quoted) {
    return std::nullopt;
  }
  return s.control.codec().decode(*quoted, true);
}

void FtpClient::cwd(std::string_view directory) {
  impl_->control.void_command("CWD " + std::string(directory));
}

void FtpClient::mkd(std::string_view directory) {
  impl_->control.void_command("MKD " + std::string(directory));
}

namespace {

// The size of a positive reply to SIZE; nullopt for one that is no 213.
std::optional<std::int64_t> size_of(const FtpReply& reply, const ftp::RawReply& raw) {
  if (reply.code != 213) {
    return std::nullopt;
  }
  // A 213 without a readable number is an error, not nullopt, so callers can tell a garbled answer
  // from a server that gives no size.
  const auto value = ftp::parse_213_size(raw.lines.back());
  if (!value) {
    throw Error("Ungültige Größenangabe des FTP-Servers: " + reply.text);
  }
  return value;
}

}  // namespace

std::optional<std::int64_t> FtpClient::size(std::string_view name) {
  Impl& s = *impl_;
  s.control.send_line("SIZE " + std::string(name));
  const auto [reply, raw] = s.control.final_reply();
  return size_of(reply, raw);
}

// Asks for the size of an uploaded copy and, with `modes_of`, for the UNIX modes of that file and
// of the copy. A size that cannot be had is kept in size_failure instead of thrown, so the modes
// already learned are not lost.
FtpClient::CopyCheck FtpClient::check_copy(std::string_view copy, const std::string* modes_of) {
  Impl& s = *impl_;
  // With the modes asked for, the copy's MLST tells its size too.
  const std::vector<std::string> lines =
      modes_of != nullptr
          ? std::vector<std::string>{"MLST " + *modes_of, "MLST " + std::string(copy)}
          : std::vector<std::string>{"SIZE " + std::string(copy)};
  // Uploads come in series: the next one's EPSV travels with this check
  // instead of costing a round trip of its own.
  s.control.send_with_passive_ahead(lines);
  CopyCheck out;
  const auto until = s.control.deadline();
  if (modes_of != nullptr) {
    MlstFacts facts[2];
    // Both replies are read even when the first is a refusal; facts[0] belongs to `modes_of`,
    // facts[1] to the copy.
    for (auto& one : facts) {
      try {
        const auto [reply, raw] = s.control.final_reply(until);
        if (reply.code / 100 == 2) {
          one = mlst_facts(raw);
        }
      } catch (const FtpReplyError&) {
        // absent, or not to be looked at
      }
    }
    out.mode = facts[0].mode;
    out.copy_mode = facts[1].mode;
    if (facts[1].size) {
      out.size = facts[1].size;
      return out;
    }
    // No size among the facts: SIZE tells it.
    s.control.send_line("SIZE " + std::string(copy));
  }
  // Reads the SIZE reply, whether SIZE went out at the start or only after an MLST that told no
  // size. The deadline is taken anew because the late SIZE begins a new wait.
  try {
    const auto [reply, raw] = s.control.final_reply(s.control.deadline());
    out.size = size_of(reply, raw);
  } catch (const FtpReplyError&) {
    out.size_failure = std::current_exception();
  } catch (const Error&) {
    // On a broken connection no later command can work, so the error leaves. Otherwise, as after
    // an unreadable 213, the connection is still in step and the failure is only noted.
    if (broken()) {
      throw;
    }
    out.size_failure = std::current_exception();
  }
  return out;
}

// RNTO is queued without knowing the answer to RNFR, which is why queued_rename has to judge the
// two replies together.
void FtpClient::queue_rename(std::string_view from, std::string_view to) {
  impl_->control.queue_lines({"RNFR " + std::string(from), "RNTO " + std::string(to)});
}

void FtpClient::send_queued() {
  impl_->control.send_queued();
}

std::optional<FtpClient::RenameOutcome> FtpClient::queued_rename() {
  Impl& s = *impl_;
  const auto replies = s.control.take_queued_replies();
  // Only a pair of replies can be the RNFR and RNTO of one rename; with any other number there is
  // nothing to judge.
  if (replies.size() != 2) {
    return std::nullopt;
  }
  // Turns a queued reply into an exception, or null when its first digit is the wanted one: 3 for
  // RNFR (350), 2 for RNTO (250). The failure is looked at first because the reply is dereferenced
  // after it.
  const auto failure_of = [](const ftp::ControlConnection::QueuedReply& queued, int wanted) {
    if (queued.failure) {
      return queued.failure;
    }
    if (queued.reply->code / 100 != wanted) {
      return std::make_exception_ptr(FtpReplyError(*queued.reply));
    }
    return std::exception_ptr();
  };
  RenameOutcome out;
  // When RNFR is refused, the RNTO after it should fail as well, so the RNFR error is reported as
  // the cause.
  if (auto from = failure_of(replies[0], 3)) {
    out.failure = from;
    out.from_refused = true;
    if (!failure_of(replies[1], 2)) {
      // An RNTO that worked without its RNFR renamed something else: the
      // server is out of step with us.
      s.control.mark_broken("RNTO ohne RNFR angenommen");
      out.failure = std::make_exception_ptr(
          Error("Der FTP-Server hat eine Umbenennung ohne gültiges RNFR ausgeführt"));
    }
    return out;
  }
  out.failure = failure_of(replies[1], 2);
  return out;
}

// Folders must be listed parents first. For {"a", "a/b"} it sends MKD a, MKD a/b and CWD a/b, then
// reads three replies.
void FtpClient::mkd_and_cwd(const std::vector<std::string>& folders) {
  Impl& s = *impl_;
  if (folders.empty()) {
    return;
  }
  std::vector<std::string> lines;
  lines.reserve(folders.size() + 1);
  for (const auto& folder : folders) {
    lines.push_back("MKD " + folder);
  }
  lines.push_back("CWD " + folders.back());
  s.control.send_lines(lines);
  const auto until = s.control.deadline();
  // Any failure of an MKD other than a refusal counts first; every reply is
  // read before anything is thrown.
  std::exception_ptr failure;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool is_cwd = i + 1 == lines.size();
    try {
      const FtpReply reply = s.control.final_reply(until).first;
      if (reply.code / 100 != 2) {
        throw FtpReplyError(reply);
      }
    } catch (const FtpReplyError& e) {
      // A refused MKD is passed over because the folder may exist already; the closing CWD shows
      // whether it is there. The first failure that counts is kept, so a later CWD error does not
      // hide it.
      if ((is_cwd || !e.refusal()) && !failure) {
        failure = std::current_exception();
      }
    }
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

void FtpClient::rename(std::string_view from, std::string_view to) {
  // Waits for the answer before sending RNTO, unlike queue_rename, so a refused RNFR never leaves
  // an RNTO under way.
  const FtpReply reply = impl_->control.command("RNFR " + std::string(from));
  if (reply.code / 100 != 3) {
    throw FtpReplyError(reply);
  }
  impl_->control.void_command("RNTO " + std::string(to));
}

void FtpClient::dele(std::string_view name) {
  const FtpReply reply = impl_->control.command("DELE " + std::string(name));
  // Not every 2xx will do: 202, for one, means the server did not carry the command out.
  if (reply.code != 250 && reply.code != 200) {
    throw FtpReplyError(reply);
  }
}

void FtpClient::rmd(std::string_view name) {
  const FtpReply reply = impl_->control.command("RMD " + std::string(name));
  if (reply.code != 250 && reply.code != 200) {
    throw FtpReplyError(reply);
  }
}

void FtpClient::store(std::string_view name, SourceFile& source,
                      const std::function<void(std::uint64_t sent)>& on_sent) {
  Impl& s = *impl_;
  std::error_code size_error;
  // The size only decides whether to send early: 65536 bytes still qualify, 65537 do not. If it
  // cannot be read, the upload takes the ordinary way instead of failing here.
  const auto size = std::filesystem::file_size(source.path(), size_error);
  const bool eager = !size_error && size <= EAGER_STORE_BYTES;
  auto& block = s.transfer_block();
  s.control.transfer(
      "STOR " + std::string(name), true,
      [&](TlsChannel& data) {
        std::uint64_t sent = 0;
        for (;;) {
          // Checked before every block, so a cancelled upload reads and sends no further one.
          s.control.check_cancel();
          const std::string_view got = source.next(block.data(), block.size());
          if (got.empty()) {
            break;
          }
          data.write_all(got);
          sent += got.size();
          if (on_sent) {
            on_sent(sent);
          }
        }
        // In FTP's stream mode the end of the data marks the end of the file. An exception in the
        // loop skips this call, so a partial upload is not finished like a whole one.
        data.finish_sending();
      },
      eager);
}

void FtpClient::retrieve(std::string_view name,
                         const std::function<void(const char*, std::size_t)>& sink,
                         std::string_view then) {
  Impl& s = *impl_;
  auto& block = s.transfer_block();
  s.control.transfer("RETR " + std::string(name), true, [&](TlsChannel& data) {
    for (;;) {
      s.control.check_cancel();
      // The deadline is renewed for each read: a long download may take any time as long as bytes
      // keep arriving.
      const std::size_t got = data.read_some(block.data(), block.size(), data.deadline());
      if (got == 0) {
        break;
      }
      // The sink gets a pointer into the shared block, which the next read overwrites; it must use
      // or copy the bytes before it returns.
      sink(block.data(), got);
    }
    data.say_goodbye();
    // The server has closed the data connection: it takes commands again,
    // and the next one need not wait for this one's final reply.
    if (!then.empty()) {
      (void)s.control.send_transfer_ahead("RETR " + std::string(then));
    }
  });
}

// Tells whether the RETR that retrieve was given in `then` really went out early, since retrieve
// itself drops that result.
bool FtpClient::transfer_sent_ahead() const noexcept {
  return impl_->control.transfer_sent_ahead();
}

bool FtpClient::offers_sha256() const noexcept {
  return impl_->digests.any();
}

// Returns one digest per name, in order, and nullopt where the server gave none. HASH is preferred
// to XSHA256 when both are offered.
std::vector<std::optional<std::string>> FtpClient::server_sha256(
    const std::vector<std::string>& names) {
  Impl& s = *impl_;
  std::vector<std::optional<std::string>> digests(names.size());
  FtpDigestOffer& offer = s.digests;
  // HASH may be set to another algorithm, so SHA-256 is selected once before the first use. If the
  // server refuses, HASH is struck out and only XSHA256 can remain.
  if (offer.hash_sha256 && !offer.sha256_chosen) {
    try {
      (void)s.control.void_command("OPTS HASH SHA-256");
      offer.sha256_chosen = true;
    } catch (const FtpReplyError&) {
      offer.hash_sha256 = false;
    }
  }
  if (!offer.any()) {
    return digests;
  }
  // Limits how many replies can be outstanding: 70 names go out as 32, 32 and 6.
  constexpr std::size_t AT_ONCE = 32;
  for (std::size_t first = 0; first < names.size() && offer.any(); first += AT_ONCE) {
    // Fixed for the whole round, so each reply is parsed by the form of the command that was sent.
    const bool hash = offer.hash_sha256;
    const std::size_t end = std::min(first + AT_ONCE, names.size());
    std::vector<std::string> lines;
    for (std::size_t i = first; i < end; ++i) {
      lines.push_back((hash ? "HASH " : "XSHA256 ") + names[i]);
    }
    s.control.send_lines(lines);
    bool unusable = false;
    for (std::size_t i = first; i < end; ++i) {
      try {
        const FtpReply reply = s.control.final_reply().first;
        digests[i] = hash ? sha256_of_hash_reply(reply) : sha256_of_xsha256_reply(reply);
        unusable = unusable || !digests[i];
      } catch (const FtpReplyError& e) {
        // A file refused alone (absent, no permission) is read, and tells
        // why there; a command refused as such is not sent again.
        unusable = unusable || e.code() == 500 || e.code() == 502 || e.code() == 504;
      }
    }
    // Strikes out only the command just used. If HASH draws a 502 in the first round, the names of
    // that round keep their empty results and the following rounds use XSHA256, or the loop ends
    // when that is not offered.
    if (unusable) {
      (hash ? offer.hash_sha256 : offer.xsha256) = false;
    }
  }
  return digests;
}

std::vector<std::string> FtpClient::Impl::listing_lines(std::string_view line) {
  std::string listing;
  control.transfer(line, false, [&](TlsChannel& data) {
    char buffer[65536];
    for (;;) {
      control.check_cancel();
      const std::size_t got = data.read_some(buffer, sizeof buffer, data.deadline());
      if (got == 0) {
        break;
      }
      listing.append(buffer, got);
      // Checked after each piece of up to 64 KiB, so memory stays bounded however much the server
      // sends.
      if (listing.size() > MAX_LISTING_BYTES) {
        throw Error("Verzeichnisliste des FTP-Servers ist zu groß (über " +
                    std::to_string(MAX_LISTING_BYTES / (1024 * 1024)) + " MiB)");
      }
    }
    data.say_goodbye();
  });
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Takes CRLF and bare LF alike, drops empty lines and keeps a last line without a line end:
  // "a\r\n\r\nb" gives "a" and "b".
  while (start < listing.size()) {
    const std::size_t end = std::min(listing.find('\n', start), listing.size());
    std::string_view one = std::string_view(listing).substr(start, end - start);
    start = end + 1;
    if (!one.empty() && one.back() == '\r') {
      one.remove_suffix(1);
    }
    if (!one.empty()) {
      lines.emplace_back(one);
    }
  }
  return lines;
}

std::optional<std::string> FtpClient::Impl::listed_name(std::string_view raw) const {
  return control.codec().decode(raw, true);
}

namespace {

// How much of an odd listing line a note shows.
constexpr std::size_t SHOWN_LINE = 160;

}  // namespace

std::string FtpClient::Impl::undecodable(std::string_view line) const {
  return "Name in der FTP-Auflistung passt nicht zur Zeichenkodierung " + control.codec().name() +
         ", übergangen: " + ftp::printable_line(line, SHOWN_LINE);
}

namespace {

// An entry with a doubt in place of a name: a line that could not be read reaches the caller as
// such instead of silently missing from the listing.
FtpListEntry unreadable(std::string doubt) {
  return {std::string(FtpListEntry::UNREADABLE), {}, {}, std::move(doubt), std::nullopt};
}

FtpListEntry unreadable_line(std::string_view line) {
  if (line.size() > ftp::MAX_LIST_LINE) {
    return unreadable("Zeile der FTP-Auflistung ist zu lang (" + std::to_string(line.size()) +
                      " Bytes), übergangen: " + ftp::printable_line(line, SHOWN_LINE));
  }
  return unreadable("Zeile der FTP-Auflistung hat keine bekannte Form, übergangen: " +
                    ftp::printable_line(line, SHOWN_LINE));
}

// Whether an MLSD type names a device, socket or fifo: servers spell them
// in the OS.unix namespace ("OS.unix=chr-13/29", "OS.unix=socket").
bool special_mlsd_type(std::string_view type) {
  if (!type.starts_with("os.unix=")) {
    return false;
  }
  type.remove_prefix(8);
  for (const std::string_view special : {"chr", "blk"}) {
    // The type must end after the prefix or go on with '-' or ':', so "chr" and "chr-13/29" match
    // but "chrome" does not.
    if (type == special || (type.starts_with(special) && type.size() > special.size() &&
                            (type[special.size()] == '-' || type[special.size()] == ':'))) {
      return true;
    }
  }
  return type == "socket" || type == "fifo" || type == "pipe";
}

}  // namespace

std::vector<FtpListEntry> FtpClient::mlsd(std::string_view directory) {
  Impl& s = *impl_;
  std::vector<FtpListEntry> entries;
  for (const auto& line : s.listing_lines(directory.empty() ? std::string("MLSD")
                                                            : "MLSD " + std::string(directory))) {
    const auto entry = ftp::parse_mlsd_line(line);
    if (!entry) {
      entries.push_back(unreadable_line(line));
      continue;
    }
    auto name = s.listed_name(entry->name);
    if (!name) {
      entries.push_back(unreadable(s.undecodable(line)));
      continue;
    }
    std::string type = ftp::mlsd_type(*entry);
    if (special_mlsd_type(type)) {
      type = FtpListEntry::SPECIAL;
    }
    const auto unique = entry->facts.find("unique");
    // Sizes are kept for plain files only. This must stand before the push_back, which moves
    // `type` away.
    const auto size = type == "file" ? ftp::mlsd_size(*entry) : std::nullopt;
    entries.push_back({std::move(type),
                       unique == entry->facts.end() ? std::string() : unique->second,
                       std::move(*name),
                       {},
                       size});
  }
  return entries;
}

// Translates the kind letter of a LIST line into the type names MLSD uses, so callers can treat
// both listings alike. Letters other than d, l and - become SPECIAL.
FtpListEntry FtpClient::Impl::unix_entry(std::string_view line) const {
  const auto entry = ftp::parse_list_line(line);
  if (!entry) {
    return unreadable_line(line);
  }
  auto name = listed_name(entry->name);
  if (!name) {
    return unreadable(undecodable(line));
  }
  std::string type = entry->kind == 'd'   ? "dir"
                     : entry->kind == 'l' ? "os.unix=symlink"
                     : entry->kind == '-' ? "file"
                                          : std::string(FtpListEntry::SPECIAL);
  // MLSD marks the directory itself and its parent as cdir and pdir; LIST shows them as
  // directories named "." and "..".
  if (entry->kind == 'd' && (*name == "." || *name == "..")) {
    type = *name == "." ? "cdir" : "pdir";
  }
  return {std::move(type), std::string(), std::move(*name), {}, entry->size};
}

std::vector<FtpListEntry> FtpClient::list_unix() {
  Impl& s = *impl_;
  std::vector<FtpListEntry> entries;
  // Lists the current directory, since LIST gets no path here; -a asks for names beginning with a
  // dot as well.
  for (const auto& line : s.listing_lines("LIST -a")) {
    if (!ftp::is_list_total_line(line)) {
      entries.push_back(s.unix_entry(line));
    }
  }
  return entries;
}

std::optional<std::vector<FtpListEntry>> FtpClient::Impl::stat_entries(
    const ftp::RawReply& raw, const std::string& directory) const {
  // For /www and code 213 the first line must be "213-Status of /www:" and the last "213 End of
  // status"; the path is compared in the encoding it was sent in.
  const std::string code = std::to_string(raw.code);
  // The header names the path asked for: a reply that belongs to another
  // request, or a server that answers in its own way, does not pass.
  if (raw.code < 211 || raw.code > 213 || raw.lines.size() < 2 ||
      raw.lines.front() != code + "-Status of " + control.encode_command(directory) + ":" ||
      raw.lines.back() != code + " End of status") {
    return std::nullopt;
  }
  std::vector<FtpListEntry> entries;
  for (std::size_t i = 1; i + 1 < raw.lines.size(); ++i) {
    const std::string_view line = raw.lines[i];
    // One line without the leading space rejects the whole reply, so a listing is never returned
    // with entries left out unnoticed.
    if (!line.starts_with(' ')) {
      return std::nullopt;
    }
    if (!ftp::is_list_total_line(line.substr(1))) {
      entries.push_back(unix_entry(line.substr(1)));
    }
  }
  return entries;
}

std::vector<std::optional<std::vector<FtpListEntry>>> FtpClient::stat_listings(
    const std::vector<std::string>& directories, bool confirm_order) {
  Impl& s = *impl_;
  std::vector<std::string> lines;
  lines.reserve(directories.size() + 1);
  for (const auto& directory : directories) {
    lines.push_back("STAT " + directory);
  }
  // A random name that should not exist: its STAT has to fail with a reply naming it, which shows
  // that the replies before it were matched to the right directories.
  const std::string marker = confirm_order ? "/.tavrin-" + random_uuid_hex() : std::string();
  if (confirm_order) {
    lines.push_back("STAT " + marker);
  }
  s.control.send_lines(lines);
  // A whole listing arrives as one reply.
  s.control.set_reply_limit(MAX_LISTING_BYTES);
  // Puts the normal reply limit back on every way out, including the throws below.
  struct RestoreLimit {
    ftp::ControlConnection& control;
    ~RestoreLimit() { control.set_reply_limit(ftp::MAX_REPLY_BYTES); }
  } restore{s.control};
  std::vector<std::optional<std::vector<FtpListEntry>>> listings;
  listings.reserve(directories.size());
  std::exception_ptr first_failure;
  for (const auto& directory : directories) {
    const auto until = s.control.deadline();
    // Raw replies are read here so that a refusal can be handled inside the try block, after its
    // reply has been taken off the connection.
    auto reply = s.control.read_raw_reply(until);
    while (reply.first.code < 200) {
      reply = s.control.read_raw_reply(until);
    }
    try {
      if (reply.first.code >= 400) {
        throw FtpReplyError(reply.first);
      }
      listings.push_back(s.stat_entries(reply.second, directory));
    } catch (const Error&) {
      if (!first_failure) {
        first_failure = std::current_exception();
      }
      // An empty place keeps each listing at the index of its directory, and the loop goes on to
      // read the remaining replies.
      listings.emplace_back();
    }
  }
  if (confirm_order) {
    // Anything but a refusal naming the marker means the replies are out of step. The connection
    // is then marked broken, and this error takes precedence over a directory's own failure.
    const auto reply = s.control.read_raw_reply(s.control.deadline());
    if (reply.first.code < 400 || reply.second.lines.front().find(marker) == std::string::npos) {
      s.control.mark_broken("STAT-Antworten außer der Reihe");
      throw Error("Die Antworten des FTP-Servers passen nicht zu den STAT-Anfragen: " +
                  ftp::printable_line(reply.second.lines.front()));
    }
  }
  if (first_failure) {
    std::rethrow_exception(first_failure);
  }
  return listings;
}

void FtpClient::quit() {
  Impl& s = *impl_;
  if (!s.control.is_open()) {
    return;
  }
  // The answer to QUIT is read before TLS is closed, and the socket is given up last.
  s.control.command("QUIT");
  s.control.say_goodbye();
  abandon();
}

void FtpClient::abandon() noexcept {
  impl_->control.abandon();
}

void FtpClient::follow_cancel(const CancelToken* cancel) noexcept {
  impl_->control.follow_cancel(cancel);
}

}  // namespace tavrin
