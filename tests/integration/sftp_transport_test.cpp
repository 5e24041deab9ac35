// SFTPTransport and host-key pinning against a real OpenSSH sshd on
// loopback, and through a scripted subsystem for the faults a real server
// does not show on demand.

#include "core/transport/sftp/sftp_transport.h"
#include "core/transport/sftp/sftp_host_key.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "core/base/cancel.h"
#include "core/base/digest.h"
#include "core/base/errors.h"
#include "core/transport/sftp/sftp_client.h"
#include "support/random_content.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::SshdOptions;
using test::SshdServer;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::size_t MiB = 1024 * 1024;

using test::random_bytes;

// Waits until the server has logged the end of every connection so far, so
// that a look at its log sees everything the connection caused.
std::string settled_log(const SshdServer& server) {
  // Polls up to 200 times with 10 ms pauses, so about two seconds at most. If the log has not
  // settled by then, the last text read is returned as it is and the caller's own checks decide.
  std::string log;
  for (int i = 0; i < 200; ++i) {
    log = server.log();
    std::size_t opened = 0;
    std::size_t ended = 0;
    // The step of one past each hit is what lets the next search find the following line;
    // searching again from the same position would return the same hit for ever.
    for (std::size_t pos = 0; (pos = log.find("Connection from ", pos)) != std::string::npos;
         ++pos) {
      ++opened;
    }
    // One connection can write more than one of these lines, which is why the count of ends is
    // compared with >= and not for equality.
    for (const char* end : {"Received disconnect from", "Connection closed by",
                            "Connection reset by", "Close session:"}) {
      for (std::size_t pos = 0; (pos = log.find(end, pos)) != std::string::npos; ++pos) {
        ++ended;
      }
    }
    // Without the check on opened, an empty log would count as settled, since 0 >= 0, and a test
    // could look for forbidden words before the server had written anything.
    if (opened > 0 && ended >= opened) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  return log;
}

// A server whose subsystem is the scripted proxy with these options.
SshdOptions scripted(std::vector<std::string> args) {
  SshdOptions options;
  // The program path is a build-time macro. The arguments choose which fault the proxy plays, for
  // example "--short-reads"; with an empty list the proxy still records the requests, which
  // scripted_requests() returns.
  options.subsystem_program = TAVRIN_SCRIPTED_SFTP_PROXY;
  options.subsystem_args = std::move(args);
  return options;
}

// A listener that accepts connections but never says a word.
class SilentServer {
 public:
  // No accept() is ever called: the kernel completes the TCP handshake for connections in the
  // listen backlog, so a client connects at once and then waits for an SSH greeting that does not
  // come.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialised, so the port passed to bind() is 0 and the kernel picks a free one.
    // getsockname() below then writes the chosen port back into the same struct, from which port_
    // is taken.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("silent server");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class SftpTest : public ::testing::Test {
 protected:
  test::TempDir local_;

  // Builds a profile that opens without trouble: the pin is the server's own fingerprint and the
  // port its current one, so a test changes only the field it is about. The default root "/data"
  // fits the plain server; tests with the scripted proxy pass server.remote_data_dir() instead.
  static Profile profile(const SshdServer& server, const std::string& remote_root = "/data") {
    Profile p;
    p.id = "sftp-test";
    p.name = "SFTP test";
    p.host = "127.0.0.1";
    p.port = server.port();
    p.security = "sftp";
    p.remote_root = remote_root;
    p.timeout_seconds = 10;
    p.host_key_fingerprint = server.fingerprint();
    return p;
  }

  static Credential credential() { return {SshdServer::user(), SshdServer::password()}; }

  // Returns a transport that is already open. If open() throws, the unique_ptr destroys the
  // transport while the exception passes on to the caller, which the descriptor test relies on.
  // The token is held by plain pointer, so tests declare it before the transport, and it is
  // destroyed after it.
  static std::unique_ptr<SFTPTransport> opened(const Profile& p,
                                               const CancelToken* cancel = nullptr) {
    auto t = std::make_unique<SFTPTransport>(p, credential(), cancel);
    t->open();
    return t;
  }

  // Writes the content under the test's own temporary folder and returns the path. Using a name
  // again replaces the earlier content, as the loop over the relative roots does with "i.txt".
  fs::path local_file(const std::string& name, const std::string& content) {
    const fs::path path = local_ / name;
    test::write_text(path, content);
    return path;
  }
};

// --- Host keys and opening ---------------------------------------------------

TEST_F(SftpTest, ProbeReportsTheEd25519KeyAndSendsNoUserName) {
  SshdOptions options;
  options.extra_rsa_key = true;  // Ed25519 must win over the RSA key
  SshdServer server(options);
  const HostKeyInfo info = probe_host_key("127.0.0.1", server.port(), 5);
  EXPECT_EQ(info, (HostKeyInfo{"ssh-ed25519", server.fingerprint()}));
  // The absence of a word proves something only once the log is complete, hence settled_log() and
  // not server.log(). The check for the connection line keeps the two negative checks from passing
  // on a log that never saw the probe.
  const std::string log = settled_log(server);
  EXPECT_THAT(log, HasSubstr("Connection from 127.0.0.1"));
  EXPECT_THAT(log, Not(HasSubstr("userauth")));
  EXPECT_THAT(log, Not(HasSubstr(SshdServer::user())));
}

TEST_F(SftpTest, OpensWithThePinnedFingerprintInAnyAcceptedSpelling) {
  SshdServer server;
  // The three spellings are the bare fingerprint, the same with one Base64 padding sign, and one
  // with blanks around it and two padding signs. Each must open a session of its own and compare
  // equal to the unpadded key the server presents.
  for (const std::string& pin :
       {server.fingerprint(), server.fingerprint() + "=", " " + server.fingerprint() + "== "}) {
    Profile p = profile(server);
    p.host_key_fingerprint = pin;
    auto t = opened(p);
    EXPECT_TRUE(t->is_open()) << pin;
    EXPECT_EQ(t->home(), "/");
    t->close();
    EXPECT_FALSE(t->is_open());
    t->close();  // closing twice is harmless
  }
}

// A session that ends on purpose says so (SSH_MSG_DISCONNECT): servers log
// every other end as an error.
TEST_F(SftpTest, EverySessionEndsWithADisconnectMessage) {
  SshdServer server;
  {
    // Two sessions in separate scopes, one ended by close() and one only by its destructor, so
    // that the log must show exactly two disconnects. The first also carries an upload, so a used
    // session is covered as well as an idle one.
    auto t = opened(profile(server));
    (void)t->upload(local_file("a.txt", "a"), "a.txt");
    t->close();
  }
  {
    auto t = opened(profile(server));  // ended by its destructor
  }
  const auto count = [](const std::string& log, const std::string& what) {
    std::size_t found = 0;
    for (std::size_t pos = 0; (pos = log.find(what, pos)) != std::string::npos; ++pos) {
      ++found;
    }
    return found;
  };
  // sshd logs the end of a session in several lines, the disconnect last:
  // wait for two ends of either kind.
  std::string log;
  // Waits for up to ten seconds, 200 rounds of 50 ms. Ends of both kinds are added up so that a
  // session ending the wrong way also stops the wait; the exact count below then fails with the
  // log attached instead of after the full wait.
  for (int i = 0; i < 200; ++i) {
    log = server.log();
    if (count(log, "Received disconnect from") + count(log, "Connection closed by") >= 2) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(count(log, "Received disconnect from"), 2u) << log;
  EXPECT_THAT(log, Not(HasSubstr("Connection closed by")));
}

TEST_F(SftpTest, WrongHostKeyStopsBeforeAnyCredentialLeaves) {
  SshdServer server;
  server.put_file("data/keep.txt", "old");
  Profile p = profile(server);
  // Well formed but not this server's key. The form matters: a malformed pin is answered with the
  // ValueError about the format, as the test of opening failures shows, and would never reach the
  // comparison this test is about.
  p.host_key_fingerprint = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  SFTPTransport t(p, credential());
  // Written as try and catch because the exception's expected() and actual() are checked as well
  // as its text. The two must not be swapped: expected() is the pin from the profile, actual() the
  // key the server showed.
  try {
    t.open();
    FAIL() << "opened despite a wrong host key";
  } catch (const HostKeyMismatchError& e) {
    EXPECT_EQ(e.expected(), p.host_key_fingerprint);
    EXPECT_EQ(e.actual(), server.fingerprint());
    EXPECT_EQ(std::string(e.what()),
              "SSH-Host-Key stimmt nicht mit dem gespeicherten Fingerprint überein: erwartet " +
                  p.host_key_fingerprint + ", empfangen " + server.fingerprint());
  }
  EXPECT_FALSE(t.is_open());
  // The connection did take place, so the missing user name, password and "userauth" lines show
  // that the client stopped between the key exchange and the login. The file put there beforehand
  // must also still hold its old content.
  const std::string log = settled_log(server);
  EXPECT_THAT(log, HasSubstr("Connection from 127.0.0.1"));
  EXPECT_THAT(log, Not(HasSubstr("userauth")));
  EXPECT_THAT(log, Not(HasSubstr(SshdServer::user())));
  EXPECT_THAT(log, Not(HasSubstr(SshdServer::password())));
  EXPECT_THAT(test::list_tree(server.data_dir()), ElementsAre("keep.txt"));
  EXPECT_EQ(test::read_text(server.data_dir() / "keep.txt"), "old");
}

TEST_F(SftpTest, OpeningFailuresCarryTheirMessages) {
  SshdServer server;
  {  // no pin: refused before any connection
    Profile p = profile(server);
    p.host_key_fingerprint.clear();
    p.port = 1;  // nothing listens there; a connection attempt would say so
    SFTPTransport t(p, credential());
    EXPECT_THAT([&] { t.open(); },
                ::testing::ThrowsMessage<Error>(
                    "SFTP-Host-Key für Profil sftp-test ist noch nicht bestätigt. Bitte zuerst "
                    "'host-key' und 'trust-host-key' verwenden."));
  }
  {  // malformed pin: the format message, after the key exchange
    Profile p = profile(server);
    // "SHA256:" is seven characters long, so substr(7) leaves the digest untouched and only the
    // case of the prefix is wrong. The prefix is thus compared with regard to case.
    p.host_key_fingerprint = "sha256:" + server.fingerprint().substr(7);
    SFTPTransport t(p, credential());
    EXPECT_THAT([&] { t.open(); },
                ::testing::ThrowsMessage<ValueError>(
                    "SSH-Fingerprint muss das Format SHA256:<43 Base64-Zeichen> haben"));
  }
  {  // wrong password
    // The pin is the right one, so the attempt gets past the host key and fails at the login
    // itself. The transport must report itself as not open afterwards.
    SFTPTransport t(profile(server), {SshdServer::user(), "not-the-password"});
    EXPECT_THAT([&] { t.open(); },
                ::testing::ThrowsMessage<Error>(StartsWith("SSH-Anmeldung fehlgeschlagen: ")));
    EXPECT_FALSE(t.is_open());
  }
  {  // nothing listening
    // The profile is taken while the server still runs, then the server is stopped, so the client
    // dials a port where nobody listens any more. This case has to stay last, because the earlier
    // ones share the server.
    Profile p = profile(server);
    server.stop();
    SFTPTransport t(p, credential());
    EXPECT_THAT([&] { t.open(); }, ::testing::ThrowsMessage<Error>(HasSubstr("fehlgeschlagen")));
  }
}

TEST_F(SftpTest, KeyboardInteractiveOnlyServerFailsAfterTheHostKeyCheck) {
  SshdOptions options;
  // The credential is correct, but the server does not offer the password method, so the login
  // must fail with the same kind of message as a wrong password.
  options.password_authentication = false;
  SshdServer server(options);
  SFTPTransport t(profile(server), credential());
  EXPECT_THAT([&] { t.open(); },
              ::testing::ThrowsMessage<Error>(StartsWith("SSH-Anmeldung fehlgeschlagen: ")));
  // The same server with a wrong pin gives the mismatch error and not the login error, which shows
  // the order: the host key is compared before any login is tried.
  Profile wrong = profile(server);
  wrong.host_key_fingerprint = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  SFTPTransport t2(wrong, credential());
  EXPECT_THROW(t2.open(), HostKeyMismatchError);
}

TEST_F(SftpTest, ServerWithoutSftpSubsystemRefusesTheChannel) {
  SshdOptions options;
  // Host key and login are in order here; only the request for the subsystem is refused. The error
  // is therefore about the channel, and the session that was already logged in must not leave the
  // transport looking open.
  options.sftp = false;
  SshdServer server(options);
  SFTPTransport t(profile(server), credential());
  EXPECT_THAT([&] { t.open(); },
              ::testing::ThrowsMessage<Error>("SFTP-Kanal konnte nicht geöffnet werden"));
  EXPECT_FALSE(t.is_open());
}

TEST_F(SftpTest, SilentServerTimesOutAndCancellationEndsTheWaitAtOnce) {
  SilentServer silent;
  auto started = std::chrono::steady_clock::now();
  EXPECT_THAT([&] { (void)probe_host_key("127.0.0.1", silent.port(), 1); },
              ::testing::ThrowsMessage<Error>(StartsWith("Zeitüberschreitung: Der SSH-Server")));
  auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the call really waited for its one-second limit and did not fail
  // for another reason; it leaves 100 ms of slack. The upper bound leaves two seconds for a slow
  // machine.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);

  CancelToken cancel;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    cancel.request();
  });
  started = std::chrono::steady_clock::now();
  // The time-out is 30 seconds and the request for cancellation comes after 200 ms, so an end
  // within 1500 ms can only come from the token. The time is taken before join(), and the join has
  // to come before the thread object and the token go out of scope.
  EXPECT_THROW((void)probe_host_key("127.0.0.1", silent.port(), 30, &cancel), Interrupted);
  took = std::chrono::steady_clock::now() - started;
  stopper.join();
  EXPECT_LT(took, 1500ms);
}

