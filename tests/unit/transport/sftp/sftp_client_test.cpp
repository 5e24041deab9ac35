// The SFTP protocol layer against a scripted in-process server, for what
// OpenSSH never does: answers out of order, malformed packets, answers to
// requests nobody made, hostile status texts.

#include "core/transport/sftp/sftp_client.h"

#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <random>
#include <set>

namespace tavrin {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// Each cast keeps only the low eight bits, so the bytes come out most significant first: u32(5) is
// 00 00 00 05. The braces build a string of exactly four characters, zero bytes included.
std::string u32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
// High half first, so u64(5) is seven zero bytes and then 05.
std::string u64(std::uint64_t v) {
  return u32(static_cast<std::uint32_t>(v >> 32)) + u32(static_cast<std::uint32_t>(v));
}
// SFTP strings carry their length in front and have no terminator: str("h1") is 00 00 00 02
// followed by the two characters.
std::string str(const std::string& s) {
  return u32(static_cast<std::uint32_t>(s.size())) + s;
}
// The length field counts the type byte and the body but not itself. packet(2, u32(3)) therefore
// announces 5 and takes up 9 bytes on the wire.
std::string packet(std::uint8_t type, const std::string& body) {
  return u32(static_cast<std::uint32_t>(body.size() + 1)) + static_cast<char>(type) + body;
}

struct Request {
  std::uint8_t type;
  std::uint32_t id;
  std::string body;  // after the id

