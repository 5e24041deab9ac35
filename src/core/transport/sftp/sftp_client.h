#pragma once
#include "core/base/internal_only.h"

// Our SFTP client: version 3 of the protocol (draft-ietf-secsh-filexfer-02,
// as OpenSSH speaks it) over any byte stream, in practice the "sftp"
// subsystem channel of an SSH connection. It is ours rather than libssh's
// because the transport needs what libssh 0.10 cannot do: the
// posix-rename@openssh.com extension (the only atomic replacement of an
// existing file on OpenSSH), and writes, reads, listings and groups of
// small files with many requests in flight, without which throughput
// collapses as soon as the round trip grows.
//
// Every request the server refuses raises SftpStatusError with the status
// code kept, so callers can tell a missing file (SSH_FX_NO_SUCH_FILE) from
// other failures. A malformed or unexpected answer raises Error and leaves
// the session out of step: every later request fails at once.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/errors.h"
#include "core/local/source_file.h"

namespace tavrin {

// The byte stream an SFTP session runs over. Implementations own the waits:
// they honour the time-out and the cancellation of their connection and
// throw Error or Interrupted.
class SftpStream {
 public:
  virtual ~SftpStream() = default;
  // Hands all of `data` over for sending, waiting while the peer cannot
  // take more.
  virtual void send(std::string_view data) = 0;
  // Appends what has arrived to `buffer`, waiting until at least one byte
  // has. Throws Error at the end of the stream.
  virtual void receive(std::string& buffer) = 0;
  // Bracket the moving of file content or of a listing: in between, the
  // stream also fails its waits with a time-out when fewer than
  // LOW_SPEED_BYTES (low_speed.h) moved within a whole time-out, however
  // the bytes trickle. What counts is what arrives, and for an upload
  // (`sending`) what is sent too. Brackets may nest; the outer one counts.
  virtual void begin_transfer(bool /*sending*/) {}
  virtual void end_transfer() noexcept {}
};

// Status codes of SFTP version 3.
enum class SftpStatus : std::uint32_t {
  ok = 0,
  eof = 1,
  no_such_file = 2,
  permission_denied = 3,
  failure = 4,
  bad_message = 5,
  no_connection = 6,
  connection_lost = 7,
  op_unsupported = 8,
};

// "SSH_FX_NO_SUCH_FILE" and so on; "SSH_FX_{number}" for codes outside v3.
[[nodiscard]] std::string sftp_status_name(std::uint32_t status);

// The server refused a request. The message names the operation, the path
// and the server's own text.
class SftpStatusError : public Error {
 public:
  SftpStatusError(const std::string& message, std::uint32_t status,
                  std::source_location where = std::source_location::current())
      : Error(message, where), status_(status) {}

  [[nodiscard]] std::uint32_t status() const noexcept { return status_; }
  // The file, or a directory on its path, does not exist.
  [[nodiscard]] bool missing() const noexcept {
    return status_ == static_cast<std::uint32_t>(SftpStatus::no_such_file);
  }
  // No permission and no such file stay so on the next attempt; a plain
  // failure only where the server names a full disk.
  [[nodiscard]] bool permanent() const noexcept override;

 private:
  std::uint32_t status_;
};

enum class SftpFileType { regular, directory, symlink, other, unknown };

// The attributes of SFTP v3 that Tavrin reads; absent when the server did
// not send them.
struct SftpAttributes {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> permissions;  // with the file type bits (S_IFMT)

