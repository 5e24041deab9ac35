// The SFTP protocol layer against a scripted in-process server, for what
// OpenSSH never does: answers out of order, malformed packets, answers to
// requests nobody made, hostile status texts.

#include "core/sftp_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <random>

namespace tavrin {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

std::string u32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string u64(std::uint64_t v) {
  return u32(static_cast<std::uint32_t>(v >> 32)) + u32(static_cast<std::uint32_t>(v));
}
std::string str(const std::string& s) {
  return u32(static_cast<std::uint32_t>(s.size())) + s;
}
std::string packet(std::uint8_t type, const std::string& body) {
  return u32(static_cast<std::uint32_t>(body.size() + 1)) + static_cast<char>(type) + body;
}

struct Request {
  std::uint8_t type;
  std::uint32_t id;
  std::string body;  // after the id

  [[nodiscard]] std::uint32_t u32_at(std::size_t pos) const {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(body[pos])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(body[pos + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(body[pos + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(body[pos + 3]));
  }
  [[nodiscard]] std::string first_string() const { return body.substr(4, u32_at(0)); }
};

// A server in the same process: every complete request goes to `serve`,
// which queues whatever answer bytes it likes.
class ScriptedServer final : public SftpStream {
 public:
  std::function<void(const Request&)> serve;
  std::string answers;
  std::vector<Request> requests;
  std::string version = packet(2, u32(3) + str("posix-rename@openssh.com") + str("1"));

  void send(std::string_view data) override {
    pending_.append(data);
    while (pending_.size() >= 4) {
      const auto length = Request{0, 0, pending_.substr(0, 4)}.u32_at(0);
      if (pending_.size() < 4 + length) {
        break;
      }
      Request r{static_cast<std::uint8_t>(pending_[4]), 0, ""};
      if (r.type == 1) {  // INIT has a version instead of an id
        answers += version;
      } else {
        r.id = Request{0, 0, pending_.substr(5, 4)}.u32_at(0);
        r.body = pending_.substr(9, length - 5);
        requests.push_back(r);
        serve(r);
      }
      pending_.erase(0, 4 + length);
    }
  }

  void receive(std::string& buffer) override {
    if (delivered_ == answers.size()) {
      throw Error("Verbindung beendet");
    }
    // Pieces of odd sizes, so that packets arrive split anywhere.
    const std::size_t n =
        std::min<std::size_t>(answers.size() - delivered_, 1 + (piece_++ * 7919) % 9000);
    buffer.append(answers, delivered_, n);
    delivered_ += n;
    if (delivered_ == answers.size()) {
      answers.clear();
      delivered_ = 0;
    }
  }

  static std::string status(std::uint32_t id, SftpStatus code, const std::string& text = "") {
    return packet(101, u32(id) + u32(static_cast<std::uint32_t>(code)) + str(text) + str(""));
  }

 private:
  std::string pending_;
  std::size_t delivered_ = 0;
  std::size_t piece_ = 0;
};

TEST(SftpClient, ResolveTakesItsTwoAnswersInAnyOrder) {
  ScriptedServer server;
  std::string held;
  server.serve = [&](const Request& r) {
    if (r.type == 16) {  // REALPATH: answered only after STAT
      held = packet(104, u32(r.id) + u32(1) + str("/srv/" + r.first_string()) + str("") + u32(0));
    } else {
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

TEST(SftpClient, ReadFileDeliversInOrderWhateverOrderTheAnswersTake) {
  std::mt19937 gen(7);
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
      const std::uint64_t offset = static_cast<std::uint64_t>(r.u32_at(5)) << 32 | r.u32_at(9);
      const std::uint32_t length = r.u32_at(13);
      // Short answers now and then, as servers may give them.
      const std::uint32_t give = (offset / length) % 3 == 1 ? length / 3 : length;
      batch.push_back(offset >= content.size()
                          ? ScriptedServer::status(r.id, SftpStatus::eof)
                          : packet(103, u32(r.id) + str(content.substr(offset, give))));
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
  EXPECT_LE(client.last_read_peak_outstanding(), 32U);
  EXPECT_GT(client.last_read_peak_outstanding(), 4U);
  EXPECT_TRUE(client.usable());
}

TEST(SftpClient, MalformedAnswersLeaveTheSessionUnusable) {
  struct Case {
    std::function<std::string(std::uint32_t id)> answer;
    std::string message;
  };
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
    EXPECT_EQ(std::string(e.what()),
              "SFTP-Fehler beim Prüfen von /a?b: No such?[31m file?? (SSH_FX_NO_SUCH_FILE)");
  }
  // A refusal leaves the session in step.
  EXPECT_TRUE(client.usable());
  EXPECT_THROW(client.remove("/c"), SftpStatusError);
}

TEST(SftpClient, PosixRenameIsNotSentWhereTheServerDoesNotOfferIt) {
  ScriptedServer server;
  server.version = packet(2, u32(3));
  server.serve = [&](const Request& r) {
    server.answers += ScriptedServer::status(r.id, SftpStatus::ok);
  };
  SftpClient client(server);
  client.init();
  EXPECT_FALSE(client.has_extension("posix-rename@openssh.com"));
  try {
    client.posix_rename("/a", "/b");
    FAIL();
  } catch (const SftpStatusError& e) {
    EXPECT_EQ(e.status(), static_cast<std::uint32_t>(SftpStatus::op_unsupported));
  }
  EXPECT_TRUE(server.requests.empty());
  client.rename("/a", "/b");
  ASSERT_EQ(server.requests.size(), 1U);
  EXPECT_EQ(server.requests[0].type, 18);
}

}  // namespace
}  // namespace tavrin