// --- Uploads -----------------------------------------------------------------

TEST_F(SftpTest, UploadCreatesMissingDirectoriesAndReplacesAtomically) {
  SshdServer server;
  // The root ends in a slash on purpose: the returned paths must still have exactly one slash
  // between root and name. The backslash in the first name must come out as a folder separator, so
  // "css\deep/a.html" lands in site/css/deep.
  auto t = opened(profile(server, "/data/site/"));
  const fs::path file = local_file("a.html", "neu");
  EXPECT_EQ(t->upload(file, "css\\deep/a.html"), "/data/site/css/deep/a.html");
  EXPECT_EQ(test::read_text(server.data_dir() / "site/css/deep/a.html"), "neu");
  EXPECT_THAT(
      [&] { (void)t->upload(file, "css/deep/a.html/x.html"); },
      ::testing::ThrowsMessage<Error>("SFTP-Pfad ist kein Ordner: /data/site/css/deep/a.html"));

  server.put_file("data/site/b.html", "alt");
  // The 17 extra bytes make the size no multiple of a power-of-two block, so the last write is a
  // partial one. The file replaces an older "b.html", which tests replacement and a transfer of
  // many blocks together.
  const fs::path big = local_file("b.html", random_bytes(3 * MiB + 17, 1));
  std::vector<std::uint64_t> sent;
  t->set_upload_progress([&](std::uint64_t total) { sent.push_back(total); });
  EXPECT_EQ(t->upload(big, "b.html"), "/data/site/b.html");
  EXPECT_EQ(test::read_text(server.data_dir() / "site/b.html"), test::read_text(big));
  // The running total, rising block by block to the whole file.
  ASSERT_GE(sent.size(), 3u);
  // adjacent_find with greater_equal looks for the first pair whose left value is not smaller than
  // the right one. Finding none means the totals rise strictly; a total reported twice would fail
  // the test too.
  EXPECT_EQ(std::adjacent_find(sent.begin(), sent.end(), std::greater_equal<>()), sent.end());
  EXPECT_EQ(sent.back(), 3 * MiB + 17);
  // A file without content has no block to write but must still be created. Its leading slash is
  // taken as relative to the profile's root, so it lands in /data/site and not at the top of the
  // server.
  const fs::path empty = local_file(".htaccess", "");
  EXPECT_EQ(t->upload(empty, "/.htaccess"), "/data/site/.htaccess");
  // Nothing but the final files: no temporary copies left behind.
  EXPECT_THAT(test::list_tree(server.data_dir()),
              ElementsAre("site/", "site/.htaccess", "site/b.html", "site/css/", "site/css/deep/",
                          "site/css/deep/a.html"));
}