  [[nodiscard]] SftpFileType type() const;
  [[nodiscard]] bool is_directory() const { return type() == SftpFileType::directory; }
};

struct SftpDirectoryEntry {
  std::string name;
  SftpAttributes attributes;
};

// Receives file content in order, as it arrives.
using SftpSink = std::function<void(const char* data, std::size_t size)>;

// The permission bits a temporary copy (`written`) must get before it
// replaces the regular file `replaced` (as LSTAT read it), so that the
// replacement keeps the old file's mode; nothing when it has them already
// or replaces no regular file.
[[nodiscard]] std::optional<std::uint32_t> kept_permissions(
    const SftpAttributes& written, const std::optional<SftpAttributes>& replaced);

// The permission bits to give a copy (`written`) before it takes its final
// name: `mode` where the caller asks for one, else those kept_permissions
// gives (none when there is no file it replaces, `replaced` unset); nothing
// when the copy has them already.
[[nodiscard]] std::optional<std::uint32_t> wanted_permissions(
    const SftpAttributes& written, const std::optional<SftpAttributes>& replaced,
    const std::optional<std::uint32_t>& mode);

class SftpPacket;
class SftpUploadPipeline;

class SftpClient {
 public:
  // Bytes per WRITE request; OpenSSH accepts up to 256 KiB per message.
  static constexpr std::size_t WRITE_CHUNK = 64 * 1024;
  // WRITE requests in flight at most.
  static constexpr std::size_t MAX_OUTSTANDING_WRITES = 64;
  // WRITE data in flight at most: what OpenSSH's server grants a channel at
  // once. More would only wait in our buffers, and over a long round trip
  // the burst it makes while the connection speeds up costs more than it
  // gains (lost packets, a second of crawling).
  static constexpr std::size_t MAX_WRITE_BYTES_IN_FLIGHT = 2 * 1024 * 1024;
  // Bytes per READ request.
  static constexpr std::size_t READ_CHUNK = 64 * 1024;
  // Directories that list_directories keeps open at once, and the requests
  // it keeps in flight at most (the closing ones included).
  static constexpr std::size_t MAX_OPEN_DIRECTORIES = 32;
  static constexpr std::size_t MAX_OUTSTANDING_LISTING = 64;
  // Refuses answers longer than this: no server sends more, and a hostile
  // one must not make us allocate at will.
  static constexpr std::size_t MAX_PACKET = 1024 * 1024 + 1024;

  explicit SftpClient(SftpStream& stream);
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  // INIT with version 3; reads VERSION and the extensions the server lists.
  void init();
  [[nodiscard]] bool has_extension(std::string_view name) const;
  [[nodiscard]] const std::map<std::string, std::string, std::less<>>& extensions() const {
    return extensions_;
  }

  // The server's canonical absolute form of `path`.
  [[nodiscard]] std::string realpath(const std::string& path);
  // realpath and stat of the same path in one round trip.
  struct Resolved {
    std::string path;
    SftpAttributes attributes;
  };
  [[nodiscard]] Resolved resolve(const std::string& path);
  // resolve() of several paths with all requests in flight together; where
  // the server refused one, its entry holds the refusal.
  using ResolveResult = std::variant<Resolved, SftpStatusError>;
  // The directories of `create_first` are made (refusals ignored, as when
  // they exist) in the same round trip, before the paths are resolved.
  [[nodiscard]] std::vector<ResolveResult> resolve_all(
      const std::vector<std::string>& paths, const std::vector<std::string>& create_first = {});
  // Removes the files with all requests in flight together; refusals are
  // ignored.
  // Returns, per path, whether the server removed it.
  std::vector<bool> remove_all_quietly(const std::vector<std::string>& paths);
  // Follows links / does not follow the last one.
  [[nodiscard]] SftpAttributes stat(const std::string& path);
  [[nodiscard]] SftpAttributes lstat(const std::string& path);
  // SETSTAT with the permission bits only.
  void set_permissions(const std::string& path, std::uint32_t permissions);
  void mkdir(const std::string& path);
  void remove(const std::string& path);
  // Removes an empty directory.
  void rmdir(const std::string& path);
  // Plain SFTP rename: OpenSSH refuses it when `to` exists.
  void rename(const std::string& from, const std::string& to);
  // posix-rename@openssh.com: replaces an existing `to` atomically. A server
  // that does not list the extension gets no request; the call fails with
  // SSH_FX_OP_UNSUPPORTED as if the server had refused it.
  void posix_rename(const std::string& from, const std::string& to);
  // All entries but "." and "..", in the server's order.
  [[nodiscard]] std::vector<SftpDirectoryEntry> list_directory(const std::string& path);

  // Hears the entries (but "." and "..") of `paths[directory]` from one
  // READDIR answer, and may append to `paths` more directories to list.
  using DirectoryVisitor =
      std::function<void(std::size_t directory, std::vector<SftpDirectoryEntry>& entries,
                         std::vector<std::string>& paths)>;
  // Lists `paths` and every directory the visitor adds, with up to
  // MAX_OPEN_DIRECTORIES of them being opened or read at once: over a long
  // round trip, one directory after the other would cost three round trips
  // each. Each directory's answers come in the server's order; those of
  // different directories interleave. The first refusal or visitor failure
  // ends the walk: the answers still due are collected and the directories
  // still open closed before it is passed on, so the session stays in step
  // unless it broke.
  void list_directories(std::vector<std::string> paths, const DirectoryVisitor& visit);

