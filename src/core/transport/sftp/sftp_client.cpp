/*
 * Speaks the client side of SFTP version 3 over one SftpStream, with many requests in flight at
 * once. A request goes out through send(), which gives it an id, and its reply is fetched by
 * await() for one id or by next_any() in whatever order the server answers. Replies that came too
 * soon wait in early_, and those nobody wants any more are dropped by way of abandoned_. A refusal
 * by the server is thrown as SftpStatusError and leaves the session usable, whereas a broken
 * stream or a malformed reply fills broken_, after which check_usable() refuses further requests.
 * init() has to run before any other request, since its answer is the one reply without an id.
 */
#include "core/transport/sftp/sftp_client.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <fstream>
#include <iterator>
#include <set>
#include <utility>

#include "core/transport/sftp/sftp_packet.h"
#include "core/transport/sftp/sftp_read_pipeline.h"
#include "core/transport/sftp/sftp_upload_pipeline.h"

namespace tavrin {
namespace {

// Server texts end up in messages and logs: no control characters, and no
// novel from a chatty server.
std::string printable(std::string_view text) {
  // Counted in bytes of the input; a longer text comes out as 300 bytes plus three dots.
  constexpr std::size_t LIMIT = 300;
  std::string out;
  for (const char c : text.substr(0, LIMIT)) {
    // Through unsigned char, because a plain char may be signed, and UTF-8 bytes from 0x80 up
    // would then compare as less than 0x20 and turn into question marks.
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f) ? '?' : c;
  }
  if (text.size() > LIMIT) {
    out += "...";
  }
  return out;
}

// Reads four bytes in network order, so 00 00 01 02 gives 258. There is no bounds check here: the
// caller must know that pos + 4 lies within data. The casts to unsigned char keep a byte such as
// 0xff from being sign-extended over the higher ones.
std::uint32_t get_u32_at(std::string_view data, std::size_t pos) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(data[pos])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(data[pos + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(data[pos + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(data[pos + 3]));
}

}  // namespace

// Guards every read of the body. A reply shorter than its own fields say means that the server
// cannot be understood any more, so the whole session is marked broken, not just this reply. A
// reason noted earlier is kept.
void SftpClient::Reply::need(std::size_t n) const {
  if (!has(n)) {
    const std::string why = "Ungültige SFTP-Antwort: Paket zu kurz";
    if (session_broken != nullptr && session_broken->empty()) {
      *session_broken = why;
    }
    throw Error(why);
  }
}

std::uint32_t SftpClient::Reply::u32() {
  need(4);
  const std::uint32_t value = get_u32_at(body, pos);
  pos += 4;
  return value;
}

std::uint64_t SftpClient::Reply::u64() {
  // Read in a statement of its own, since two u32() calls within one expression would have no
  // fixed order. The 64-bit type is needed for the shift by 32.
  const std::uint64_t high = u32();
  return high << 32 | u32();
}

// The length comes from the server, so need() checks it before anything is copied. On success pos
// stands behind the string, at the next field.
std::string SftpClient::Reply::str() {
  const std::uint32_t size = u32();
  need(size);
  std::string value = body.substr(pos, size);
  pos += size;
  return value;
}

// The flags word tells which fields follow, and they come in this fixed order. Fields of no
// interest are still read, because skipping one without moving pos would make the next field start
// in the wrong place.
SftpAttributes SftpClient::Reply::attrs() {
  SftpAttributes out;
  const std::uint32_t flags = u32();
  if ((flags & ATTR_SIZE) != 0) {
    out.size = u64();
  }
  if ((flags & ATTR_UIDGID) != 0) {
    (void)u32();
    (void)u32();
  }
  if ((flags & ATTR_PERMISSIONS) != 0) {
    out.permissions = u32();
  }
  if ((flags & ATTR_ACMODTIME) != 0) {
    (void)u32();
    (void)u32();
  }
  if ((flags & ATTR_EXTENDED) != 0) {
    const std::uint32_t count = u32();
    // A count that is too high does no harm: each string takes at least its four length bytes, so
    // the body soon runs out and need() throws.
    for (std::uint32_t i = 0; i < count; ++i) {
      (void)str();
      (void)str();
    }
  }
  return out;
}

// The status code is the index into the table: 4 gives SSH_FX_FAILURE, while 9, the first one past
// the table, gives SSH_FX_9.
std::string sftp_status_name(std::uint32_t status) {
  static constexpr std::array<const char*, 9> NAMES = {"SSH_FX_OK",
                                                       "SSH_FX_EOF",
                                                       "SSH_FX_NO_SUCH_FILE",
                                                       "SSH_FX_PERMISSION_DENIED",
                                                       "SSH_FX_FAILURE",
                                                       "SSH_FX_BAD_MESSAGE",
                                                       "SSH_FX_NO_CONNECTION",
                                                       "SSH_FX_CONNECTION_LOST",
                                                       "SSH_FX_OP_UNSUPPORTED"};
  return status < NAMES.size() ? NAMES[status] : "SSH_FX_" + std::to_string(status);
}

// True where repeating the same request would meet the same refusal. The general failure code says
// nothing by itself, so the message text decides there; codes outside the enum end in the default
// branch.
bool SftpStatusError::permanent() const noexcept {
  switch (static_cast<SftpStatus>(status_)) {
    case SftpStatus::no_such_file:
    case SftpStatus::permission_denied:
    case SftpStatus::op_unsupported:
      return true;
    case SftpStatus::failure: {
      // OpenSSH sends the system's text for ENOSPC and EDQUOT.
      const std::string_view text = what();
      return text.find("No space left") != std::string_view::npos ||
             text.find("quota exceeded") != std::string_view::npos ||
             text.find("Quota exceeded") != std::string_view::npos;
    }
    default:
      return false;
  }
}

// The type sits in the upper bits of the permissions word: 0100644 masked with 0170000 leaves
// 0100000, a regular file. A server that sent no permissions gives unknown, which is not the same
// as other.
SftpFileType SftpAttributes::type() const {
  if (!permissions) {
    return SftpFileType::unknown;
  }
  switch (*permissions & 0170000U) {
    case 0100000U:
      return SftpFileType::regular;
    case 0040000U:
      return SftpFileType::directory;
    case 0120000U:
      return SftpFileType::symlink;
    default:
      return SftpFileType::other;
  }
}

namespace {

// The low-speed limit of the stream for as long as it lives.
class TransferBracket {
 public:
  // Begins the transfer on construction and ends it on destruction, so that an exception ends it
  // too. Copying is ruled out because a copy would end the same transfer a second time.
  TransferBracket(SftpStream& stream, bool sending) : stream_(stream) {
    stream_.begin_transfer(sending);
  }
  ~TransferBracket() { stream_.end_transfer(); }
  TransferBracket(const TransferBracket&) = delete;
  TransferBracket& operator=(const TransferBracket&) = delete;

 private:
  SftpStream& stream_;
};

}  // namespace

SftpClient::SftpClient(SftpStream& stream) : stream_(stream) {}

void SftpClient::check_usable() const {
  if (!broken_.empty()) {
    throw Error("SFTP-Sitzung nach einem Fehler nicht mehr benutzbar: " + broken_);
  }
}

// Does not return: callers rely on the throw and carry no code for afterwards. The first reason
// stays in broken_, as later errors are mostly its consequences.
void SftpClient::fail_protocol(const std::string& why) {
  if (broken_.empty()) {
    broken_ = why;
  }
  throw Error(why);
}

// Sends one request and returns the id under which its reply must be awaited or abandoned. Nothing
// is waited for, which is what lets callers put many requests on the way in one round trip.
std::uint32_t SftpClient::send(std::uint8_t type, const SftpPacket& body) {
  check_usable();
  const std::uint32_t id = next_id_++;
  std::string packet;
  packet.reserve(9 + body.data().size());
  // The length field counts the type byte, the four bytes of the id and the body, but not itself.
  // A body of 10 bytes gives a length of 15 and a packet of 19 bytes, hence the 9 above.
  put_u32(packet, static_cast<std::uint32_t>(5 + body.data().size()));
  packet += static_cast<char>(type);
  put_u32(packet, id);
  packet += body.data();
  send_packet(packet);
  // Only after the packet went out: next_reply() accepts an answer only if its id stands here.
  pending_.insert(id);
  return id;
}

void SftpClient::send_packet(const std::string& packet) {
  // A packet cut off half-way leaves the stream out of step for good.
  try {
    stream_.send(packet);
  } catch (const Error& e) {
    broken_ = e.what();
    throw;
  } catch (...) {
    broken_ = "abgebrochen";
    throw;
  }
}

// Returns the next whole packet of any type, without looking at an id. Packets already in inbox_
// are served first, and the stream is asked only when none is complete. Any exception on the way,
// a time-out included, leaves the session broken, because the place in the byte stream can no
// longer be relied on.
SftpClient::Reply SftpClient::receive() {
  check_usable();
  try {
    for (;;) {
      const std::size_t available = inbox_.size() - inbox_pos_;
      if (available >= 4) {
        const std::uint32_t length = get_u32_at(inbox_, inbox_pos_);
        // Checked before the wait for the body, so that an absurd length cannot make inbox_ grow
        // without bound. At least 1 is needed for the type byte, which also keeps length - 1 below
        // from wrapping round.
        if (length < 1 || length > MAX_PACKET) {
          fail_protocol("Ungültige SFTP-Antwort: Paketlänge " + std::to_string(length));
        }
        if (available - 4 >= length) {
          Reply reply;
          reply.type = static_cast<std::uint8_t>(inbox_[inbox_pos_ + 4]);
          reply.body = inbox_.substr(inbox_pos_ + 5, length - 1);
          // Lets need() mark the session from within the reply. The reply therefore must not
          // outlive this client.
          reply.session_broken = &broken_;
          inbox_pos_ += 4 + length;
          if (inbox_pos_ == inbox_.size()) {
            inbox_.clear();
            inbox_pos_ = 0;
          }
          return reply;
        }
      }
      // Drops the packets already taken before more bytes are added; otherwise the buffer would
      // keep growing as long as it never ran quite empty.
      if (inbox_pos_ > 0) {
        inbox_.erase(0, inbox_pos_);
        inbox_pos_ = 0;
      }
      stream_.receive(inbox_);
    }
  } catch (const Error& e) {
    // fail_protocol() above is caught here as well and has already set its reason.
    if (broken_.empty()) {
      broken_ = e.what();
    }
    throw;
  } catch (...) {
    if (broken_.empty()) {
      broken_ = "abgebrochen";
    }
    throw;
  }
}

// Returns the next reply that somebody still wants. An id counts once: a second answer to the same
// request finds it gone from pending_ and is a protocol error, like an answer to an id never sent.
SftpClient::Reply SftpClient::next_reply() {
  for (;;) {
    Reply reply = receive();
    if (reply.type == FXP_VERSION || !reply.has(4)) {
      fail_protocol("Unerwartete SFTP-Antwort vom Typ " + std::to_string(reply.type));
    }
    reply.id = reply.u32();
    if (pending_.erase(reply.id) == 0) {
      fail_protocol("SFTP-Antwort auf eine unbekannte Anfrage " + std::to_string(reply.id));
    }
    // An abandoned request is still answered by the server, so its reply is read and dropped here,
    // and the loop goes on to the next one.
    if (abandoned_.erase(reply.id) == 0) {
      return reply;
    }
  }
}

// Waits for one reply and parks the others in early_ for their own callers. An id may be awaited
// only once and not after abandon(), since its reply would never turn up.
SftpClient::Reply SftpClient::await(std::uint32_t id) {
  if (auto it = early_.find(id); it != early_.end()) {
    Reply reply = std::move(it->second);
    early_.erase(it);
    return reply;
  }
  for (;;) {
    Reply reply = next_reply();
    if (reply.id == id) {
      return reply;
    }
    early_.emplace(reply.id, std::move(reply));
  }
}

SftpClient::Reply SftpClient::next_any() {
  // Parked replies go first: they were already read from the stream and will not come again. The
  // caller has to match reply.id against its own requests.
  if (!early_.empty()) {
    Reply reply = std::move(early_.begin()->second);
    early_.erase(early_.begin());
    return reply;
  }
  return next_reply();
}

void SftpClient::abandon(std::uint32_t id) noexcept {
  // A reply that is already parked is thrown away at once, one still on its way is marked for
  // next_reply(). An id that is neither was taken before, and marking it would leave an entry that
  // nothing clears.
  if (early_.erase(id) == 0 && pending_.count(id) != 0) {
    abandoned_.insert(id);
  }
}

// Expects reply.pos at the status code. The error is returned, not thrown, so that the caller's
// own throw shows where control ends.
SftpStatusError SftpClient::status_error(Reply& reply, const char* action,
                                         const std::string& path) {
  const std::uint32_t code = reply.u32();
  // The message text is optional here; without it the error names only the code.
  std::string text = reply.has(4) ? reply.str() : std::string();
  std::string message = std::string("SFTP-Fehler beim ") + action + " von " + printable(path) +
                        ": " + (text.empty() ? "" : printable(text) + " ") + "(" +
                        sftp_status_name(code) + ")";
  return SftpStatusError(message, code);
}

void SftpClient::expect_status_ok(Reply& reply, const char* action, const std::string& path) {
  if (reply.type != FXP_STATUS) {
    fail_protocol("Unerwartete SFTP-Antwort vom Typ " + std::to_string(reply.type) + " beim " +
                  action);
  }
  // The code is read once to decide and again by status_error(), so the position has to be put
  // back in between.
  const std::size_t start = reply.pos;
  if (reply.u32() == static_cast<std::uint32_t>(SftpStatus::ok)) {
    return;
  }
  reply.pos = start;
  throw status_error(reply, action, path);
}

// Lets a reply of the wanted type pass untouched, ready to be read. A status with an error code
// becomes SftpStatusError and the session goes on; a status of OK, where a result was due, or any
// other type breaks the session.
void SftpClient::throw_unless(Reply& reply, std::uint8_t type, const char* action,
                              const std::string& path) {
  if (reply.type == type) {
    return;
  }
  if (reply.type == FXP_STATUS) {
    const std::size_t start = reply.pos;
    if (reply.u32() == static_cast<std::uint32_t>(SftpStatus::ok)) {
      fail_protocol(std::string("SFTP-Server meldet Erfolg ohne Ergebnis beim ") + action);
    }
    reply.pos = start;
    throw status_error(reply, action, path);
  }
  fail_protocol("Unerwartete SFTP-Antwort vom Typ " + std::to_string(reply.type) + " beim " +
                action);
}

void SftpClient::init() {
  check_usable();
  std::string packet;
  // Type byte plus version number. INIT carries no request id, so it cannot go through send(), and
  // its answer is taken from receive() instead of await().
  put_u32(packet, 5);
  packet += static_cast<char>(FXP_INIT);
  put_u32(packet, SFTP_VERSION);
  send_packet(packet);
  Reply reply = receive();
  if (reply.type != FXP_VERSION) {
    fail_protocol("Der Server spricht kein SFTP (Antwort vom Typ " + std::to_string(reply.type) +
                  " statt VERSION)");
  }
  try {
    const std::uint32_t version = reply.u32();
    // Only a lower version is refused.
    if (version < SFTP_VERSION) {
      fail_protocol("SFTP-Version " + std::to_string(version) + " wird nicht unterstützt");
    }
    // The rest of the packet holds pairs of extension name and data, with no count in front, so
    // reading goes on to the end of the body.
    while (reply.has(1)) {
      std::string name = reply.str();
      std::string data = reply.str();
      extensions_.emplace(std::move(name), std::move(data));
    }
  } catch (const Error& e) {
    fail_protocol(e.what());
  }
}

bool SftpClient::has_extension(std::string_view name) const {
  return extensions_.find(name) != extensions_.end();
}

std::string SftpClient::realpath(const std::string& path) {
  Reply reply = await(send(FXP_REALPATH, SftpPacket().str(path)));
  throw_unless(reply, FXP_NAME, "Auflösen", path);
  if (reply.u32() != 1) {
    fail_protocol("Ungültige SFTP-Antwort auf REALPATH");
  }
  return reply.str();
}

// Collects the answers to a REALPATH and a STAT already sent for the same path. Whichever way it
// ends, neither id is left open in a session that is still usable.
SftpClient::Resolved SftpClient::collect_resolved(std::uint32_t canonical_id, std::uint32_t stat_id,
                                                  const std::string& path) {
  Resolved out;
  {
    Reply reply = await(canonical_id);
    // Looked at before throw_unless() throws, because the answer to STAT would otherwise be parked
    // in early_ with nobody to fetch it.
    if (reply.type != FXP_NAME) {
      abandon(stat_id);
    }
    throw_unless(reply, FXP_NAME, "Auflösen", path);
    if (reply.u32() != 1) {
      abandon(stat_id);
      fail_protocol("Ungültige SFTP-Antwort auf REALPATH");
    }
    out.path = reply.str();
  }
  Reply reply = await(stat_id);
  throw_unless(reply, FXP_ATTRS, "Prüfen", path);
  out.attributes = reply.attrs();
  return out;
}

// Turns the refusal that resolve_all() hands back as a value into an exception again.
SftpClient::Resolved SftpClient::resolve(const std::string& path) {
  auto results = resolve_all({path});
  if (auto* refused = std::get_if<SftpStatusError>(&results.front())) {
    throw *refused;
  }
  return std::get<Resolved>(std::move(results.front()));
}

// Sends everything before it waits for anything, so any number of paths costs about one round
// trip. Result i belongs to paths[i]. A refusal for one path becomes its result, while other
// errors end the whole call.
std::vector<SftpClient::ResolveResult> SftpClient::resolve_all(
    const std::vector<std::string>& paths, const std::vector<std::string>& create_first) {
  std::vector<std::uint32_t> created;
  created.reserve(create_first.size());
  for (const auto& path : create_first) {
    created.push_back(send(FXP_MKDIR, SftpPacket().str(path).no_attrs()));
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ids;
  ids.reserve(paths.size());
  for (const auto& path : paths) {
    const std::uint32_t canonical_id = send(FXP_REALPATH, SftpPacket().str(path));
    ids.emplace_back(canonical_id, send(FXP_STAT, SftpPacket().str(path)));
  }
  std::vector<ResolveResult> out;
  out.reserve(paths.size());
  std::size_t i = 0;
  // Tells the handler below how far things got: if waiting for the MKDIR answers failed, all pairs
  // are still due. With four paths and a failure at i = 1, only pairs 2 and 3 are.
  bool collecting = false;
  try {
    // A refusal to create is no failure here: the resolving tells whether
    // the directory stands.
    for (std::size_t made = 0; made < created.size(); ++made) {
      try {
        (void)await(created[made]);
      } catch (...) {
        // The id whose await() threw is skipped; the ones after it have not been asked for yet.
        for (++made; made < created.size(); ++made) {
          abandon(created[made]);
        }
        throw;
      }
    }
    collecting = true;
    for (; i < paths.size(); ++i) {
      try {
        out.emplace_back(collect_resolved(ids[i].first, ids[i].second, paths[i]));
      } catch (const SftpStatusError& e) {
        out.emplace_back(e);
      }
    }
  } catch (...) {
    // The pair being collected saw to its own answers; later ones are due.
    for (std::size_t rest = collecting ? i + 1 : 0; rest < paths.size(); ++rest) {
      abandon(ids[rest].first);
      abandon(ids[rest].second);
    }
    throw;
  }
  return out;
}

// Reports success by position and never by exception. False means refused or not known, as when
// the session broke before the answer came.
std::vector<bool> SftpClient::remove_all_quietly(const std::vector<std::string>& paths) {
  std::vector<bool> removed(paths.size(), false);
  if (!usable()) {
    return removed;
  }
  try {
    std::vector<std::uint32_t> ids;
    ids.reserve(paths.size());
    for (const auto& path : paths) {
      ids.push_back(send(FXP_REMOVE, SftpPacket().str(path)));
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      Reply reply = await(ids[i]);
      if (reply.type == FXP_STATUS && reply.u32() == static_cast<std::uint32_t>(SftpStatus::ok)) {
        removed[i] = true;
      }
    }
  } catch (...) {
  }
  return removed;
}

// STAT and LSTAT differ only in the type byte. STAT follows a symbolic link, LSTAT describes the
// link itself.
SftpAttributes SftpClient::query_attributes(std::uint8_t type, const std::string& path) {
  Reply reply = await(send(type, SftpPacket().str(path)));
  throw_unless(reply, FXP_ATTRS, "Prüfen", path);
  return reply.attrs();
}

SftpAttributes SftpClient::stat(const std::string& path) {
  return query_attributes(FXP_STAT, path);
}

SftpAttributes SftpClient::lstat(const std::string& path) {
  return query_attributes(FXP_LSTAT, path);
}

void SftpClient::set_permissions(const std::string& path, std::uint32_t permissions) {
  Reply reply =
      await(send(FXP_SETSTAT, SftpPacket().str(path).u32(ATTR_PERMISSIONS).u32(permissions)));
  expect_status_ok(reply, "Rechte setzen", path);
}

// Gives the mode to set on a newly written file so that it matches the regular file it replaces,
// or nothing if no request is needed. Written as 0100644 over 0100600 gives 0600; if both end in
// 0644, the round trip is saved. If the server did not tell the new file's mode, it is set anyway.
std::optional<std::uint32_t> kept_permissions(const SftpAttributes& written,
                                              const std::optional<SftpAttributes>& replaced) {
  constexpr std::uint32_t BITS = 07777;
  if (!replaced || replaced->type() != SftpFileType::regular || !replaced->permissions) {
    return std::nullopt;  // a new file keeps the server's default
  }
  const std::uint32_t wanted = *replaced->permissions & BITS;
  if (written.permissions && (*written.permissions & BITS) == wanted) {
    return std::nullopt;
  }
  return wanted;
}

// An explicit mode takes precedence over that of the replaced file. Again nothing is returned when
// the file already has it.
std::optional<std::uint32_t> wanted_permissions(const SftpAttributes& written,
                                                const std::optional<SftpAttributes>& replaced,
                                                const std::optional<std::uint32_t>& mode) {
  if (!mode) {
    return kept_permissions(written, replaced);
  }
  constexpr std::uint32_t BITS = 07777;
  if (written.permissions && (*written.permissions & BITS) == (*mode & BITS)) {
    return std::nullopt;
  }
  return *mode & BITS;
}

void SftpClient::mkdir(const std::string& path) {
  Reply reply = await(send(FXP_MKDIR, SftpPacket().str(path).no_attrs()));
  expect_status_ok(reply, "Anlegen", path);
}

void SftpClient::remove(const std::string& path) {
  Reply reply = await(send(FXP_REMOVE, SftpPacket().str(path)));
  expect_status_ok(reply, "Löschen", path);
}

void SftpClient::rmdir(const std::string& path) {
  Reply reply = await(send(FXP_RMDIR, SftpPacket().str(path)));
  expect_status_ok(reply, "Entfernen des Ordners", path);
}

void SftpClient::rename(const std::string& from, const std::string& to) {
  Reply reply = await(send(FXP_RENAME, SftpPacket().str(from).str(to)));
  expect_status_ok(reply, "Umbenennen", from + " -> " + to);
}

void SftpClient::posix_rename(const std::string& from, const std::string& to) {
  // Sent whether or not the server named it: some carry it out without
  // saying so, and the others answer "unsupported", which the caller takes
  // for the sign to fall back.
  Reply reply = await(send(FXP_EXTENDED, SftpPacket().str(POSIX_RENAME).str(from).str(to)));
  expect_status_ok(reply, "Umbenennen", from + " -> " + to);
}

// Returns the server's handle, an opaque byte string that the caller must close. The attributes
// have to follow the flags even when there are none to set.
std::string SftpClient::open(const std::string& path, std::uint32_t flags, const char* action,
                             std::optional<std::uint32_t> create_mode) {
  SftpPacket request;
  request.str(path).u32(flags);
  if (create_mode) {
    // Only the nine access bits are asked for at creation: 04755 goes out as 0755.
    request.u32(ATTR_PERMISSIONS).u32(*create_mode & 0777U);
  } else {
    request.no_attrs();
  }
  Reply reply = await(send(FXP_OPEN, request));
  throw_unless(reply, FXP_HANDLE, action, path);
  return reply.str();
}

// The answer matters after writing, too: a server may report a failed write only at this point.
void SftpClient::close(const std::string& handle, const std::string& path) {
  Reply reply = await(send(FXP_CLOSE, SftpPacket().str(handle)));
  expect_status_ok(reply, "Schließen", path);
}

// For error paths, where a second exception would hide the first. A broken session is left alone,
// since send() would refuse anyway.
void SftpClient::close_quietly(const std::string& handle) noexcept {
  if (!usable()) {
    return;
  }
  try {
    (void)await(send(FXP_CLOSE, SftpPacket().str(handle)));
  } catch (...) {
  }
}

std::vector<SftpDirectoryEntry> SftpClient::list_directory(const std::string& path) {
  std::vector<SftpDirectoryEntry> entries;
  list_directories({path}, [&](std::size_t /*directory*/, std::vector<SftpDirectoryEntry>& batch,
                               std::vector<std::string>& /*paths*/) {
    std::move(batch.begin(), batch.end(), std::back_inserter(entries));
  });
  return entries;
}

// Kept per request id, because answers of several directories come mixed and a status reply alone
// does not tell what it answers.
struct SftpClient::ListingStep {
  std::uint8_t type;  // OPENDIR, READDIR or CLOSE
  std::size_t directory;
};

// Runs several listings side by side. Each directory goes from OPENDIR through repeated READDIR to
// CLOSE, and each answer triggers the next step of its own directory. The visitor gets one batch
// at a time, possibly an empty one, and batches of different directories may alternate.
void SftpClient::list_directories(std::vector<std::string> paths, const DirectoryVisitor& visit) {
  const TransferBracket bracket(stream_, /*sending=*/false);
  std::map<std::uint32_t, ListingStep> in_flight;
  std::map<std::size_t, std::string> handles;  // of the directories open now
  std::size_t next = 0;                        // the first directory not yet asked for
  std::size_t active = 0;                      // being opened or read
  const auto ask = [&](std::uint8_t type, std::size_t directory, const std::string& argument) {
    in_flight.emplace(send(type, SftpPacket().str(argument)), ListingStep{type, directory});
  };
  try {
    for (;;) {
      // paths.size() is read anew each round, so directories that the visitor appends are listed
      // as well. Entries already there must keep their index. The later calls of ask() need no
      // check of the limits, as each replaces a request just answered.
      while (next < paths.size() && active < MAX_OPEN_DIRECTORIES &&
             in_flight.size() < MAX_OUTSTANDING_LISTING) {
        ask(FXP_OPENDIR, next, paths[next]);
        ++next;
        ++active;
      }
      if (in_flight.empty()) {
        break;
      }
      auto [reply, step] = next_of(in_flight);
      // Valid only until visit() is called, which may grow paths and so move its strings.
      const std::string& path = paths[step.directory];
      if (step.type == FXP_CLOSE) {
        expect_status_ok(reply, "Schließen", path);
        continue;
      }
      if (step.type == FXP_OPENDIR) {
        throw_unless(reply, FXP_HANDLE, "Auflisten", path);
        const std::string& handle = handles.emplace(step.directory, reply.str()).first->second;
        ask(FXP_READDIR, step.directory, handle);
        continue;
      }
      if (reply.type == FXP_STATUS) {
        const std::size_t start = reply.pos;
        if (reply.u32() == static_cast<std::uint32_t>(SftpStatus::eof)) {
          const auto open_directory = handles.find(step.directory);
          // Sent while the handle is still in the map. Once erased, settle_listing() will not
          // close it a second time, and a lower active lets the next directory start without
          // waiting for this CLOSE.
          ask(FXP_CLOSE, step.directory, open_directory->second);
          handles.erase(open_directory);
          --active;
          continue;
        }
        reply.pos = start;
      }
      throw_unless(reply, FXP_NAME, "Auflisten", path);
      const std::uint32_t count = reply.u32();
      std::vector<SftpDirectoryEntry> entries;
      // The count is the server's word, so no memory is reserved by it; if it is too high, reading
      // past the body throws.
      for (std::uint32_t i = 0; i < count; ++i) {
        SftpDirectoryEntry entry;
        entry.name = reply.str();
        (void)reply.str();  // the long name, for humans only
        entry.attributes = reply.attrs();
        // These two name the directory itself and its parent; a visitor that descends would
        // otherwise go round in circles.
        if (entry.name != "." && entry.name != "..") {
          entries.push_back(std::move(entry));
        }
      }
      // The server reads on while the visitor looks at what came.
      ask(FXP_READDIR, step.directory, handles.at(step.directory));
      visit(step.directory, entries, paths);
    }
  } catch (...) {
    settle_listing(in_flight, handles);
    throw;
  }
}

// Cleans up after a failed listing so that the session can be used again. The answers are read,
// not abandoned, because an OPENDIR still under way may bring a handle that would otherwise stay
// open on the server. If this fails too, the session is marked broken.
void SftpClient::settle_listing(std::map<std::uint32_t, ListingStep>& in_flight,
                                std::map<std::size_t, std::string>& handles) noexcept {
  if (!usable()) {
    return;
  }
  try {
    while (!in_flight.empty()) {
      auto [reply, step] = next_of(in_flight);
      if (step.type == FXP_OPENDIR && reply.type == FXP_HANDLE) {
        handles.emplace(step.directory, reply.str());
      }
    }
    std::vector<std::uint32_t> closing;
    closing.reserve(handles.size());
    for (const auto& [directory, handle] : handles) {
      closing.push_back(send(FXP_CLOSE, SftpPacket().str(handle)));
    }
    for (const std::uint32_t id : closing) {
      (void)await(id);
    }
  } catch (...) {
    if (broken_.empty()) {
      broken_ = "Auflistung nicht abgeschlossen";
    }
  }
}

std::uint64_t SftpClient::write_file(const std::string& path, const std::filesystem::path& local,
                                     std::size_t block_size,
                                     const std::function<void(std::uint64_t sent)>& on_sent,
                                     SftpAttributes* written) {
  SourceFile source(local);
  return write_file(path, source, block_size, on_sent, written);
}

// Writes the source to path, truncating what is there, and returns the number of bytes. With
// written set, it also fetches the attributes of the finished file. After a failure the remote
// file stays behind in whatever state it reached; removing it is up to the caller.
std::uint64_t SftpClient::write_file(const std::string& path, SourceFile& source,
                                     std::size_t block_size,
                                     const std::function<void(std::uint64_t sent)>& on_sent,
                                     SftpAttributes* written,
                                     std::optional<std::uint32_t> create_mode) {
  const TransferBracket bracket(stream_, /*sending=*/true);
  const std::string handle =
      open(path, FXF_WRITE | FXF_CREAT | FXF_TRUNC, "Schreiben", create_mode);
  std::set<std::uint32_t> in_flight;
  std::uint64_t offset = 0;
  // At least one byte, because an empty result of next() is taken for the end of the source.
  std::string block(std::max<std::size_t>(block_size, 1), '\0');
  // Takes whichever answer comes next, since writes carry their own offset and may be confirmed in
  // any order.
  const auto collect_one = [&] {
    Reply reply = next_any();
    if (in_flight.erase(reply.id) == 0) {
      fail_protocol("SFTP-Antwort auf eine unbekannte Anfrage " + std::to_string(reply.id));
    }
    expect_status_ok(reply, "Schreiben", path);
  };
  try {
    for (;;) {
      const std::string_view got = source.next(block.data(), block.size());
      if (got.empty()) {
        break;
      }
      for (std::size_t done = 0; done < got.size();) {
        // If WRITE_CHUNK were 32768, a block of 70000 bytes would go out as 32768, 32768 and 4464.
        const std::size_t size = std::min(WRITE_CHUNK, got.size() - done);
        // Limits both the number of unconfirmed writes and their bytes, with each one counted as a
        // full chunk even if it is shorter.
        while (in_flight.size() >= MAX_OUTSTANDING_WRITES ||
               in_flight.size() * WRITE_CHUNK >= MAX_WRITE_BYTES_IN_FLIGHT) {
          collect_one();
        }
        in_flight.insert(
            send(FXP_WRITE, SftpPacket().str(handle).u64(offset).str(got.substr(done, size))));
        offset += size;
        done += size;
      }
      if (on_sent) {
        // Tells the bytes sent, not the bytes confirmed: the server may still refuse some of them.
        on_sent(offset);
      }
    }
    // All confirmations are in before the handle is closed, so a refused write shows up as such.
    while (!in_flight.empty()) {
      collect_one();
    }
  } catch (...) {
    for (const std::uint32_t id : in_flight) {
      abandon(id);
    }
    close_quietly(handle);
    throw;
  }
  if (written == nullptr) {
    close(handle, path);
    return offset;
  }
  // Every write is confirmed, so the file's size stands whichever of the
  // two the server answers first: one round trip for both.
  const std::uint32_t close_id = send(FXP_CLOSE, SftpPacket().str(handle));
  const std::uint32_t stat_id = send(FXP_STAT, SftpPacket().str(path));
  try {
    Reply closed = await(close_id);
    expect_status_ok(closed, "Schließen", path);
  } catch (...) {
    // The STAT is already on its way, and its answer must not be left for a later caller.
    abandon(stat_id);
    throw;
  }
  Reply attributes = await(stat_id);
  throw_unless(attributes, FXP_ATTRS, "Prüfen", path);
  *written = attributes.attrs();
  return offset;
}

void SftpClient::write_files(const std::vector<UploadJob>& jobs,
                             std::vector<UploadOutcome>& outcomes, const UploadCheck& check,
                             const UploadSent& on_sent) {
  const TransferBracket bracket(stream_, /*sending=*/true);
  SftpUploadPipeline(*this, jobs, outcomes, check, on_sent).run();
}

// A plain Error that leaves broken_ alone: the file is at fault, not the session.
Error SftpClient::changed_while_read(const std::string& path) {
  return Error("SFTP-Datei hat sich während des Lesens verändert: " + printable(path));
}

void SftpClient::read_files(const std::vector<std::string>& paths,
                            std::vector<ReadOutcome>& outcomes, const FileSink& sink) {
  // Before the bracket, so that a broken session is refused without a transfer being begun on the
  // stream.
  check_usable();
  const TransferBracket bracket(stream_, /*sending=*/false);
  SftpReadPipeline(*this, paths, outcomes, sink).run();
}

// Reads a file with up to max_outstanding requests at once and hands the bytes to sink in order,
// without gaps. Answers may come in any order and may be short. The end is found by the server's
// EOF, not by the size it reported, which only decides whether reading ahead is worthwhile.
std::uint64_t SftpClient::read_file(const std::string& path, const SftpSink& sink,
                                    std::uint64_t read_ahead_from, std::size_t max_outstanding) {
  const TransferBracket bracket(stream_, /*sending=*/false);
  const std::string handle = open(path, FXF_READ, "Lesen");
  struct Range {
    std::uint64_t offset;
    std::uint32_t length;
  };
  std::map<std::uint32_t, Range> in_flight;
  std::deque<Range> refills;  // the rest of short reads, asked for first
  std::map<std::uint64_t, std::string> arrived;
  // Start of the next range to ask for, while delivered is the first byte not yet given to sink.
  std::uint64_t next_offset = 0;
  std::uint64_t delivered = 0;
  std::optional<std::uint64_t> eof_at;
  last_read_peak_ = 0;
  const auto request = [&](Range range) {
    in_flight.emplace(send(FXP_READ, SftpPacket().str(handle).u64(range.offset).u32(range.length)),
                      range);
    last_read_peak_ = std::max(last_read_peak_, in_flight.size());
  };
  try {
    // The size decides on read-ahead; the first read goes out with it.
    const std::uint32_t fstat_id = send(FXP_FSTAT, SftpPacket().str(handle));
    request({0, static_cast<std::uint32_t>(READ_CHUNK)});
    next_offset = READ_CHUNK;
    std::size_t limit = 1;
    {
      // A server that refuses FSTAT of a handle it opened (one says "no
      // such file" while READ works) leaves the size unknown: the file is
      // then read one request at a time, to its end.
      Reply reply = await(fstat_id);
      if (reply.type == FXP_ATTRS) {
        const SftpAttributes attributes = reply.attrs();
        if (attributes.size && *attributes.size >= read_ahead_from) {
          // At least one: with zero the loop below would ask for nothing after the first chunk.
          limit = std::max<std::size_t>(max_outstanding, 1);
        }
      } else if (reply.type != FXP_STATUS) {
        throw_unless(reply, FXP_ATTRS, "Lesen", path);
      }
    }
    for (;;) {
      while (in_flight.size() < limit) {
        // The rest of a short read comes before new ranges, as the data behind it has to wait in
        // arrived until the gap is closed. Once EOF was seen no new ranges are asked for, but open
        // rests still are.
        if (!refills.empty()) {
          request(refills.front());
          refills.pop_front();
        } else if (!eof_at) {
          request({next_offset, static_cast<std::uint32_t>(READ_CHUNK)});
          next_offset += READ_CHUNK;
        } else {
          break;
        }
      }
      if (in_flight.empty()) {
        break;
      }
      auto [reply, range] = next_of(in_flight);
      if (reply.type == FXP_STATUS) {
        const std::size_t start = reply.pos;
        if (reply.u32() == static_cast<std::uint32_t>(SftpStatus::eof)) {
          // The lowest offset counts, since reads past the end are answered with EOF too: with
          // answers at 300 and then 200, the file ends by 200.
          eof_at = std::min(eof_at.value_or(range.offset), range.offset);
          continue;
        }
        reply.pos = start;
      }
      throw_unless(reply, FXP_DATA, "Lesen", path);
      std::string data = reply.str();
      // An empty answer would be asked for again without end, and one longer than the request
      // would overlap the next range.
      if (data.empty() || data.size() > range.length) {
        fail_protocol("Ungültige SFTP-Antwort: " + std::to_string(data.size()) +
                      " Bytes auf eine Leseanfrage über " + std::to_string(range.length));
      }
      if (data.size() < range.length) {
        const auto got = static_cast<std::uint32_t>(data.size());
        // 60 bytes in answer to 100 at offset 200 leave a rest of 40 at offset 260. If the file
        // ends there, this second request brings the EOF at exactly 260.
        refills.push_back({range.offset + got, range.length - got});
      }
      arrived.emplace(range.offset, std::move(data));
      // Hands over only what joins on to the bytes already delivered; a piece further on stays
      // until the ones before it have come.
      while (!arrived.empty() && arrived.begin()->first == delivered) {
        const std::string& piece = arrived.begin()->second;
        sink(piece.data(), piece.size());
        delivered += piece.size();
        arrived.erase(arrived.begin());
      }
    }
    // Pieces left over lie behind a gap: the server reported EOF at one offset but sent data from
    // a later one. The bytes delivered must also reach exactly to the EOF.
    if (!arrived.empty() || delivered != eof_at.value_or(delivered)) {
      throw changed_while_read(path);
    }
  } catch (...) {
    // The answers still to come are dropped as they arrive, so the CLOSE below can be awaited and
    // the session stays usable. What sink already received is not taken back.
    for (const auto& [id, range] : in_flight) {
      abandon(id);
    }
    close_quietly(handle);
    throw;
  }
  close(handle, path);
  return delivered;
}

}  // namespace tavrin