TEST_F(SftpTest, UploadWithoutAtomicWriteGoesStraightToTheFinalName) {
  SshdServer server;
  server.put_file("data/x.txt", "alt");
  Profile p = profile(server);
  p.atomic_upload = false;
  auto t = opened(p);
  EXPECT_EQ(t->upload(local_file("x.txt", "neu"), "x.txt"), "/data/x.txt");
  EXPECT_EQ(test::read_text(server.data_dir() / "x.txt"), "neu");
}

TEST_F(SftpTest, RelativeRootsResolveAgainstTheStartDirectory) {
  SshdOptions options;
  // The flag sets the folder in which the SFTP server starts a session, so home() becomes "/data"
  // where the other tests see "/".
  options.sftp_flags = {"-d", "/data"};
  SshdServer server(options);
  for (const std::string root : {"", ".", "web"}) {
    auto t = opened(profile(server, root));
    EXPECT_EQ(t->home(), "/data");
    // With a relative root the returned path stays relative: "web" gives "web/sub/i.txt", while
    // "." adds nothing and gives "sub/i.txt". Reading and listing take names below the root, so
    // they use "sub/i.txt" in every round.
    const std::string prefix = root == "web" ? "web/" : "";
    // The root's own text is the content, which ties what is read back from the server to the
    // round that wrote it.
    EXPECT_EQ(t->upload(local_file("i.txt", root), "sub/i.txt"), prefix + "sub/i.txt");
    EXPECT_EQ(test::read_text(server.data_dir() / (prefix + "sub/i.txt")), root);
    EXPECT_EQ(t->remote_sha256("sub/i.txt"), sha256_hex(root));
    EXPECT_THAT(t->list_files(), ::testing::Contains("sub/i.txt"));
  }
}

TEST_F(SftpTest, VerifiedUploadReplacesOnlyAfterTheDigestMatches) {
  SshdServer server;
  server.put_file("data/app.js", "old");
  auto t = opened(profile(server));
  const std::string content = random_bytes(MiB + 3, 2);
  const fs::path file = local_file("app.js", content);
  // The digest belongs to other content, so the mismatch is certain although the transfer itself
  // succeeds. The old file must then still be in place and the temporary copy removed, which the
  // exact listing below checks.
  EXPECT_THAT([&] { (void)t->upload_verified(file, "app.js", sha256_hex("something else")); },
              ::testing::ThrowsMessage<Error>(
                  "Temporary SFTP content failed SHA-256 verification; original retained"));
  EXPECT_EQ(test::read_text(server.data_dir() / "app.js"), "old");
  EXPECT_THAT(test::list_tree(server.data_dir()), ElementsAre("app.js"));

  // The transport stays usable after a refused verification.
  EXPECT_EQ(t->upload_verified(file, "js/app.js", sha256_hex(content)), "/data/js/app.js");
  EXPECT_EQ(t->upload_verified(file, "app.js", sha256_hex(content)), "/data/app.js");
  EXPECT_EQ(test::read_text(server.data_dir() / "app.js"), content);
  EXPECT_THAT(test::list_tree(server.data_dir()), ElementsAre("app.js", "js/", "js/app.js"));
}

TEST_F(SftpTest, RefusedNamesNeverReachTheServer) {
  // No fault is asked for; the proxy is used because it records each request, and that record is
  // compared in full at the end.
  SshdServer server(scripted({}));
  const fs::path file = local_file("f.txt", "x");
  {
    auto t = opened(profile(server, server.remote_data_dir()));
    struct Case {
      std::string name;
      std::string message;
    };
    for (const auto& [name, message] : std::vector<Case>{
             {"a/../f.txt", "SFTP-Zielpfad darf nicht '..' enthalten"},
             {"..\\f.txt", "SFTP-Zielpfad darf nicht '..' enthalten"},
             {"neu/a\nb.txt", "Unzulässiges Steuerzeichen in SFTP-Dateiname"},
             {std::string("neu/a\0b", 7), "Unzulässiges Steuerzeichen in SFTP-Dateiname"},
             {"neu\r/f.txt", "Unzulässiges Steuerzeichen in SFTP-Dateiname"},
         }) {
      // All four operations that take a name must refuse it with the same text. None of them may
      // send even a first request, such as creating the folder "neu", because the recorded
      // requests are compared exactly.
      EXPECT_THAT([&] { (void)t->upload(file, name); },
                  ::testing::ThrowsMessage<ValueError>(message));
      EXPECT_THAT([&] { (void)t->upload_verified(file, name, sha256_hex("x")); },
                  ::testing::ThrowsMessage<ValueError>(message));
      EXPECT_THAT([&] { (void)t->remote_sha256(name); },
                  ::testing::ThrowsMessage<ValueError>(message));
      EXPECT_THAT([&] { (void)t->delete_file(name); },
                  ::testing::ThrowsMessage<ValueError>(message));
    }
  }
  {
    // Here the name is fine and the root is not. Opening still succeeds, since the root is only
    // walked by the upload: "x" is created, then the ".." stops the walk, and "y" is never
    // reached.
    auto t = opened(profile(server, server.remote_data_dir() + "/x/../y"));
    EXPECT_THAT([&] { (void)t->upload(file, "f.txt"); },
                ::testing::ThrowsMessage<ValueError>("SFTP-Zielordner darf nicht '..' enthalten"));
  }
  // Each opening asks for the start directory; the walk into the root
  // with "..", up to its "x", is all the rest.
  std::vector<std::string> expected = {"INIT ",      "REALPATH .", "INIT ",
                                       "REALPATH .", "REALPATH /", "STAT /"};
  std::string at;
  // Every folder on the way costs a REALPATH and a STAT. For a data folder /tmp/d the loop adds
  // these pairs for /tmp, /tmp/d and /tmp/d/x. The last one does not exist yet, so after the loop
  // come its MKDIR and a second REALPATH and STAT of the new folder.
  for (const auto& part : plan_walk(server.remote_data_dir() + "/x").components) {
    at += "/" + part;
    expected.insert(expected.end(), {"REALPATH " + at, "STAT " + at});
  }
  expected.insert(expected.end(), {"MKDIR " + at, "REALPATH " + at, "STAT " + at});
  EXPECT_EQ(server.scripted_requests(), expected);
  EXPECT_THAT(test::list_tree(server.data_dir()), ElementsAre("x/"));
}