  // Writes the local file to `path`, creating or truncating it, with up to
  // MAX_OUTSTANDING_WRITES requests in flight, reading the local file in
  // blocks of `block_size` bytes. Returns the number of bytes sent;
  // `on_sent` hears the running total after every block. With `written`,
  // the file's attributes after the last write are read (STAT) together
  // with the CLOSE and stored there. A file the OPEN creates gets
  // `create_mode` (as far as the server's umask lets it), so that not even
  // its first bytes are open to others when they must not be.
  std::uint64_t write_file(const std::string& path, SourceFile& source, std::size_t block_size,
                           const std::function<void(std::uint64_t sent)>& on_sent = {},
                           SftpAttributes* written = nullptr,
                           std::optional<std::uint32_t> create_mode = std::nullopt);
  std::uint64_t write_file(const std::string& path, const std::filesystem::path& local,
                           std::size_t block_size,
                           const std::function<void(std::uint64_t sent)>& on_sent = {},
                           SftpAttributes* written = nullptr);

  // Files that write_files keeps open on the server at once.
  static constexpr std::size_t MAX_OPEN_UPLOADS = 16;

  // One file of write_files: the local file goes to `path` (created or
  // truncated); with `rename_to`, `path` is a temporary copy that is moved
  // onto `rename_to` with posix-rename@openssh.com once checked. With
  // `mode`, the file is created with it and given it (SETSTAT) once
  // checked, before any rename.
  struct UploadJob {
    std::filesystem::path local;
    std::string path;
    std::optional<std::string> rename_to;
    std::optional<std::uint32_t> mode;
  };
  // How a job of write_files ended. `rename_refused`: the copy was written
  // and checked, but the server refused the posix-rename (or does not know
  // it); the copy is still there for the caller to deal with.
  struct UploadOutcome {
    bool done = false;
    std::uint64_t sent = 0;
    SftpAttributes written;
    std::exception_ptr error;
    bool rename_refused = false;
  };
  // Hears of a job whose local file was read to its end and sent, with the
  // attributes read after its CLOSE; throws Error to fail the job before
  // anything is renamed.
  using UploadCheck =
      std::function<void(std::size_t job, SourceFile& source, const SftpAttributes& written)>;
  using UploadSent = std::function<void(std::size_t job, std::uint64_t sent)>;

  // Writes several small files at once: the OPENs of up to MAX_OPEN_UPLOADS
  // files go out together, each file's WRITEs follow as its handle arrives,
  // then its CLOSE with a STAT, then, once `check` passed, its rename, with
  // at most MAX_OUTSTANDING_WRITES requests in flight in all. Over a long
  // round trip a file then costs a fraction of a round trip instead of
  // three. A refusal fails only its job, whose temporary copy is removed
  // (unless only the rename was refused); the outcome of each job is in
  // `outcomes` (resized to the jobs) as soon as it ends. A broken session
  // or an interruption is thrown, with the jobs not yet done left so.
  void write_files(const std::vector<UploadJob>& jobs, std::vector<UploadOutcome>& outcomes,
                   const UploadCheck& check, const UploadSent& on_sent = {});

  // Reads `path` from the start to its end into `sink`, in order. When the
  // server reports a size of at least `read_ahead_from` bytes, up to
  // `max_outstanding` READ requests are kept in flight; otherwise one at a
  // time. Returns the number of bytes read.
  std::uint64_t read_file(const std::string& path, const SftpSink& sink,
                          std::uint64_t read_ahead_from, std::size_t max_outstanding);

  // Files that read_files keeps open on the server at once, the requests
  // it keeps in flight at most for all of them (each answer not yet handed
  // on counts as one, so that at most that many READ_CHUNKs are held), and
  // the READs at most for one file.
  static constexpr std::size_t MAX_OPEN_READS = 16;
  static constexpr std::size_t MAX_READ_REQUESTS = 64;
  static constexpr std::size_t MAX_READS_PER_FILE = 32;

  // How a file of read_files ended: `done` once read to its end (`bytes`
  // of it) and closed, else its failure, if it was tried.
  struct ReadOutcome {
    bool done = false;
    std::uint64_t bytes = 0;
    std::exception_ptr error;
  };
  // Hears the content of file `file`, in order, as it arrives.
  using FileSink = std::function<void(std::size_t file, const char* data, std::size_t size)>;

  // Reads several files from start to end at once: while one streams, the
  // STAT and OPEN of the next ones go out, each file's READs as its handle
  // arrives (sized by its STAT, up to one READ past the end that must find
  // its end), and its CLOSE once all of it is in; over a long round trip a
  // small file then costs a fraction of a round trip instead of three or
  // four. A refusal, a short file or one that changed while read fails only
  // that file; the outcome of each is in `outcomes` (resized to the paths)
  // as soon as it ends. A broken session or an interruption is thrown, with
  // the files not yet done left so.
  void read_files(const std::vector<std::string>& paths, std::vector<ReadOutcome>& outcomes,
                  const FileSink& sink);