  // Reads back what u32() writes. Each byte goes through unsigned char first; where char is
  // signed, a byte of 0x80 or more would otherwise widen with its upper bits set and spoil the
  // bytes above it. All four bytes from `pos` on must lie within `body`.
  [[nodiscard]] std::uint32_t u32_at(std::size_t pos) const {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(body[pos])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(body[pos + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(body[pos + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(body[pos + 3]));
  }
  // The leading string of the body: the path for OPEN or STAT, the handle for READ or CLOSE, the
  // extension name for an EXTENDED request.
  [[nodiscard]] std::string first_string() const { return body.substr(4, u32_at(0)); }
};

// A server in the same process: every complete request goes to `serve`,
// which queues whatever answer bytes it likes.
class ScriptedServer final : public SftpStream {
 public:
  // Runs inside send(), before that returns, and must be set before the client sends anything but
  // INIT: calling an empty std::function throws.
  std::function<void(const Request&)> serve;
  // Bytes the client has yet to receive, though the front part may already have been handed out.
  // It becomes empty only once everything is delivered, which scripts use to tell whether the
  // client still has something to read.
  std::string answers;
  // In order of arrival and without INIT, so tests can check exactly what the client sent.
  std::vector<Request> requests;
  // The answer to INIT: protocol version 3 and one extension as a pair of name and value. A test
  // that wants other extensions replaces it before calling init().
  std::string version = packet(2, u32(3) + str("posix-rename@openssh.com") + str("1"));

  // `data` may end in the middle of a packet or hold several. The bytes collect in pending_, and
  // the loop takes off each packet that is complete, leaving the rest for the next call.
  void send(std::string_view data) override {
    pending_.append(data);
    while (pending_.size() >= 4) {
      // The temporary Request serves only to decode the four length bytes with u32_at.
      const auto length = Request{0, 0, pending_.substr(0, 4)}.u32_at(0);
      if (pending_.size() < 4 + length) {
        break;
      }
      Request r{static_cast<std::uint8_t>(pending_[4]), 0, ""};
      if (r.type == 1) {  // INIT has a version instead of an id
        answers += version;
      } else {
        r.id = Request{0, 0, pending_.substr(5, 4)}.u32_at(0);
        // The length includes one type byte and four id bytes, hence the 5; the body starts at 9
        // because the length field adds another four in front. A length of 13 leaves a body of 8
        // bytes.
        r.body = pending_.substr(9, length - 5);
        requests.push_back(r);
        serve(r);
      }
      pending_.erase(0, 4 + length);
    }
  }

  // Hands out at least one byte or throws. A client that waits for an answer the script has not
  // queued thus gets an error, as from a closed connection, instead of hanging the test.
  void receive(std::string& buffer) override {
    if (delivered_ == answers.size()) {
      throw Error("Verbindung beendet");
    }
    // Pieces of odd sizes, so that packets arrive split anywhere.
    const std::size_t n =
        std::min<std::size_t>(answers.size() - delivered_, 1 + (piece_++ * 7919) % 9000);
    buffer.append(answers, delivered_, n);
    delivered_ += n;
    // The string and the position in it are reset together; otherwise delivered_ would point past
    // the start of the next answers.
    if (delivered_ == answers.size()) {
      answers.clear();
      delivered_ = 0;
    }
  }

  // A STATUS packet: id, code, message and an empty language tag.
  static std::string status(std::uint32_t id, SftpStatus code, const std::string& text = "") {
    return packet(101, u32(id) + u32(static_cast<std::uint32_t>(code)) + str(text) + str(""));
  }

 private:
  std::string pending_;
  std::size_t delivered_ = 0;
  std::size_t piece_ = 0;
};

// The REALPATH answer is queued only when STAT arrives. A client that waited for the first answer
// before sending the second request would find nothing to receive and fail with the server's
// error.
TEST(SftpClient, ResolveTakesItsTwoAnswersInAnyOrder) {
  ScriptedServer server;
  std::string held;
  server.serve = [&](const Request& r) {
    if (r.type == 16) {  // REALPATH: answered only after STAT
      // A NAME answer with one entry: the path, an empty long name and attribute flags of 0,
      // meaning no attributes follow.
      held = packet(104, u32(r.id) + u32(1) + str("/srv/" + r.first_string()) + str("") + u32(0));
    } else {
      // Flag 0x04 says that permissions follow. The octal 040000 bit in them marks a directory,
      // the only thing is_directory() has to go by here.
      server.answers += packet(105, u32(r.id) + u32(0x04) + u32(040755));
      server.answers += held;
    }
  };
  SftpClient client(server);
  client.init();
  EXPECT_TRUE(client.has_extension("posix-rename@openssh.com"));
  const auto resolved = client.resolve("www");
  EXPECT_EQ(resolved.path, "/srv/www");
  EXPECT_TRUE(resolved.attributes.is_directory());
}

TEST(SftpClient, WriteFileReadsTheSizeTogetherWithTheClose) {
  // CLOSE and STAT go out together once every write is confirmed; the
  // answers may come in either order. A refused CLOSE fails the write and
  // leaves the session in step.
  test::TempDir dir;
  test::write_text(dir / "local.txt", "hello");
  for (const bool refuse_close : {false, true}) {
    ScriptedServer server;
    std::string held_close;
    server.serve = [&](const Request& r) {
      switch (r.type) {
        case 3:  // OPEN
          server.answers += packet(102, u32(r.id) + str("h1"));
          break;
        case 4:  // CLOSE: held back until the STAT is there
          held_close = ScriptedServer::status(
              r.id, refuse_close ? SftpStatus::failure : SftpStatus::ok, "disk full");
          break;
        case 17:  // STAT: answered before the CLOSE
          // Flag 0x01 announces a 64-bit size. For a STAT with no CLOSE before it, held_close is
          // empty and only the attributes go out.
          server.answers += packet(105, u32(r.id) + u32(0x01) + u64(5)) + held_close;
          held_close.clear();
          break;
        default:
          server.answers += ScriptedServer::status(r.id, SftpStatus::ok);
      }
    };
    SftpClient client(server);
    client.init();
    SftpAttributes written;
    if (refuse_close) {
      // The STAT answer arrives first and is a good one, so the failure has to come from the CLOSE
      // that follows it.
      EXPECT_THAT([&] { (void)client.write_file("/w.txt", dir / "local.txt", 4, {}, &written); },
                  ThrowsMessage<SftpStatusError>(HasSubstr("Schließen")));
      EXPECT_TRUE(client.usable());
      EXPECT_EQ(client.stat("/w.txt").size, 5U);  // the held STAT answer went nowhere else
    } else {
      EXPECT_EQ(client.write_file("/w.txt", dir / "local.txt", 4, {}, &written), 5U);
      EXPECT_EQ(written.size, 5U);
    }
    std::vector<std::uint8_t> types;
    for (const auto& r : server.requests) {
      types.push_back(r.type);
    }
    // OPEN, two WRITEs (five bytes in pieces of at most four), CLOSE, STAT. Only the first five
    // are compared, because the refused case adds a sixth request with its own stat().
    EXPECT_EQ(std::vector<std::uint8_t>(types.begin(), types.begin() + 5),
              (std::vector<std::uint8_t>{3, 6, 6, 4, 17}));
  }
}

TEST(SftpClient, ReadFileDeliversInOrderWhateverOrderTheAnswersTake) {
  std::mt19937 gen(7);
  // The odd 123 bytes make the last piece shorter than a full one, and the fixed seed gives the
  // same content and shuffling on each run.
  std::string content(3 * 1024 * 1024 + 123, '\0');
  for (auto& c : content) {
    c = static_cast<char>(gen());
  }
  ScriptedServer server;
  std::vector<std::string> batch;  // answers held back and sent shuffled
  server.serve = [&](const Request& r) {
    if (r.type == 3) {
      server.answers += packet(102, u32(r.id) + str("h"));
    } else if (r.type == 8) {
      server.answers += packet(105, u32(r.id) + u32(0x01) + u64(content.size()));
    } else if (r.type == 4) {
      server.answers += ScriptedServer::status(r.id, SftpStatus::ok);
    } else if (r.type == 5) {
      // A READ body is the handle as a string, a 64-bit offset and a 32-bit length. The handle "h"
      // takes 4 + 1 bytes, so the offset starts at 5 and the length at 13.
      const std::uint64_t offset = static_cast<std::uint64_t>(r.u32_at(5)) << 32 | r.u32_at(9);
      const std::uint32_t length = r.u32_at(13);
      // Short answers now and then, as servers may give them.
      const std::uint32_t give = (offset / length) % 3 == 1 ? length / 3 : length;
      // An offset at or past the end gets EOF. Just before the end substr clips, so the last
      // answer may be shorter than `give` as well.
      batch.push_back(offset >= content.size()
                          ? ScriptedServer::status(r.id, SftpStatus::eof)
                          : packet(103, u32(r.id) + str(content.substr(offset, give))));
      // Up to five READ answers go out in random order. With nothing else queued the batch goes
      // out at once, however small, so that a lone READ does not wait for four more.
      if (batch.size() == 5 || server.answers.empty()) {
        std::shuffle(batch.begin(), batch.end(), gen);
        for (auto& a : batch) {
          server.answers += a;
        }
        batch.clear();
      }
    }
  };
  SftpClient client(server);
  client.init();
  std::string got;
  EXPECT_EQ(client.read_file(
                "/f", [&](const char* d, std::size_t n) { got.append(d, n); }, 1024 * 1024, 32),
            content.size());
  EXPECT_EQ(got, content);
  // The peak has to stay within the 32 passed to read_file, yet above 4; a client that sent one
  // READ at a time would also deliver the right bytes but fail here.
  EXPECT_LE(client.last_read_peak_outstanding(), 32U);
  EXPECT_GT(client.last_read_peak_outstanding(), 4U);
  EXPECT_TRUE(client.usable());
}

// A directory tree served from memory: answers to OPENDIR, READDIR and
// CLOSE, held back and sent in shuffled batches when the client waits, at
// most `per_readdir` entries per READDIR. Counts the directories open at
// once.
class TreeServer final : public SftpStream {
 public:
  // Keys are full paths, the entries bare names. Every directory that can be listed needs its own
  // key, even an empty one, because READDIR looks it up with at(), which throws if it is missing.
  std::map<std::string, std::vector<std::pair<std::string, bool>>> tree;  // name, is directory
  std::size_t per_readdir = 3;
  std::set<std::string> refused;  // OPENDIR answers SSH_FX_PERMISSION_DENIED
  // Does the framing and the delivery in pieces. Its `serve` leads back to answer(), which puts
  // answers into held_; they reach server.answers only in receive().
  ScriptedServer server;
  std::size_t peak_open = 0;
  std::size_t opened = 0;
  std::size_t closed = 0;

  TreeServer() {
    server.serve = [this](const Request& r) { answer(r); };
  }
  // The handler in `server` holds a pointer to this object; a copied one would go on filling the
  // original's held_.
  TreeServer(const TreeServer&) = delete;
  TreeServer& operator=(const TreeServer&) = delete;

  void send(std::string_view data) override { server.send(data); }
  void receive(std::string& buffer) override {
    // Answers are released only when the client has read all earlier ones and asks for more. By
    // then it has sent whatever it meant to send, so the shuffle covers everything in flight.
    if (server.answers.empty()) {
      std::shuffle(held_.begin(), held_.end(), gen_);
      for (auto& a : held_) {
        server.answers += a;
      }
      held_.clear();
    }
    server.receive(buffer);
  }

 private:
  void answer(const Request& r) {
    // A path for OPENDIR, a handle for READDIR and CLOSE.
    const std::string argument = r.first_string();
    if (r.type == 11) {  // OPENDIR
      if (refused.count(argument) != 0) {
        held_.push_back(ScriptedServer::status(r.id, SftpStatus::permission_denied, "nope"));
      } else {
        // Numbers are not reused, so a READDIR on a handle already closed finds no entry and at()
        // throws rather than reading another directory.
        const std::string handle = "h" + std::to_string(next_handle_++);
        open_[handle] = {argument, 0};
        ++opened;
        peak_open = std::max(peak_open, open_.size());
        held_.push_back(packet(102, u32(r.id) + str(handle)));
      }
    } else if (r.type == 12) {  // READDIR
      // `done` refers into open_, so counting it up below is what makes the next READDIR go on
      // where this one stopped.
      auto& [path, done] = open_.at(argument);
      const auto& entries = tree.at(path);
      // The end is a separate answer after the last entries. An empty directory gets it at once,
      // without the two dot entries.
      if (done == entries.size()) {
        held_.push_back(ScriptedServer::status(r.id, SftpStatus::eof));
      } else {
        std::string body;
        std::uint32_t n = 0;
        // "." and ".." with the first answer, as OpenSSH sends them.
        if (done == 0) {
          for (const char* dot : {".", ".."}) {
            body += str(dot) + str("") + u32(0x04) + u32(040755);
            ++n;
          }
        }
        // `n` counts the dot entries too. With per_readdir at 3 the first answer holds the two
        // dots and up to three entries; later ones start from 0 and hold up to five entries.
        for (; n < per_readdir + 2 && done < entries.size(); ++n, ++done) {
          const auto& [name, directory] = entries[done];
          body += str(name) + str("") + u32(0x04) + u32(directory ? 040755 : 0100644);
        }
        held_.push_back(packet(104, u32(r.id) + u32(n) + body));
      }
    } else if (r.type == 4) {  // CLOSE
      open_.erase(argument);
      ++closed;
      held_.push_back(ScriptedServer::status(r.id, SftpStatus::ok));
    }
  }

  std::map<std::string, std::pair<std::string, std::size_t>> open_;  // handle: path, entries sent
  std::vector<std::string> held_;
  std::size_t next_handle_ = 0;
  std::mt19937 gen_{11};
};

// Every file of the tree below `root`, as list_directories finds it.
std::set<std::string> walk(SftpClient& client, const std::string& root) {
  std::set<std::string> found;
  // The visitor gets an index into `paths`, and what it appends there is listed in turn, so
  // starting from the root alone reaches the whole tree.
  client.list_directories({root},
                          [&](std::size_t directory, std::vector<SftpDirectoryEntry>& entries,
                              std::vector<std::string>& paths) {
                            for (const auto& entry : entries) {
                              // The full path is built as a string of its own before push_back,
                              // which may move the elements of `paths`. Nothing here skips "." and
                              // "..": the client has to have dropped them, or "/r/." would be
                              // queued as a directory.
                              const std::string path = paths[directory] + "/" + entry.name;
                              if (entry.attributes.is_directory()) {
                                paths.push_back(path);
                              } else {
                                found.insert(path);
                              }
                            }
                          });
  return found;
}

// Plants 121 directories (/r, 60 below it, a "sub" in each) and records the 203 files expected: i
// % 8 per "sub", 202 in all, and top.txt.
void plant_wide_tree(TreeServer& t, std::set<std::string>& files) {
  t.tree["/r"] = {};
  for (int i = 0; i < 60; ++i) {
    const std::string d = "d" + std::to_string(i);
    t.tree["/r"].emplace_back(d, true);
    t.tree["/r/" + d] = {{"sub", true}};
    t.tree["/r/" + d + "/sub"] = {};
    // From 0 to 7 files, so there are empty directories, some that fit into one READDIR answer and
    // some that need more.
    for (int j = 0; j < i % 8; ++j) {
      const std::string f = "f" + std::to_string(j);
      t.tree["/r/" + d + "/sub"].emplace_back(f, false);
      files.insert("/r/" + d + "/sub/" + f);
    }
  }
  t.tree["/r"].emplace_back("top.txt", false);
  files.insert("/r/top.txt");
}

TEST(SftpClient, ListingKeepsManyDirectoriesOpenAndSortsShuffledAnswersRight) {
  std::set<std::string> files;
  TreeServer t;
  plant_wide_tree(t, files);
  SftpClient client(t);
  client.init();
  EXPECT_EQ(walk(client, "/r"), files);
  // One OPENDIR per directory in the tree: none left out, none opened twice.
  EXPECT_EQ(t.opened, t.tree.size());
  EXPECT_EQ(t.closed, t.opened);
  EXPECT_GT(t.peak_open, 4U);
  EXPECT_LE(t.peak_open, SftpClient::MAX_OPEN_DIRECTORIES);
  EXPECT_TRUE(client.usable());
  // One directory alone: the same requests in the same order as ever.
  t.server.requests.clear();
  // 3 % 8 gives three files. The first answer also carries the two dot entries, which must not be
  // counted.
  EXPECT_EQ(client.list_directory("/r/d3/sub").size(), 3U);
  std::vector<std::uint8_t> types;
  for (const auto& r : t.server.requests) {
    types.push_back(r.type);
  }
  // OPENDIR, a READDIR that brings all three files, one that brings EOF, then CLOSE.
  EXPECT_EQ(types, (std::vector<std::uint8_t>{11, 12, 12, 4}));
}

// A refusal or a failing visitor with many requests in flight: the walk
// ends with that failure, every answer still due is collected rather than
// taken for another's, and every directory still open is closed.
TEST(SftpClient, AFailedListingLeavesNothingOpenAndTheSessionInStep) {
  for (const bool refusal : {true, false}) {
    std::set<std::string> files;
    TreeServer t;
    plant_wide_tree(t, files);
    t.refused.insert("/r/d17");
    SftpClient client(t);
    client.init();
    std::size_t visited = 0;
    const auto attempt = [&] {
      if (refusal) {
        (void)walk(client, "/r");
        return;
      }
      client.list_directories({"/r"},
                              [&](std::size_t directory, std::vector<SftpDirectoryEntry>& entries,
                                  std::vector<std::string>& paths) {
                                for (const auto& entry : entries) {
                                  if (entry.attributes.is_directory()) {
                                    paths.push_back(paths[directory] + "/" + entry.name);
                                  }
                                }
                                // By the twelfth call many directories are queued or open, so the
                                // exception leaves the client with answers still to collect and
                                // handles to close.
                                if (++visited == 12) {
                                  throw Error("Besucher gibt auf");
                                }
                              });
    };
    if (refusal) {
      try {
        attempt();
        FAIL() << "the refused directory went unnoticed";
      } catch (const SftpStatusError& e) {
        EXPECT_EQ(e.status(), static_cast<std::uint32_t>(SftpStatus::permission_denied));
        EXPECT_EQ(std::string(e.what()),
                  "SFTP-Fehler beim Auflisten von /r/d17: nope (SSH_FX_PERMISSION_DENIED)");
      }
    } else {
      EXPECT_THAT(attempt, ThrowsMessage<Error>("Besucher gibt auf"));
    }
    // Guards the next check: with one directory open at a time, closing them all would show
    // little.
    EXPECT_GT(t.peak_open, 1U) << refusal;
    // A refused OPENDIR hands out no handle and is not counted as opened, so the two numbers must
    // match in both cases.
    EXPECT_EQ(t.closed, t.opened) << refusal;
    ASSERT_TRUE(client.usable()) << refusal;
    t.refused.clear();
    // The same session walks the tree again, now with d17 readable. An answer left over from the
    // failed walk would turn up here as an unknown or misplaced one.
    EXPECT_EQ(walk(client, "/r"), files) << refusal;
  }
}

TEST(SftpClient, MalformedAnswersLeaveTheSessionUnusable) {
  struct Case {
    std::function<std::string(std::uint32_t id)> answer;
    std::string message;
  };
  // The first two cases must fail on the length field alone: 0 has no room for a type, and 64 MiB
  // (67108864) is announced with one byte behind it, so the client may not wait for the rest. The
  // last claims 1000 bytes of text and holds 4.
  for (const auto& [answer, message] : std::vector<Case>{
           {[](std::uint32_t) { return u32(0); }, "Ungültige SFTP-Antwort: Paketlänge 0"},
           {[](std::uint32_t) { return u32(64 * 1024 * 1024) + "x"; },
            "Ungültige SFTP-Antwort: Paketlänge 67108864"},
           {[](std::uint32_t id) { return ScriptedServer::status(id + 5, SftpStatus::ok); },
            "SFTP-Antwort auf eine unbekannte Anfrage"},
           {[](std::uint32_t id) { return packet(103, u32(id) + str("data")); },
            "Unerwartete SFTP-Antwort vom Typ 103 beim Anlegen"},
           // Well framed, but shorter than what they claim to hold.
           {[](std::uint32_t id) { return packet(101, u32(id)); },
            "Ungültige SFTP-Antwort: Paket zu kurz"},
           {[](std::uint32_t id) { return packet(101, u32(id) + u32(4) + u32(1000) + "Fail"); },
            "Ungültige SFTP-Antwort: Paket zu kurz"},
       }) {
    ScriptedServer server;
    server.serve = [&](const Request& r) { server.answers += answer(r.id); };
    SftpClient client(server);
    client.init();
    EXPECT_THAT([&] { client.mkdir("/x"); }, ThrowsMessage<Error>(HasSubstr(message)));
    EXPECT_FALSE(client.usable());
    // Kept to show that the second mkdir fails before it sends anything.
    const std::size_t sent = server.requests.size();
    EXPECT_THAT([&] { client.mkdir("/y"); },
                ThrowsMessage<Error>(HasSubstr("nicht mehr benutzbar")));
    EXPECT_EQ(server.requests.size(), sent);
  }
}

TEST(SftpClient, RefusalsKeepTheStatusAndShowOnlyPrintableServerText) {
  ScriptedServer server;
  server.serve = [&](const Request& r) {
    server.answers +=
        ScriptedServer::status(r.id, SftpStatus::no_such_file, "No such\x1b[31m file\r\n");
  };
  SftpClient client(server);
  client.init();
  try {
    (void)client.stat("/a\nb");
    FAIL();
  } catch (const SftpStatusError& e) {
    EXPECT_TRUE(e.missing());
    // The escape, the carriage return and the line feeds each become one "?", in the path as in
    // the server's text. The "[31m" after the escape is printable and stays.
    EXPECT_EQ(std::string(e.what()),
              "SFTP-Fehler beim Prüfen von /a?b: No such?[31m file?? (SSH_FX_NO_SUCH_FILE)");
  }
  // A refusal leaves the session in step.
  EXPECT_TRUE(client.usable());
  // The second request must meet its own refusal, not a leftover of the first.
  EXPECT_THROW(client.remove("/c"), SftpStatusError);
}

// posix-rename goes out even where the server does not name it: some
// servers carry it out all the same; the others' "unsupported" reaches the
// caller, which falls back.
TEST(SftpClient, PosixRenameIsTriedWhereTheServerDoesNotOfferIt) {
  for (const auto answer : {SftpStatus::ok, SftpStatus::op_unsupported}) {
    ScriptedServer server;
    // Protocol version 3 and no extension pairs, so has_extension() has nothing to find.
    server.version = packet(2, u32(3));
    server.serve = [&](const Request& r) {
      server.answers += ScriptedServer::status(r.id, r.type == 200 ? answer : SftpStatus::ok);
    };
    SftpClient client(server);
    client.init();
    EXPECT_FALSE(client.has_extension("posix-rename@openssh.com"));
    if (answer == SftpStatus::ok) {
      client.posix_rename("/a", "/b");
    } else {
      try {
        client.posix_rename("/a", "/b");
        FAIL();
      } catch (const SftpStatusError& e) {
        EXPECT_EQ(e.status(), static_cast<std::uint32_t>(SftpStatus::op_unsupported));
      }
    }
    // A single request, even after "unsupported": posix_rename does not try a plain RENAME by
    // itself.
    ASSERT_EQ(server.requests.size(), 1U);
    EXPECT_EQ(server.requests[0].type, 200);
    EXPECT_EQ(server.requests[0].first_string(), "posix-rename@openssh.com");
    EXPECT_TRUE(client.usable());
  }
}

// A server that answers FSTAT of an open handle with "no such file" while
// READ works: the file is read to its end all the same, never taken for
// absent.
TEST(SftpClient, ARefusedFstatStillReadsTheWholeFile) {
  const std::string content(300000, 'x');
  ScriptedServer server;
  server.serve = [&](const Request& r) {
    if (r.type == 3) {
      server.answers += packet(102, u32(r.id) + str("h"));
    } else if (r.type == 8) {
      server.answers += ScriptedServer::status(r.id, SftpStatus::no_such_file, "No such file");
    } else if (r.type == 5) {
      const std::uint64_t offset = static_cast<std::uint64_t>(r.u32_at(5)) << 32 | r.u32_at(9);
      const std::uint32_t length = r.u32_at(13);
      server.answers += offset >= content.size()
                            ? ScriptedServer::status(r.id, SftpStatus::eof)
                            : packet(103, u32(r.id) + str(content.substr(offset, length)));
    } else {
      server.answers += ScriptedServer::status(r.id, SftpStatus::ok);
    }
  };
  SftpClient client(server);
  client.init();
  std::string got;
  // With FSTAT refused the client has no size to plan by; the end shows only in the EOF for a READ
  // at or past 300000.
  EXPECT_EQ(client.read_file(
                "/f", [&](const char* d, std::size_t n) { got.append(d, n); }, 1024 * 1024, 32),
            content.size());
  EXPECT_EQ(got, content);
  EXPECT_TRUE(client.usable());
}

// Files served from memory by path for read_files, with answers held back
// and sent shuffled, short answers now and then; counts the files open at
// once. A path in `refused_reads` answers READs past its first with a
// failure, one in `lying_sizes` gets that size from STAT.
struct ReadServer {
  // This member is the stream to hand to the client. Its handler captures `this`, so the
  // ReadServer has to stay where it was constructed.
  ScriptedServer stream;
  std::map<std::string, std::string> files;
  std::map<std::string, std::uint64_t> lying_sizes;
  std::set<std::string> refused_reads;
  // Counted up by each OPEN that succeeds and down by CLOSE, so 0 at the end means every handle
  // was given back.
  std::size_t open = 0;
  std::size_t peak_open = 0;
  std::mt19937 gen{11};
  std::vector<std::string> batch;

  ReadServer() {
    stream.serve = [this](const Request& r) { serve(r); };
  }

  void serve(const Request& r) {
    const std::string name = r.first_string();
    if (r.type == 17) {  // STAT
      const auto file = files.find(name);
      batch.push_back(file == files.end()
                          ? ScriptedServer::status(r.id, SftpStatus::no_such_file)
                          : packet(105, u32(r.id) + u32(0x01) +
                                            u64(lying_sizes.contains(name) ? lying_sizes[name]
                                                                           : file->second.size())));
    } else if (r.type == 3) {  // OPEN: the handle is the path
      if (files.contains(name)) {
        peak_open = std::max(peak_open, ++open);
        batch.push_back(packet(102, u32(r.id) + str(name)));
      } else {
        batch.push_back(ScriptedServer::status(r.id, SftpStatus::no_such_file, "No such file"));
      }
    } else if (r.type == 4) {  // CLOSE
      --open;
      batch.push_back(ScriptedServer::status(r.id, SftpStatus::ok));
    } else if (r.type == 5) {  // READ
      const std::string& content = files.at(name);
      // The handle is the path, so the offset's position depends on its length: for "/f3" it
      // starts at 4 + 3 = 7 and the length field at 15.
      const std::size_t at = 4 + name.size();
      const std::uint64_t offset =
          static_cast<std::uint64_t>(r.u32_at(at)) << 32 | r.u32_at(at + 4);
      const std::uint32_t length = r.u32_at(at + 8);
      // A READ of 65536 bytes at offset 131072 gets 32769. The + 1 keeps the answer from being
      // empty when a single byte is asked for, so repeated requests for the remainder come to an
      // end.
      const std::uint32_t give = (offset / 65536) % 3 == 2 ? length / 2 + 1 : length;
      // The READ at offset 0 still succeeds, so such a file fails after part of it may already
      // have been delivered.
      if (offset > 0 && refused_reads.contains(name)) {
        batch.push_back(ScriptedServer::status(r.id, SftpStatus::failure, "I/O error"));
      } else {
        batch.push_back(offset >= content.size()
                            ? ScriptedServer::status(r.id, SftpStatus::eof)
                            : packet(103, u32(r.id) + str(content.substr(offset, give))));
      }
    }
    if (batch.size() == 7 || stream.answers.empty()) {
      std::shuffle(batch.begin(), batch.end(), gen);
      for (auto& a : batch) {
        stream.answers += a;
      }
      batch.clear();
    }
  }
};

TEST(SftpClient, ReadFilesKeepsSeveralFilesInFlightAndFailsOnlyTheBadOnes) {
  ReadServer server;
  std::vector<std::string> paths;
  // Paths without an entry here are the ones that have to fail; the loop over the outcomes tells
  // the two kinds apart by that.
  std::map<std::string, std::string> expected;  // what each good file reads as
  std::mt19937 gen(3);
  // Empty, one byte, one byte either side of 65536 and several times that size, so that files end
  // before, on and after a block boundary.
  for (const std::size_t size : {0, 1, 65535, 65536, 65537, 200000, 3 * 1024 * 1024 + 7}) {
    for (int copy = 0; copy < 5; ++copy) {
      std::string content(size, '\0');
      for (auto& c : content) {
        c = static_cast<char>(gen());
      }
      const std::string path = "/d" + std::to_string(copy) + "/f" + std::to_string(size);
      server.files[path] = content;
      expected[path] = content;
      paths.push_back(path);
    }
  }
  // Longer and shorter than its STAT says: read to its end either way.
  server.files["/grown"] = std::string(150000, 'g');
  // With 10 announced and 150000 there, a client that trusted STAT would stop far too early. The
  // reverse case below announces 70000 and meets EOF after 100 bytes.
  server.lying_sizes["/grown"] = 10;
  expected["/grown"] = server.files["/grown"];
  server.files["/shrunk"] = std::string(100, 's');
  server.lying_sizes["/shrunk"] = 70000;
  expected["/shrunk"] = server.files["/shrunk"];
  server.files["/broken"] = std::string(200000, 'b');
  server.refused_reads.insert("/broken");
  for (const char* path : {"/grown", "/missing", "/broken", "/shrunk"}) {
    // Inserting at position 9 each time puts the four in reverse order at 9 to 12, in the midst of
    // good files that must come through untouched.
    paths.insert(paths.begin() + 9, path);
  }

  SftpClient client(server.stream);
  client.init();
  std::map<std::size_t, std::string> got;
  std::vector<SftpClient::ReadOutcome> outcomes;
  client.read_files(paths, outcomes, [&](std::size_t file, const char* d, std::size_t n) {
    got[file].append(d, n);
  });
  ASSERT_EQ(outcomes.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    if (const auto good = expected.find(paths[i]); good != expected.end()) {
      EXPECT_TRUE(outcomes[i].done);
      EXPECT_FALSE(outcomes[i].error);
      EXPECT_EQ(outcomes[i].bytes, good->second.size());
      // An empty file may get no call of the sink at all; got[i] then creates the empty string it
      // is compared with.
      EXPECT_TRUE(got[i] == good->second);
    } else {
      EXPECT_FALSE(outcomes[i].done);
      // std::rethrow_exception needs a non-null pointer, so a failed file must have its error set.
      EXPECT_THAT([&] { std::rethrow_exception(outcomes[i].error); },
                  ThrowsMessage<SftpStatusError>(
                      HasSubstr(paths[i] == "/missing" ? "NO_SUCH_FILE" : "I/O error")));
    }
  }
  EXPECT_EQ(server.open, 0U);  // the failed file's handle was closed too
  EXPECT_GT(server.peak_open, 4U);
  EXPECT_LE(server.peak_open, SftpClient::MAX_OPEN_READS);
  EXPECT_TRUE(client.usable());
}

TEST(SftpClient, ReadFilesThrowsWhenTheSessionBreaksAndKeepsWhatWasDone) {
  ReadServer server;
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) {
    paths.push_back("/f" + std::to_string(i));
    server.files[paths.back()] = std::string(100, 'x');
  }
  // The server's answers end after the first files: the connection closed.
  std::size_t served = 0;
  server.stream.serve = [&](const Request& r) {
    // The first 59 requests are answered, INIT not counted; later ones get nothing, and receive()
    // throws once the queue has run dry. 40 files take at least an OPEN and a READ each, 80
    // requests, so the last cannot finish.
    if (++served < 60) {
      server.serve(r);
    }
  };
  SftpClient client(server.stream);
  client.init();
  std::vector<SftpClient::ReadOutcome> outcomes;
  EXPECT_THROW(client.read_files(paths, outcomes, [](std::size_t, const char*, std::size_t) {}),
               Error);
  // One outcome per path even though the call threw, so a caller can see which files are done and
  // which are left.
  ASSERT_EQ(outcomes.size(), paths.size());
  EXPECT_FALSE(outcomes.back().done);
  EXPECT_FALSE(client.usable());
}

// No permission, no such file and a full disk stay so on the next
// attempt; a plain failure or a lost connection may pass.
TEST(SftpStatusError, OnlyRefusalsThatStayAreFinal) {
  struct Case {
    SftpStatus status;
    const char* text;
    bool permanent;
  };
  // SftpStatus::failure appears twice with opposite results: there the status alone does not
  // decide, the text "No space left on device" does.
  for (const auto& c : std::vector<Case>{
           {SftpStatus::permission_denied, "Permission denied", true},
           {SftpStatus::no_such_file, "No such file", true},
           {SftpStatus::failure, "Schreiben fehlgeschlagen: No space left on device", true},
           {SftpStatus::failure, "Schreiben fehlgeschlagen: Failure", false},
           {SftpStatus::connection_lost, "Connection lost", false},
       }) {
    EXPECT_EQ(permanent_failure(SftpStatusError(c.text, static_cast<std::uint32_t>(c.status))),
              c.permanent)
        << c.text;
  }
}

}  // namespace
}  // namespace tavrin