TEST_F(SftpTest, CancellationEndsALargeUploadWithinASecond) {
  SshdServer server;
  CancelToken cancel;
  auto t = opened(profile(server), &cancel);
  const fs::path big = local_file("big.bin", "");
  fs::resize_file(big, 4096 * MiB);  // sparse: read fast, sent slowly enough
  // The token is set 150 ms into the transfer of 4 GiB, which is far from done by then. The call
  // must notice it between blocks or while waiting, not at the end of the file.
  std::thread stopper([&] {
    std::this_thread::sleep_for(150ms);
    cancel.request();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW((void)t->upload(big, "big.bin"), Interrupted);
  const auto took = std::chrono::steady_clock::now() - started;
  stopper.join();
  EXPECT_LT(took, 1500ms);
  t->close();
}

// --- Groups of small files ----------------------------------------------------

// Tree entries that are temporary copies.
std::vector<std::string> temporaries(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : test::list_tree(root)) {
    // Temporary copies are recognised by this mark anywhere in the path relative to root, so a
    // copy inside a nested folder is found as well.
    if (entry.find(".tavrin-") != std::string::npos) {
      out.push_back(entry);
    }
  }
  return out;
}

// More files than are open at once, in folders old and new, nested, with
// spaces and umlauts, empty and several writes long, one replacing a file:
// every one lands exactly under its name, and nothing else does.
TEST_F(SftpTest, GroupLandsEveryFileExactly) {
  SshdServer server;
  server.put_file("data/site/alt/über mich.html", "alt");
  auto t = opened(profile(server, "/data/site"));
  std::vector<UploadItem> items;
  std::map<std::string, std::string> expected;
  // The remainder of i by 4 spreads the 40 files evenly over four places, ten each: an existing
  // folder, a new nested one, one with umlauts and the root itself. File 7 is empty, file 9 has
  // 200 KiB and needs several writes, the others have 100 + i bytes.
  for (int i = 0; i < 40; ++i) {
    const std::string folder = i % 4 == 0   ? "alt/"
                               : i % 4 == 1 ? "neu/tief/ganz tief/"
                               : i % 4 == 2 ? "Grüße/"
                                            : "";
    const std::string name = folder + "Datei " + std::to_string(i) + " ä.html";
    const std::string content = i == 7 ? "" : random_bytes(i == 9 ? 200 * 1024 : 100 + i, i);
    items.push_back({local_file("f" + std::to_string(i), content), name});
    expected[name] = content;
  }
  // The 41st item has the name of the file put there before the session, so one replacement
  // travels in the same group as the new files.
  items.push_back({local_file("ueber", "neu"), "alt/über mich.html"});
  expected["alt/über mich.html"] = "neu";
  std::vector<std::uint64_t> sent;
  t->set_upload_progress([&](std::uint64_t total) { sent.push_back(total); });
  const auto results = t->upload_group(items);
  ASSERT_EQ(results.size(), items.size());
  // Results stand at the same index as their items, whatever order the files were finished in;
  // callers match the two by position.
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_FALSE(results[i].error) << items[i].name;
    EXPECT_EQ(results[i].remote, "/data/site/" + items[i].name);
  }
  std::vector<std::string> files;
  for (const auto& entry : test::list_tree(server.data_dir() / "site")) {
    // list_tree() marks folders with a trailing slash. They are dropped here because only the set
    // of files is compared; a temporary copy left behind would still show up as an extra file.
    if (!entry.ends_with("/")) {
      files.push_back(entry);
    }
  }
  std::vector<std::string> names;
  for (const auto& [name, content] : expected) {
    names.push_back(name);
    EXPECT_EQ(test::read_text(server.data_dir() / "site" / name), content) << name;
  }
  // The names come out of a std::map and are already in byte order. The files are sorted the same
  // way so that the two vectors can be compared directly.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, names);
  // The bytes of the whole group, rising to their sum.
  std::uint64_t total = 0;
  for (const auto& [name, content] : expected) {
    total += content.size();
  }
  ASSERT_FALSE(sent.empty());
  // Repeated totals are allowed here, unlike for the single upload. The last total must be the sum
  // over all files: 4564 bytes from the 38 ordinary ones, 204800 from file 9, none from file 7 and
  // 3 for "neu", together 209367.
  EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
  EXPECT_EQ(sent.back(), total);
}