  // The most READ requests that the last read_file had in flight at once.
  [[nodiscard]] std::size_t last_read_peak_outstanding() const noexcept { return last_read_peak_; }

  // False once a malformed answer, a broken stream or an interruption left
  // the session out of step.
  [[nodiscard]] bool usable() const noexcept { return broken_.empty(); }

 private:
  // write_files and read_files hand the session to them.
  friend class SftpUploadPipeline;
  friend class SftpReadPipeline;
  // An answer with a reading position; every read checks the bounds. An
  // answer too short for what it claims to hold marks the session broken.
  struct Reply {
    std::uint8_t type = 0;
    std::uint32_t id = 0;
    std::string body;
    std::size_t pos = 0;
    std::string* session_broken = nullptr;

    [[nodiscard]] bool has(std::size_t n) const { return body.size() - pos >= n; }
    void need(std::size_t n) const;
    std::uint32_t u32();
    std::uint64_t u64();
    std::string str();
    SftpAttributes attrs();
  };

  std::uint32_t send(std::uint8_t type, const SftpPacket& body);
  // The next packet from the stream, unparsed.
  Reply receive();
  // The next answer to a request of ours, skipping abandoned ones.
  Reply next_reply();
  // The answer to `id`; others that come first are kept for later.
  Reply await(std::uint32_t id);
  // A kept answer, else the next one.
  Reply next_any();
  // The next answer to one of `in_flight`, taken out of it with what the
  // request was for; an answer to any other request breaks the session.
  template <typename Purpose>
  std::pair<Reply, Purpose> next_of(std::map<std::uint32_t, Purpose>& in_flight);
  // Nobody will wait for the answer to `id` any more.
  void abandon(std::uint32_t id) noexcept;
  void check_usable() const;
  [[noreturn]] void fail_protocol(const std::string& why);
  // A file whose end moved while it was read.
  [[nodiscard]] static Error changed_while_read(const std::string& path);
  SftpStatusError status_error(Reply& reply, const char* action, const std::string& path);
  void expect_status_ok(Reply& reply, const char* action, const std::string& path);
  // Throws unless the answer has `type`: the server's refusal as
  // SftpStatusError, anything else as a protocol failure.
  void throw_unless(Reply& reply, std::uint8_t type, const char* action, const std::string& path);
  std::string open(const std::string& path, std::uint32_t flags, const char* action,
                   std::optional<std::uint32_t> create_mode = std::nullopt);
  void send_packet(const std::string& packet);
  void close(const std::string& handle, const std::string& path);
  void close_quietly(const std::string& handle) noexcept;
  struct ListingStep;
  // After a failed listing: collects what is still due and closes what is
  // still open; breaks the session when that fails.
  void settle_listing(std::map<std::uint32_t, ListingStep>& in_flight,
                      std::map<std::size_t, std::string>& handles) noexcept;
  // STAT or LSTAT (`type`) of `path`.
  SftpAttributes query_attributes(std::uint8_t type, const std::string& path);
  Resolved collect_resolved(std::uint32_t canonical_id, std::uint32_t stat_id,
                            const std::string& path);

  SftpStream& stream_;
  std::string inbox_;
  std::size_t inbox_pos_ = 0;
  std::uint32_t next_id_ = 1;
  std::map<std::string, std::string, std::less<>> extensions_;
  std::set<std::uint32_t> pending_;    // sent, not yet answered
  std::set<std::uint32_t> abandoned_;  // pending, but nobody waits any more
  // Answers that arrived while another one was awaited, by request id.
  std::map<std::uint32_t, Reply> early_;
  std::string broken_;
  std::size_t last_read_peak_ = 0;
};

// Here rather than in the source: the upload pipeline matches its answers
// with it too.
template <typename Purpose>
std::pair<SftpClient::Reply, Purpose> SftpClient::next_of(
    std::map<std::uint32_t, Purpose>& in_flight) {
  Reply reply = next_any();
  const auto it = in_flight.find(reply.id);
  if (it == in_flight.end()) {
    fail_protocol("SFTP-Antwort auf eine unbekannte Anfrage " + std::to_string(reply.id));
  }
  Purpose purpose = std::move(it->second);
  in_flight.erase(it);
  return {std::move(reply), std::move(purpose)};
}

}  // namespace tavrin