// A file the server refuses fails alone: its temporary copy goes, the
// others land. Refused here: a folder the user may not write, a name too
// long for the server's file system, a folder that is a file, a local file
// that is gone; and, from a scripted server, a size that does not match.
TEST_F(SftpTest, FilesFailingInAGroupFailAloneAndLeaveNoTemporary) {
  SshdServer server(scripted({"--lie-size=falsch"}));
  server.put_file("data/nur lesen/da.txt", "da");
  server.put_file("data/datei", "keine Ablage");
  // The folder stays readable but takes no new entries, so the copy for "nur lesen/neu.txt" is
  // refused. Root ignores permission bits, so this case needs a server running as an ordinary
  // user.
  fs::permissions(server.data_dir() / "nur lesen", fs::perms::owner_write,
                  fs::perm_options::remove);
  auto t = opened(profile(server, server.remote_data_dir()));
  const std::string root = server.remote_data_dir() + "/";
  const fs::path good = local_file("gut.txt", "gut");
  const std::vector<UploadItem> items = {
      {good, "a.txt"},
      {good, "nur lesen/neu.txt"},
      {good, "b/" + std::string(300, 'n')},
      {good, "datei/c.txt"},
      {local_ / "fehlt.txt", "fehlt.txt"},
      {good, "b/falsch.txt"},
      {good, "b/d.txt"},
  };
  const auto results = t->upload_group(items);
  // The permission is given back before the first ASSERT, which may leave the test early: the
  // temporary folder could not be emptied while one of its subfolders is not writable.
  fs::permissions(server.data_dir() / "nur lesen", fs::perms::owner_write, fs::perm_options::add);
  ASSERT_EQ(results.size(), items.size());
  // Turns the stored exception of one item into its text by throwing it again, and gives an empty
  // string for an item without an error, so that a missing failure shows up as a failed text
  // comparison.
  const auto error = [&](std::size_t i) -> std::string {
    if (!results[i].error) {
      return "";
    }
    try {
      std::rethrow_exception(results[i].error);
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  EXPECT_EQ(results[0].remote, root + "a.txt");
  EXPECT_THAT(error(1), HasSubstr("SSH_FX_PERMISSION_DENIED"));
  // The error comes from the rename and not from the creation: the temporary name was short enough
  // for the file system, and only the final name with its 300 letters is too long.
  EXPECT_THAT(error(2), HasSubstr("SFTP-Fehler beim Umbenennen"));
  EXPECT_THAT(error(3), HasSubstr("datei"));
  EXPECT_THAT(error(4), StartsWith("Lokale Datei nicht lesbar: "));
  // "gut" has three bytes, and the proxy reports four for names containing "falsch". The upload
  // must believe the reported size and give up the file, though its content arrived whole.
  EXPECT_EQ(error(5), "SFTP-Größenprüfung fehlgeschlagen: lokal=3, remote=4");
  EXPECT_EQ(results[6].remote, root + "b/d.txt");
  for (const std::size_t i : {1, 2, 3, 4, 5}) {
    EXPECT_FALSE(results[i].remote) << i;
  }
  // The exact listing is the real proof that each failed item cleaned up after itself: "b/" holds
  // only "d.txt", although two other files meant for that folder failed.
  EXPECT_THAT(test::list_tree(server.data_dir()),
              ElementsAre("a.txt", "b/", "b/d.txt", "datei", "nur lesen/", "nur lesen/da.txt"));
  EXPECT_EQ(test::read_text(server.data_dir() / "b/d.txt"), "gut");
}

// Ctrl+C while a group is on its way: the call ends within a second, and
// no temporary copy stays behind; what landed landed whole.
TEST_F(SftpTest, CancellationEndsAGroupAndRemovesItsTemporaries) {
  SshdServer server;
  CancelToken cancel;
  auto t = opened(profile(server), &cancel);
  std::vector<UploadItem> items;
  for (int i = 0; i < 12; ++i) {
    items.push_back({local_file("k" + std::to_string(i), "klein"), "k/" + std::to_string(i)});
  }
  const fs::path big = local_file("big.bin", "");
  fs::resize_file(big, 4096 * MiB);  // sparse: read fast, sent slowly enough
  // The large file goes in at index 3, so three small files stand before it and nine after it. The
  // cancellation thus meets a group in which some files may have landed, one is under way and
  // others may not have begun.
  items.insert(items.begin() + 3, {big, "k/big.bin"});
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    cancel.request();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW((void)t->upload_group(items), Interrupted);
  const auto took = std::chrono::steady_clock::now() - started;
  stopper.join();
  EXPECT_LT(took, 1500ms);
  // A cancelled group leaves the transport closed. The temporary copies must already be gone when
  // the exception arrives, since the folder is looked at without any waiting.
  EXPECT_FALSE(t->is_open());
  EXPECT_THAT(temporaries(server.data_dir()), IsEmpty());
  EXPECT_FALSE(fs::exists(server.data_dir() / "k/big.bin"));
  for (int i = 0; i < 12; ++i) {
    const fs::path landed = server.data_dir() / "k" / std::to_string(i);
    // How many small files got through depends on timing, so none is required. Each one that
    // exists under its final name must be complete, because that name appears only through the
    // rename.
    if (fs::exists(landed)) {
      EXPECT_EQ(test::read_text(landed), "klein");
    }
  }
}

// Every way a connection ends gives its socket back.
TEST_F(SftpTest, ConnectionsLeaveNoDescriptorsBehind) {
  // Counts the entries in /proc/self/fd, which exists on Linux. The iterator needs a descriptor of
  // its own while it counts, but that is so in both counts and cancels out.
  const auto descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  SshdServer server;
  SilentServer silent;
  // Taken after both servers are up, so that their own descriptors belong to the starting count.
  // The silent server never accepts, so the probe against it adds no descriptor on its side
  // either.
  const auto before = descriptors();
  (void)probe_host_key("127.0.0.1", server.port(), 5);
  opened(profile(server))->close();
  {
    auto t = opened(profile(server));  // closed by its destructor
  }
  Profile wrong = profile(server);
  wrong.host_key_fingerprint = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  // In the failing cases no one gets a transport to close: the sockets must be released while the
  // exception unwinds. The three failures fall at different stages, the host key, the login and
  // the wait for the greeting.
  EXPECT_THROW(opened(wrong), HostKeyMismatchError);
  EXPECT_THROW(SFTPTransport(profile(server), {SshdServer::user(), "falsch"}).open(), Error);
  EXPECT_THROW((void)probe_host_key("127.0.0.1", silent.port(), 1), Error);
  EXPECT_EQ(descriptors(), before);
}

// --- Digests, listings, deletions --------------------------------------------

TEST_F(SftpTest, RemoteDigestsReadAheadFromOneMebibyteOn) {
  SshdServer server;
  // The sizes lie on both sides of the threshold: one byte less than 1 MiB is read with one
  // request at a time, exactly 1 MiB already has several under way, and 5 MiB + 1 is long enough
  // to reach the permitted maximum.
  const std::string below = random_bytes(MiB - 1, 4);
  const std::string at = random_bytes(MiB, 5);
  const std::string large = random_bytes(5 * MiB + 1, 6);
  server.put_file("data/below.bin", below);
  server.put_file("data/at.bin", at);
  server.put_file("data/large.bin", large);
  server.put_file("data/empty.bin", "");
  auto t = opened(profile(server));
  EXPECT_EQ(t->remote_sha256("below.bin"), sha256_hex(below));
  EXPECT_EQ(t->last_read_peak_outstanding(), 1U);
  EXPECT_EQ(t->remote_sha256("at.bin"), sha256_hex(at));
  EXPECT_GT(t->last_read_peak_outstanding(), 1U);
  EXPECT_EQ(t->remote_sha256("large.bin"), sha256_hex(large));
  EXPECT_EQ(t->last_read_peak_outstanding(), SFTPTransport::MAX_OUTSTANDING_READS);
  // An empty file has a digest, that of zero bytes, while a missing file or folder gives nullopt.
  // Callers must keep the two apart.
  EXPECT_EQ(t->remote_sha256("empty.bin"), sha256_hex(""));
  EXPECT_EQ(t->remote_sha256("missing.bin"), std::nullopt);
  EXPECT_EQ(t->remote_sha256("no/such/dir/x.bin"), std::nullopt);
  // Absent means absent: other failures are errors.
  EXPECT_THROW((void)t->remote_sha256("/"), SftpStatusError);
}

TEST_F(SftpTest, ListingFindsEveryFileBelowTheRootAndNothingElse) {
  SshdServer server;
  server.put_file("data/site/index.html", "i");
  server.put_file("data/site/css/a.css", "a");
  server.put_file("data/site/css/deep/b.css", "b");
  server.put_file("data/site/.hidden", "h");
  server.put_file("data/other.txt", "o");
  fs::create_directories(server.data_dir() / "site/empty/dir");
  fs::create_symlink("index.html", server.data_dir() / "site/link.html");
  fs::create_directory_symlink("css", server.data_dir() / "site/css-link");
  // Symbolic links are listed as entries of their own and not followed: "css-link" stands for
  // itself, and no "css-link/a.css" appears. The empty folders and the file beside the root are
  // left out.
  const std::set<std::string> site = {"index.html", "css/a.css", "css/deep/b.css",
                                      ".hidden",    "link.html", "css-link"};
  EXPECT_EQ(opened(profile(server, "/data/site"))->list_files(), site);
  EXPECT_EQ(opened(profile(server, "/data/site//"))->list_files(), site);
  std::set<std::string> whole;
  for (const auto& name : site) {
    // With "/" as the root the names carry the full path but no leading slash, so "index.html"
    // becomes "data/site/index.html".
    whole.insert("data/site/" + name);
  }
  whole.insert("data/other.txt");
  EXPECT_EQ(opened(profile(server, "/"))->list_files(), whole);
  // A root that does not exist yet holds nothing; uploads will create it.
  EXPECT_THAT(opened(profile(server, "/data/none/deeper"))->list_files(), IsEmpty());
}

// Hundreds of folders, listed with many open at once: empty ones, one with
// more entries than a READDIR answer holds, and a deep chain.
TEST_F(SftpTest, ListingAWideAndDeepTreeFindsExactlyItsFiles) {
  SshdServer server;
  std::set<std::string> expected;
  // Creates the file and notes its name in one step, so the expected set cannot drift from what is
  // on disk.
  const auto put = [&](const std::string& name) {
    server.put_file("data/site/" + name, name);
    expected.insert(name);
  };
  for (int a = 0; a < 20; ++a) {
    const std::string top = "a" + std::to_string(a);
    put(top + "/index.html");
    for (int b = 0; b < 15; ++b) {
      const std::string folder = top + "/b" + std::to_string(b);
      // Of the 300 folders, 75 hold nothing but an empty subfolder and 225 hold one file each.
      // With the 20 index files, the 350 in "many" and the 30 along the chain, 625 names are
      // expected.
      if ((a + b) % 4 == 0) {
        fs::create_directories(server.data_dir() / "site" / folder / "empty");
      } else {
        put(folder + "/f" + std::to_string(b) + ".css");
      }
    }
  }
  for (int i = 0; i < 350; ++i) {
    put("many/file-" + std::to_string(i) + ".txt");
  }
  std::string chain = "deep";
  for (int level = 0; level < 30; ++level) {
    chain += "/l" + std::to_string(level);
    put(chain + "/x");
  }
  EXPECT_EQ(opened(profile(server, "/data/site"))->list_files(), expected);

  // A folder the server refuses among the many in flight ends the listing
  // with that folder's refusal.
  fs::permissions(server.data_dir() / "site/a7/b3", fs::perms::none);
  // "a7/b3" is one of the folders with a file, as (7 + 3) % 4 is 2. The listing must fail as a
  // whole: leaving the folder out quietly would make its file look deleted.
  EXPECT_THAT(
      [&] { (void)opened(profile(server, "/data/site"))->list_files(); },
      ::testing::ThrowsMessage<SftpStatusError>(AllOf(HasSubstr("Auflisten von /data/site/a7/b3"),
                                                      HasSubstr("SSH_FX_PERMISSION_DENIED"))));
  fs::permissions(server.data_dir() / "site/a7/b3", fs::perms::owner_all);

  // Deeper than a hundred levels the listing stops, as the scan does: a
  // server making trees up ends, and nothing down there looks gone.
  fs::path deep = server.data_dir() / "site/z";
  // The loop runs 101 times on top of the first "z", so "f" lies below 102 folders and must not be
  // listed. The folder with 101 parts, one above it, must still be found in listed_folders().
  for (int level = 0; level <= 100; ++level) {
    deep /= "z";
  }
  fs::create_directories(deep);
  std::ofstream(deep / "f") << "f";
  const auto transport = opened(profile(server, "/data/site"));
  EXPECT_EQ(transport->list_files(), expected);
  std::string deepest = "z";
  for (int level = 1; level <= 100; ++level) {
    deepest += "/z";
  }
  EXPECT_TRUE(transport->listed_folders().contains(deepest));
}

TEST_F(SftpTest, ListedNameWithALineFeedIsADoubtNeverAName) {
  SshdServer server;
  server.put_file("data/ok.txt", "o");
  server.put_file("data/sub/bad\nname.txt", "b");
  auto t = opened(profile(server));
  // The good file is still returned, so one bad name does not end the listing. In the message the
  // line feed is shown as a question mark, which keeps the doubt on one line, and the folder is
  // named relative to the root.
  EXPECT_EQ(t->list_files(), std::set<std::string>{"ok.txt"});
  EXPECT_THAT(t->listing_doubts(),
              ElementsAre("Unzulässiger Name in der SFTP-Auflistung, übergangen: 'bad?name.txt' "
                          "(im Ordner sub)"));
}

TEST_F(SftpTest, DeleteRemovesTheFileAndAMissingOneIsAnError) {
  SshdServer server;
  server.put_file("data/a/b.txt", "b");
  auto t = opened(profile(server));
  EXPECT_EQ(t->delete_file("a/b.txt"), "/data/a/b.txt");
  EXPECT_FALSE(fs::exists(server.data_dir() / "a/b.txt"));
  EXPECT_TRUE(fs::is_directory(server.data_dir() / "a"));
  // The second deletion must not pass as success. The exception is caught by its own type because
  // remote_path() has to give the full server path, not the name relative to the root.
  try {
    (void)t->delete_file("a/b.txt");
    FAIL() << "deleting a missing file succeeded";
  } catch (const RemoteFileMissing& e) {
    EXPECT_EQ(e.remote_path(), "/data/a/b.txt");
    EXPECT_THAT(e.what(), AllOf(HasSubstr("/data/a/b.txt"), HasSubstr("SSH_FX_NO_SUCH_FILE")));
  }
}

// --- Servers without POSIX rename --------------------------------------------

void expect_rename_fallbacks(const SshdServer& server, const Profile& p,
                             const fs::path& local_dir) {
  // Goes through the fallbacks in order on one session, so later steps build on the files left by
  // earlier ones. It expects a server that refuses posix-rename but still has the plain rename.
  const fs::path file = local_dir / "n.txt";
  test::write_text(file, "neu");
  auto t =
      std::make_unique<SFTPTransport>(p, Credential{SshdServer::user(), SshdServer::password()});
  std::vector<std::string> in_place;
  // Set before open() and watched across all uploads. It must stay empty, since a server with a
  // working plain rename never needs a file written straight to its final name.
  t->set_in_place_sink(
      [&](const std::string& remote, const std::string&) { in_place.push_back(remote); });
  t->open();
  // No final file yet: the plain rename does it.
  EXPECT_EQ(t->upload(file, "n.txt"), server.remote_data_dir() + "/n.txt");
  EXPECT_EQ(test::read_text(server.data_dir() / "n.txt"), "neu");
  // The final file exists, so the plain rename fails: the old file goes
  // and the copy is renamed right after, never written in place.
  test::write_text(file, "neuer");
  EXPECT_EQ(t->upload(file, "n.txt"), server.remote_data_dir() + "/n.txt");
  EXPECT_EQ(test::read_text(server.data_dir() / "n.txt"), "neuer");
  EXPECT_THAT(test::list_tree(server.data_dir()), ElementsAre("n.txt"));
  // In a group alike.
  const auto results = t->upload_group({{file, "g.txt"}, {file, "n.txt"}});
  EXPECT_EQ(results.at(0).remote, server.remote_data_dir() + "/g.txt");
  EXPECT_EQ(results.at(1).remote, server.remote_data_dir() + "/n.txt");
  EXPECT_THAT(test::list_tree(server.data_dir()), ElementsAre("g.txt", "n.txt"));
  EXPECT_EQ(test::read_text(server.data_dir() / "g.txt"), "neuer");
  EXPECT_THAT(in_place, IsEmpty());
  // Removed directly on disk so that the exact listing after the refused verified upload can again
  // expect "n.txt" alone.
  fs::remove(server.data_dir() / "g.txt");
  // A verified replacement never writes the final name directly.
  test::write_text(file, "verifiziert");
  // An ordinary upload would now delete the old file and rename the copy. The verified one refuses
  // that gap, in which neither file has the final name, and reports the failed rename; the old
  // content stays and the copy is removed.
  EXPECT_THAT([&] { (void)t->upload_verified(file, "n.txt", sha256_hex("verifiziert")); },
              ::testing::ThrowsMessage<SftpStatusError>(HasSubstr("Umbenennen")));
  EXPECT_EQ(test::read_text(server.data_dir() / "n.txt"), "neuer");
  EXPECT_THAT(test::list_tree(server.data_dir()), ElementsAre("n.txt"));
  // Without a final file, the plain rename serves the verified upload.
  EXPECT_EQ(t->upload_verified(file, "v.txt", sha256_hex("verifiziert")),
            server.remote_data_dir() + "/v.txt");
  EXPECT_EQ(test::read_text(server.data_dir() / "v.txt"), "verifiziert");
}

TEST_F(SftpTest, ServerRefusingPosixRenameGetsThePlainRenameThenDeleteAndRename) {
  SshdOptions options;
  options.sftp_flags = {"-P", "posix-rename"};
  SshdServer server(options);
  expect_rename_fallbacks(server, profile(server), local_.path());
}

// A server that renames nothing: files are written in place, each told
// with the refusal, nothing deleted on the way, no more copies made once
// the connection knows; a profile that forbids that fails them instead and
// leaves the server's file as it was.
TEST_F(SftpTest, ServerRefusingEveryRenameGetsFilesWrittenInPlaceUnlessForbidden) {
  SshdOptions options;
  // -P names the requests the server denies. With both kinds of rename refused, no temporary copy
  // can ever get its final name.
  options.sftp_flags = {"-P", "posix-rename,rename"};
  SshdServer server(options);
  const fs::path file = local_.path() / "n.txt";
  // Both rounds use the same server, and the order counts: "g.txt" and "h.txt" from the first
  // round are still there in the second and appear in its expected listing. "n.txt" is set back to
  // "alt" at the start of each round.
  for (const bool allowed : {true, false}) {
    Profile p = profile(server);
    p.allow_in_place = allowed;
    server.put_file("data/n.txt", "alt");
    test::write_text(file, allowed ? "neu" : "verboten");
    auto t =
        std::make_unique<SFTPTransport>(p, Credential{SshdServer::user(), SshdServer::password()});
    std::vector<std::string> in_place;
    std::vector<std::string> refusals;
    t->set_in_place_sink([&](const std::string& remote, const std::string& refusal) {
      in_place.push_back(remote);
      refusals.push_back(refusal);
    });
    t->open();
    if (allowed) {
      EXPECT_EQ(t->upload(file, "g.txt"), server.remote_data_dir() + "/g.txt");
      EXPECT_EQ(t->upload(file, "n.txt"), server.remote_data_dir() + "/n.txt");
      const auto results = t->upload_group({{file, "h.txt"}, {file, "n.txt"}});
      EXPECT_FALSE(results.at(0).error);
      EXPECT_FALSE(results.at(1).error);
      EXPECT_EQ(test::read_text(server.data_dir() / "n.txt"), "neu");
      EXPECT_THAT(test::list_tree(server.data_dir()), ElementsAre("g.txt", "h.txt", "n.txt"));
      // One report per file written in place, in the order of the uploads, those from the group
      // included. "n.txt" appears twice because it was uploaded twice.
      EXPECT_THAT(
          in_place,
          ElementsAre(server.remote_data_dir() + "/g.txt", server.remote_data_dir() + "/n.txt",
                      server.remote_data_dir() + "/h.txt", server.remote_data_dir() + "/n.txt"));
      EXPECT_THAT(refusals.at(0), HasSubstr("Umbenennen"));
    } else {
      try {
        (void)t->upload(file, "n.txt");
        ADD_FAILURE() << "an upload the profile forbids in place went through";
      } catch (const Error& e) {
        // Only the beginning and the end are fixed; between them stands the server's own refusal.
        // The end must name the full remote path and the profile setting responsible.
        EXPECT_THAT(e.what(), AllOf(StartsWith("Der Server verweigert das Umbenennen ("),
                                    EndsWith("); " + server.remote_data_dir() +
                                             "/n.txt wurde nicht hochgeladen, weil das Profil "
                                             "das direkte Schreiben unter dem Namen verbietet "
                                             "(allow_in_place: false). Die Datei auf dem Server "
                                             "bleibt unverändert.")));
      }
      EXPECT_EQ(test::read_text(server.data_dir() / "n.txt"), "alt");
      EXPECT_THAT(test::list_tree(server.data_dir()), ElementsAre("g.txt", "h.txt", "n.txt"));
      EXPECT_THAT(in_place, IsEmpty());
    }
  }
}

// A server that carries out posix-rename without listing it gets the
// atomic replacement all the same, verified uploads included.
TEST_F(SftpTest, ServerNotListingPosixRenameStillGetsTheAtomicReplacement) {
  SshdServer server(scripted({"--no-extensions"}));
  const fs::path file = local_.path() / "n.txt";
  auto t = opened(profile(server, server.remote_data_dir()));
  test::write_text(file, "neu");
  EXPECT_EQ(t->upload(file, "n.txt"), server.remote_data_dir() + "/n.txt");
  test::write_text(file, "neuer");
  EXPECT_EQ(t->upload(file, "n.txt"), server.remote_data_dir() + "/n.txt");
  EXPECT_EQ(test::read_text(server.data_dir() / "n.txt"), "neuer");
  const auto results = t->upload_group({{file, "g.txt"}, {file, "n.txt"}});
  EXPECT_EQ(results.at(0).remote, server.remote_data_dir() + "/g.txt");
  EXPECT_EQ(results.at(1).remote, server.remote_data_dir() + "/n.txt");
  test::write_text(file, "verifiziert");
  // A verified upload replaces an existing file here, which the server with only the plain rename
  // could not offer. Success therefore shows that posix-rename was tried although the server did
  // not announce it.
  EXPECT_EQ(t->upload_verified(file, "n.txt", sha256_hex("verifiziert")),
            server.remote_data_dir() + "/n.txt");
  EXPECT_EQ(test::read_text(server.data_dir() / "n.txt"), "verifiziert");
  EXPECT_THAT(test::list_tree(server.data_dir()), ElementsAre("g.txt", "n.txt"));
}

// A name no file can have is never acted on; it only makes the listing
// doubtful (a mirroring run then deletes nothing). What is neither file nor
// folder is left out with a note.
TEST_F(SftpTest, ScriptedListingsWithForbiddenNamesAreDoubtsNeverNames) {
  struct Case {
    std::string injected;
    std::string doubt;
  };
  for (const auto& [injected, doubt] : std::vector<Case>{
           {"a%0Ab", "Unzulässiger Name in der SFTP-Auflistung, übergangen: 'a?b' (im Zielordner)"},
           {"x/y", "Unzulässiger Name in der SFTP-Auflistung, übergangen: 'x/y' (im Zielordner)"},
           {"../../etc/passwd",
            "Unzulässiger Name in der SFTP-Auflistung, übergangen: '../../etc/passwd' (im "
            "Zielordner)"},
       }) {
    SshdServer server(scripted({"--inject-name=" + injected}));
    server.put_file("data/ok.txt", "o");
    auto t = opened(profile(server, server.remote_data_dir()));
    EXPECT_EQ(t->list_files(), std::set<std::string>{"ok.txt"}) << injected;
    EXPECT_THAT(t->listing_doubts(), ElementsAre(doubt));
  }
  // The entries "." and ".." are never names of files.
  SshdServer server(scripted({"--inject-name=.."}));
  server.put_file("data/ok.txt", "o");
  auto t = opened(profile(server, server.remote_data_dir()));
  EXPECT_EQ(t->list_files(), std::set<std::string>{"ok.txt"});
  EXPECT_THAT(t->listing_doubts(), IsEmpty());

  // A named pipe is neither a file nor a folder. It leads to a note and not to a doubt, and the
  // same transport can be used for the second listing.
  ASSERT_EQ(::mkfifo((server.data_dir() / "rohr").c_str(), 0644), 0);
  std::vector<std::string> notes;
  t->set_note_sink([&](const std::string& note) { notes.push_back(note); });
  EXPECT_EQ(t->list_files(), std::set<std::string>{"ok.txt"});
  EXPECT_THAT(notes, ElementsAre("Serverobjekt ist weder Datei noch Ordner, übergangen: rohr"));
}

TEST_F(SftpTest, AServerThatStopsAnsweringTimesOutOrIsCancelled) {
  SshdServer server(scripted({"--stall-on-open"}));
  server.put_file("data/a.txt", "a");
  Profile p = profile(server, server.remote_data_dir());
  p.timeout_seconds = 1;
  auto started = std::chrono::steady_clock::now();
  // Opening the session succeeds, as the proxy stalls only when a file is to be opened. The
  // one-second limit must therefore also hold for requests on a running session, not just while
  // connecting.
  EXPECT_THAT([&] { (void)opened(p)->remote_sha256("a.txt"); },
              ::testing::ThrowsMessage<Error>(
                  AllOf(StartsWith("Zeitüberschreitung: Der SSH-Server 127.0.0.1:"),
                        HasSubstr("nicht innerhalb von 1 Sekunden geantwortet"))));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  // With 60 seconds allowed, an end within 1500 ms can only come from the token, which is set
  // after 200 ms.
  p.timeout_seconds = 60;
  CancelToken cancel;
  auto t = opened(p, &cancel);
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    cancel.request();
  });
  started = std::chrono::steady_clock::now();
  EXPECT_THROW((void)t->upload(local_file("b.txt", "b"), "b.txt"), Interrupted);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
}

// Each answer byte in time restarts no wait: fewer than 1 KiB within the
// time-out ends listings, reads and writes alike.
TEST_F(SftpTest, TricklingAnswersTimeOutWithinTheTimeout) {
  struct Case {
    std::string request;
    std::function<void(SFTPTransport&)> call;
  };
  // Every upload waits for the answers to its writes before it closes.
  const fs::path upload = local_file("upload.bin", std::string(100 * 1024, 'u'));
  // Each case slows the answers to one kind of request and then makes the call that depends on it.
  // The lambdas share one signature, so the checks below are the same for all three.
  for (const auto& [request, call] : std::vector<Case>{
           {"READDIR", [](SFTPTransport& t) { (void)t.list_files(); }},
           {"READ", [](SFTPTransport& t) { (void)t.remote_sha256("page.html"); }},
           {"WRITE", [&](SFTPTransport& t) { (void)t.upload(upload, "upload.bin"); }},
       }) {
    SshdServer server(scripted({"--trickle=" + request}));
    // At 4 KiB the page is larger than the 1 KiB that must arrive within the limit, so the read
    // cannot simply finish before the rule applies.
    server.put_file("data/page.html", std::string(4096, 'p'));
    Profile p = profile(server, server.remote_data_dir());
    p.timeout_seconds = 2;
    auto t = opened(p);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THAT([&] { call(*t); },
                ::testing::ThrowsMessage<Error>(
                    AllOf(StartsWith("Zeitüberschreitung: Der SSH-Server 127.0.0.1:"),
                          HasSubstr("hat in 2 Sekunden weniger als 1 KiB übertragen"))))
        << request;
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, 4s) << request;
    // The lower bound shows that the slow answers were really given most of the two seconds; a
    // call that failed at once would not be caught by the upper bound alone.
    EXPECT_GT(took, 1500ms) << request;
  }
}

TEST_F(SftpTest, ShortReadsStillGiveTheWholeDigest) {
  SshdServer server(scripted({"--short-reads"}));
  // The sizes lie on either side of 1 MiB, so both ways of reading are covered, one request at a
  // time and many ahead. In both, the part missing from a short answer has to be asked for again
  // and hashed in its right place.
  const std::string small = random_bytes(200 * 1024 + 5, 7);
  const std::string large = random_bytes(3 * MiB + 5, 8);
  server.put_file("data/small.bin", small);
  server.put_file("data/large.bin", large);
  auto t = opened(profile(server, server.remote_data_dir()));
  EXPECT_EQ(t->remote_sha256("small.bin"), sha256_hex(small));
  EXPECT_EQ(t->remote_sha256("large.bin"), sha256_hex(large));
  // Requests for missing parts count as outstanding too, so filling the gaps must not push the
  // number past the limit.
  EXPECT_LE(t->last_read_peak_outstanding(), SFTPTransport::MAX_OUTSTANDING_READS);
}

}  // namespace
}  // namespace tavrin
