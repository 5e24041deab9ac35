// FTPTransport and FtpClient against the scripted server: the faults and
// odd replies a real server does not produce on demand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/base/cancel.h"
#include "core/base/digest.h"
#include "core/base/errors.h"
#include "core/transport/ftp/ftp_client.h"
#include "core/transport/ftp/ftp_transport.h"
#include "support/scripted_ftp_server.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScriptedFtpServer;
using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// Requests cancellation when a test outlives its budget, so that a wait that
// never ends fails the test instead of hanging it.
class Watchdog {
 public:
  Watchdog(CancelToken& token, std::chrono::milliseconds budget)
      : thread_([this, &token, budget] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, budget, [this] { return done_; })) {
            token.request();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

class ScriptedFtp : public ::testing::Test {
 protected:
  Profile profile(const ScriptedFtpServer& server) const {
    Profile p;
    p.id = "scripted";
    p.name = "Scripted";
    p.local_root = local_.path().string();
    p.host = "127.0.0.1";
    p.port = server.port();
    p.timeout_seconds = 5;
    return p;
  }

  std::unique_ptr<FTPTransport> transport(const Profile& p,
                                          const CancelToken* cancel = nullptr) const {
    return std::make_unique<FTPTransport>(p, Credential{"user", "secret"}, cancel);
  }

  fs::path local(const std::string& name, const std::string& content) const {
    test::write_text(local_ / name, content);
    return local_ / name;
  }

  // The message of what `call` throws; fails the test when nothing is thrown.
  template <class Call>
  static std::string failure_of(Call&& call) {
    try {
      call();
    } catch (const std::exception& e) {
      return e.what();
    }
    ADD_FAILURE() << "nothing was thrown";
    return {};
  }

  // The commands that start with one of `verbs`, temporary names cut after
  // ".tavrin-" (their random part differs every time).
  static std::vector<std::string> commands_of(const ScriptedFtpServer& server,
                                              std::initializer_list<std::string_view> verbs) {
    std::vector<std::string> out;
    for (const auto& command : server.commands()) {
      for (const auto verb : verbs) {
        if (command.starts_with(verb)) {
          const auto random = command.find(".tavrin-");
          out.push_back(random == std::string::npos ? command : command.substr(0, random + 8));
        }
      }
    }
    return out;
  }

  // A small site in /www: a file, an empty folder, two levels of folders.
  static void put_site(ScriptedFtpServer& server) {
    server.put_directory("/www");
    server.put_directory("/www/img");
    server.put_directory("/www/img/alt");
    server.put_directory("/www/empty");
    server.put_file("/www/index.html", "i");
    server.put_file("/www/img/a b.png", "p");
    server.put_file("/www/img/alt/x", "x");
  }

  static bool has_temporary(const std::map<std::string, std::string>& files) {
    return std::any_of(files.begin(), files.end(), [](const auto& entry) {
      return entry.first.find(".tavrin-") != std::string::npos;
    });
  }

  test::TempDir local_;
};

TEST_F(ScriptedFtp, TransientRenameReplyFailsUploadAndRemovesTemporary) {
  for (const char* verb : {"RNFR", "RNTO"}) {
    ScriptedFtpServer::Script script;
    script.replies[verb] = "450 Busy, try again later\r\n";
    ScriptedFtpServer server(script);
    server.put_file("/a.txt", "old");
    TransportScope t(transport(profile(server)));
    EXPECT_EQ(failure_of([&] { t->upload(local("a.txt", "new"), "a.txt"); }),
              "450 Busy, try again later");
    const auto files = server.files();
    EXPECT_EQ(files.at("/a.txt"), "old") << verb;
    EXPECT_FALSE(has_temporary(files)) << verb;
    EXPECT_THAT(server.commands(),
                AllOf(Contains(StartsWith("DELE .a.txt.tavrin-")), Not(Contains("STOR a.txt"))));
  }
}

// A mode refused for another reason than a server without SITE CHMOD (a
// 501, a 421) fails the upload before the rename, so that nothing shows
// under the final name with bits the user did not want; the temporary copy
// goes.
TEST_F(ScriptedFtp, AModeRefusedForAnotherReasonFailsTheUploadBeforeTheRename) {
  ScriptedFtpServer::Script script;
  script.replies["SITE"] = "501 Invalid mode\r\n";
  ScriptedFtpServer server(script);
  server.put_file("/a.txt", "old");
  TransportScope t(transport(profile(server)));
  UploadOptions options;
  options.mode = 0644;
  EXPECT_EQ(failure_of([&] { t->upload(local("a.txt", "new"), "a.txt", options); }),
            "501 Invalid mode");
  EXPECT_EQ(server.files(), (std::map<std::string, std::string>{{"/a.txt", "old"}}));
  EXPECT_THAT(commands_of(server, {"SITE", "RNTO"}), ElementsAre("SITE CHMOD 644 .a.txt.tavrin-"));
}

// Somebody (a mirroring run, a hoster's clean-up) removes the temporary
// copy before its rename: the server then refuses SIZE and RNFR of it. That
// is a failed upload, never a server that cannot rename, so nothing writes
// the final name directly (which an interruption would leave torn).
TEST_F(ScriptedFtp, ATemporaryCopyThatVanishedFailsTheUploadInsteadOfAWriteInPlace) {
  ScriptedFtpServer* running = nullptr;
  ScriptedFtpServer::Script script;
  script.hook = [&](ScriptedFtpServer::Session&, const std::string& line) {
    if (line.starts_with("SIZE .a.txt.tavrin-")) {
      running->remove_file("/" + line.substr(5));
    }
    return false;
  };
  ScriptedFtpServer server(script);
  running = &server;
  server.put_file("/a.txt", "old");
  TransportScope t(transport(profile(server)));
  EXPECT_THAT(failure_of([&] { t->upload(local("a.txt", "new"), "a.txt"); }),
              StartsWith("Temporäre Datei ist auf dem Server verschwunden: .a.txt.tavrin-"));
  EXPECT_EQ(server.files(), (std::map<std::string, std::string>{{"/a.txt", "old"}}));
  EXPECT_THAT(server.commands(), Not(Contains("STOR a.txt")));
}

// A 421 that answers the first of several requests sent together, with the
// connection closed after it, is the error the user sees.
TEST_F(ScriptedFtp, A421AnsweringPipelinedRequestsIsQuoted) {
  ScriptedFtpServer::Script script;
  script.hook = [](ScriptedFtpServer::Session& session, const std::string& line) {
    if (line.starts_with("SIZE ")) {
      session.send("421 Zeitlimit erreicht, Sitzung endet\r\n");
      session.drop();
      return true;
    }
    return false;
  };
  ScriptedFtpServer server(script);
  TransportScope t(transport(profile(server)));
  EXPECT_EQ(failure_of([&] { t->upload(local("a.txt", "neu"), "a.txt"); }),
            "421 Zeitlimit erreicht, Sitzung endet");
}

TEST_F(ScriptedFtp, SizeThatLiesFailsBothUploadsAndKeepsOriginal) {
  ScriptedFtpServer::Script script;
  script.size_lie = 999;
  ScriptedFtpServer server(script);
  server.put_file("/a.txt", "old");
  {
    TransportScope t(transport(profile(server)));
    EXPECT_EQ(failure_of([&] { t->upload(local("a.txt", "hello"), "a.txt"); }),
              "FTP-Größenprüfung fehlgeschlagen: lokal=5, remote=999");
  }
  {
    TransportScope t(transport(profile(server)));
    EXPECT_EQ(failure_of([&] {
                t->upload_verified(local("a.txt", "hello"), "a.txt", sha256_hex("hello"));
              }),
              "FTPS-Größenprüfung fehlgeschlagen: lokal=5, remote=999");
  }
  EXPECT_EQ(server.files(), (std::map<std::string, std::string>{{"/a.txt", "old"}}));
}

TEST_F(ScriptedFtp, AFailedSizeCheckNeverLetsTheRenameThroughAndTheRetryWorks) {
  // The rename waits for the check: after a SIZE that does not match, or
  // fails, neither RNFR nor RNTO goes out, and the retry on the same
  // connection replaces the file.
  for (const std::string size_reply : {"213 999\r\n", "450 Busy, try again later\r\n"}) {
    ScriptedFtpServer::Script script;
    bool answered = false;
    script.hook = [&](ScriptedFtpServer::Session& session, const std::string& line) {
      if (!line.starts_with("SIZE ") || answered) {
        return false;
      }
      answered = true;
      return session.send(size_reply);
    };
    ScriptedFtpServer server(script);
    server.put_file("/a.txt", "old");
    TransportScope t(transport(profile(server)));
    EXPECT_THAT(failure_of([&] { t->upload(local("a.txt", "hello"), "a.txt"); }),
                AnyOf("FTP-Größenprüfung fehlgeschlagen: lokal=5, remote=999",
                      "450 Busy, try again later"));
    EXPECT_EQ(server.files(), (std::map<std::string, std::string>{{"/a.txt", "old"}}))
        << size_reply;
    EXPECT_EQ(commands_of(server, {"SIZE", "RNFR", "RNTO", "DELE"}),
              (std::vector<std::string>{"SIZE .a.txt.tavrin-", "DELE .a.txt.tavrin-"}))
        << size_reply;
    t->upload(local("a.txt", "hello"), "a.txt");
    EXPECT_EQ(server.files(), (std::map<std::string, std::string>{{"/a.txt", "hello"}}))
        << size_reply;
  }
}

TEST_F(ScriptedFtp, PositiveSizeReplyWithoutNumberCountsAsUnknown) {
  ScriptedFtpServer::Script script;
  script.replies["SIZE"] = "250 Size is a secret\r\n";
  ScriptedFtpServer server(script);
  {
    TransportScope t(transport(profile(server)));
    t->upload(local("a.txt", "hello"), "a.txt");
  }
  EXPECT_EQ(server.files(), (std::map<std::string, std::string>{{"/a.txt", "hello"}}));
  TransportScope t(transport(profile(server)));
  EXPECT_EQ(failure_of([&] {
              t->upload_verified(local("a.txt", "hello2"), "a.txt", sha256_hex("hello2"));
            }),
            "FTPS-Größenprüfung fehlgeschlagen: lokal=6, remote=unbekannt");
  EXPECT_EQ(server.files(), (std::map<std::string, std::string>{{"/a.txt", "hello"}}));
}

TEST_F(ScriptedFtp, StartDirectoryComesFromPwdOrIsTheRoot) {
  struct Case {
    const char* pwd_reply;  // null: the server's normal answer for "/home/web"
    const char* home;
  };
  const Case cases[] = {
      {nullptr, "/home/web"},
      {"200 You are somewhere\r\n", "/"},
      {"550 PWD not allowed\r\n", "/"},
      {"257 no quotes here\r\n", "/"},
  };
  for (const auto& c : cases) {
    ScriptedFtpServer::Script script;
    if (c.pwd_reply != nullptr) {
      script.replies["PWD"] = c.pwd_reply;
    } else {
      script.hook = [](ScriptedFtpServer::Session& s, const std::string& line) {
        return line == "PWD" && s.send("257 \"/home/web\" is current\r\n");
      };
    }
    ScriptedFtpServer server(script);
    server.put_directory("/home");
    server.put_directory("/home/web");
    Profile p = profile(server);
    p.remote_root = "htdocs";
    TransportScope t(transport(p));
    EXPECT_EQ(dynamic_cast<FTPTransport&>(*t).home(), c.home);
    EXPECT_EQ(t->upload(local("a.txt", "x"), "a.txt"), "htdocs/a.txt");
    const std::string folder = std::string(c.home) == "/" ? "/htdocs" : "/home/web/htdocs";
    EXPECT_THAT(server.commands(), Contains("MKD " + folder));
    const std::string expected = folder + "/a.txt";
    EXPECT_EQ(server.files().count(expected), 1u) << c.home;
  }
}

TEST_F(ScriptedFtp, ConnectionDroppedDuringStorFailsPromptly) {
  ScriptedFtpServer::Script script;
  script.drop_stor_after = 100'000;
  ScriptedFtpServer server(script);
  auto t = transport(profile(server));
  t->open();
  const auto start = Clock::now();
  EXPECT_THAT(failure_of([&] { t->upload(local("big.bin", std::string(3'000'000, 'x')), "b"); }),
              Not(IsEmpty()));
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_NO_THROW(t->close());
  EXPECT_FALSE(t->is_open());
}

// Each byte in time restarts no wait: fewer than 1 KiB within the time-out
// ends the transfer, in either direction, and the run does not wait a
// second time-out for the transfer's reply.
TEST_F(ScriptedFtp, TricklingDataConnectionsTimeOutWithinTheTimeout) {
  struct Case {
    std::string what;
    std::function<void(FTPTransport&)> call;
  };
  const fs::path big = local("big.bin", "");
  fs::resize_file(big, 16 * 1024 * 1024);  // more than the socket buffers hold
  for (const auto& [what, call] : std::vector<Case>{
           {"MLSD", [](FTPTransport& t) { (void)t.list_files(); }},
           {"RETR", [](FTPTransport& t) { (void)t.remote_sha256("page.html"); }},
           {"STOR", [&](FTPTransport& t) { (void)t.upload(big, "big.bin"); }},
       }) {
    ScriptedFtpServer::Script script;
    script.trickle = 200ms;
    ScriptedFtpServer server(script);
    server.put_file("/page.html", std::string(4096, 'p'));
    Profile p = profile(server);
    p.timeout_seconds = 2;
    auto t = transport(p);
    t->open();
    const auto start = Clock::now();
    // An upload may also see no progress at all once the buffers are full:
    // then the plain time-out speaks.
    EXPECT_THAT(failure_of([&] { call(*t); }),
                what == "STOR" ? StartsWith("Zeitüberschreitung bei der FTP-Datenverbindung")
                               : StartsWith("Zeitüberschreitung bei der FTP-Datenverbindung: "
                                            "weniger als 1 KiB in 2 Sekunden übertragen"))
        << what;
    EXPECT_LT(Clock::now() - start, 3500ms) << what;
    EXPECT_GT(Clock::now() - start, 1500ms) << what;
  }
}

TEST_F(ScriptedFtp, ServerGoneBeforeQuitLeavesRootAsHomeAndClosesQuietly) {
  ScriptedFtpServer::Script script;
  script.hook = [](ScriptedFtpServer::Session& s, const std::string& line) {
    if (line == "PWD") {
      s.drop();
      return true;
    }
    return false;
  };
  ScriptedFtpServer server(script);
  auto t = transport(profile(server));
  t->open();
  EXPECT_EQ(t->home(), "/");
  EXPECT_NO_THROW(t->close());
  EXPECT_FALSE(t->is_open());
}

// Replies that are not FTP, or never end, must fail within the time-out.
TEST_F(ScriptedFtp, BrokenRepliesFailWithinTheTimeout) {
  const auto endless = [](const std::string& line_text, std::chrono::milliseconds pause) {
    return [line_text, pause](ScriptedFtpServer::Session& s, const std::string& line) {
      if (!line.starts_with("USER")) {
        return false;
      }
      while (!s.stopping() && s.send(line_text)) {
        std::this_thread::sleep_for(pause);
      }
      return true;
    };
  };
  struct Case {
    const char* name;
    std::string greeting;
    ScriptedFtpServer::Hook hook;
    std::string message;
  };
  const std::string timeout =
      "Zeitüberschreitung: Der FTP-Server 127.0.0.1 hat nicht innerhalb von 1 Sekunden "
      "geantwortet";
  const Case cases[] = {
      {"garbage greeting", "SSH-2.0-OpenSSH_9.2p1 Debian\r\n", nullptr,
       "Ungültige Antwort des FTP-Servers: SSH-2.0-OpenSSH_9.2p1 Debian"},
      {"binary greeting", std::string("\x00\x01\xfe\xff", 4), nullptr,
       "Ungültige Antwort des FTP-Servers: ????"},
      {"over-long line", "220-" + std::string(10'000, 'x') + "\r\n", nullptr,
       "Antwortzeile des FTP-Servers ist zu lang (über 8192 Bytes)"},
      {"silent server", "", nullptr, timeout},
      {"unfinished greeting", "220-Welcome\r\n", nullptr, timeout},
      {"trickling reply", "220 ok\r\n", endless("331-still going\r\n", 100ms), timeout},
      {"flooding reply", "220 ok\r\n", endless("331-" + std::string(500, 'y') + "\r\n", 0ms),
       "Antwort des FTP-Servers ist zu lang (über 262144 Bytes)"},
  };
  for (const auto& c : cases) {
    ScriptedFtpServer::Script script;
    script.greeting = c.greeting;
    script.hook = c.hook;
    ScriptedFtpServer server(script);
    Profile p = profile(server);
    p.timeout_seconds = 1;
    CancelToken cancel;
    const Watchdog watchdog(cancel, 5s);
    auto t = transport(p, &cancel);
    const auto start = Clock::now();
    EXPECT_EQ(failure_of([&] { t->open(); }), c.message) << c.name;
    EXPECT_LT(Clock::now() - start, 2500ms) << c.name;
    EXPECT_FALSE(t->is_open()) << c.name;
  }
}

TEST_F(ScriptedFtp, PassiveReplyAddressIsNeverUsed) {
  ScriptedFtpServer::Script script;
  script.replies["EPSV"] = "502 EPSV not implemented\r\n";
  script.pasv_host = "10,9,8,7";
  ScriptedFtpServer server(script);
  TransportScope t(transport(profile(server)));
  t->upload(local("a.txt", "one"), "a.txt");
  t->upload(local("b.txt", "two"), "b.txt");
  EXPECT_EQ(server.files(),
            (std::map<std::string, std::string>{{"/a.txt", "one"}, {"/b.txt", "two"}}));
  const auto commands = server.commands();
  // EPSV is asked once; after its refusal PASV serves every transfer.
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "EPSV"), 1);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "PASV"), 2);
}

TEST_F(ScriptedFtp, RemoteDigestIsAbsentOnlyWhenTheListingConfirmsIt) {
  // The reply's wording never decides: vsftpd says "Failed to open file."
  // for a missing file, and a server may say "No such file" for one it
  // merely will not hand out.
  struct Case {
    const char* reply;
    bool listed;       // whether the folder's listing names the file
    const char* mlsd;  // a scripted MLSD reply (nullptr: the real listing)
    const char* list;  // a scripted LIST reply (nullptr: the real listing)
    bool absent;
  };
  const Case cases[] = {
      {"550 Failed to open file.\r\n", false, nullptr, nullptr, true},
      {"550 No such file or directory\r\n", false, nullptr, nullptr, true},
      {"550 Failed to open file.\r\n", false, "500 Unknown command.\r\n", nullptr, true},
      {"550 No such file or directory\r\n", true, nullptr, nullptr, false},
      {"550 Permission denied\r\n", true, "500 Unknown command.\r\n", nullptr, false},
      // A listing that fails leaves the refusal standing.
      {"550 Failed to open file.\r\n", false, "500 Unknown command.\r\n", "550 Cannot list\r\n",
       false},
      {"550 Failed to open file.\r\n", false, "425 No data connection\r\n", nullptr, false},
      // Only 550 asks the listing at all.
      {"450 No such file or directory right now\r\n", false, nullptr, nullptr, false},
      {"553 No such file or directory\r\n", false, nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    ScriptedFtpServer::Script script;
    script.replies["RETR"] = c.reply;
    if (c.mlsd != nullptr) {
      script.replies["MLSD"] = c.mlsd;
    }
    if (c.list != nullptr) {
      script.replies["LIST"] = c.list;
    }
    ScriptedFtpServer server(script);
    if (c.listed) {
      server.put_file("/a.txt", "there");
    }
    TransportScope t(transport(profile(server)));
    if (c.absent) {
      EXPECT_EQ(t->remote_sha256("a.txt"), std::nullopt) << c.reply << c.listed;
    } else {
      EXPECT_THAT(failure_of([&] { (void)t->remote_sha256("a.txt"); }),
                  StartsWith(std::string(c.reply).substr(0, 10)))
          << c.reply << c.listed;
    }
  }

  // A folder on the way: absent when the listing of its parent lacks it,
  // an error when it is there but cannot be entered, and entered after all
  // when it was made between the refusal and the listing (say, by another
  // connection of the same run).
  std::atomic<int> late_refusals = 0;
  ScriptedFtpServer::Script script;
  script.hook = [&late_refusals](ScriptedFtpServer::Session& s, const std::string& line) {
    if (line == "CWD /late" || (line == "CWD late" && late_refusals++ == 0)) {
      return s.send("550 late: No such file or directory\r\n");
    }
    return (line == "CWD gone" || line == "CWD locked" || line == "CWD /locked") &&
           s.send("550 Failed to change directory.\r\n");
  };
  ScriptedFtpServer server(script);
  server.put_file("/here.txt", "content");
  server.put_directory("/locked");
  server.put_directory("/late");
  server.put_file("/late/b.txt", "made meanwhile");
  TransportScope t(transport(profile(server)));
  EXPECT_EQ(t->remote_sha256("gone/a.txt"), std::nullopt);
  EXPECT_EQ(t->remote_sha256("gone/deeper/a.txt"), std::nullopt);
  EXPECT_EQ(failure_of([&] { (void)t->remote_sha256("locked/a.txt"); }),
            "550 Failed to change directory.");
  EXPECT_EQ(t->remote_sha256("here.txt"), sha256_hex("content"));
  EXPECT_EQ(t->remote_sha256("late/b.txt"), sha256_hex("made meanwhile"));
  EXPECT_THAT(server.commands(), Not(Contains(StartsWith("MKD"))));
}

TEST_F(ScriptedFtp, ManyDigestsEnterNoFolderAndSendEachRetrAhead) {
  ScriptedFtpServer server;
  server.put_directory("/a");
  server.put_directory("/a/b");
  server.put_file("/a/1.txt", "eins");
  server.put_file("/a/3.txt", "drei");
  server.put_file("/a/b/4.txt", std::string(300000, 'v'));
  server.put_file("/top.txt", "oben");
  TransportScope t(transport(profile(server)));
  const auto results = t->remote_sha256_many(
      {"a/1.txt", "a/b/4.txt", "a/2.txt", "gone/x.txt", "a/3.txt", "top.txt", "bad\r.txt"},
      /*server_digests=*/true);
  ASSERT_EQ(results.size(), 7U);
  const std::vector<std::optional<std::string>> expected = {
      sha256_hex("eins"), sha256_hex(std::string(300000, 'v')),
      std::nullopt,       std::nullopt,
      sha256_hex("drei"), sha256_hex("oben")};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(results[i].done) << i;
    EXPECT_EQ(results[i].sha256, expected[i]) << i;
  }
  EXPECT_THAT(failure_of([&] { std::rethrow_exception(results[6].error); }),
              HasSubstr("Steuerzeichen"));
  // By whole paths, each RETR with its EPSV; an absent file's refusal is
  // confirmed by its folder's listing before the next RETR goes out.
  EXPECT_EQ(commands_of(server, {"CWD", "EPSV", "RETR", "MLSD"}),
            (std::vector<std::string>{"EPSV",
                                      "RETR /top.txt",
                                      "EPSV",
                                      "RETR /a/1.txt",
                                      "EPSV",
                                      "RETR /a/2.txt",
                                      "CWD /a",
                                      "EPSV",
                                      "MLSD",
                                      "EPSV",
                                      "RETR /a/3.txt",
                                      "EPSV",
                                      "RETR /a/b/4.txt",
                                      "EPSV",
                                      "RETR /gone/x.txt",
                                      "CWD /gone",
                                      "CWD /",
                                      "CWD gone",
                                      "EPSV",
                                      "MLSD"}));
}

TEST_F(ScriptedFtp, ServerDigestsAreTakenOnlyInTheirExactFormAndElseTheFileIsRead) {
  const std::string content = "Inhalt";
  const std::string hex = sha256_hex(content);
  std::string upper_hex = hex;
  std::transform(upper_hex.begin(), upper_hex.end(), upper_hex.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  struct Case {
    const char* feat;               // the features FEAT lists
    const char* opts;               // the reply to OPTS HASH SHA-256
    std::string digest;             // the reply to HASH / XSHA256 (a.txt; b.txt alike)
    bool server_digest;             // whether no RETR was needed
    std::vector<std::string> sent;  // the digest commands sent, in order
  };
  const std::vector<Case> cases = {
      {" HASH SHA-1*;SHA-256;MD5",
       "200 SHA-256\r\n",
       "213 SHA-256 0-6 " + upper_hex + " a.txt",
       true,
       {"OPTS HASH SHA-256", "HASH /d/a.txt", "HASH /d/b.txt"}},
      {" HASH SHA-256*",
       "",
       "213 SHA-256 0-6 " + hex + " a.txt",
       true,
       {"HASH /d/a.txt", "HASH /d/b.txt"}},
      {" XSHA256", "", "250 " + hex, true, {"XSHA256 /d/a.txt", "XSHA256 /d/b.txt"}},
      // OPTS refused: XSHA256 where it is offered too.
      {" HASH SHA-256\r\n XSHA256",
       "504 No\r\n",
       "250 " + hex,
       true,
       {"OPTS HASH SHA-256", "XSHA256 /d/a.txt", "XSHA256 /d/b.txt"}},
      // Any other form: read, and not asked again on this connection.
      {" HASH SHA-256*",
       "",
       "213 SHA-1 0-6 " + hex.substr(0, 40) + " a.txt",
       false,
       {"HASH /d/a.txt", "HASH /d/b.txt"}},
      {" HASH SHA-256*",
       "",
       "213 SHA-256 2-6 " + hex + " a.txt",
       false,
       {"HASH /d/a.txt", "HASH /d/b.txt"}},
      {" HASH SHA-256*",
       "",
       "213 SHA-256 0-6 " + hex.substr(1) + "g a.txt",
       false,
       {"HASH /d/a.txt", "HASH /d/b.txt"}},
      {" XSHA256", "", "250 OK", false, {"XSHA256 /d/a.txt", "XSHA256 /d/b.txt"}},
      {" HASH SHA-256*", "", "502 Unknown command", false, {"HASH /d/a.txt", "HASH /d/b.txt"}},
      // A file refused alone is read.
      {" HASH SHA-256*",
       "",
       "550 a.txt: Permission denied",
       false,
       {"HASH /d/a.txt", "HASH /d/b.txt"}},
      {" MDTM\r\n SIZE", "", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feat + c.digest);
    ScriptedFtpServer::Script script;
    script.replies["FEAT"] = std::string("211-Features:\r\n") + c.feat + "\r\n211 End\r\n";
    script.hook = [&c](ScriptedFtpServer::Session& session, const std::string& line) {
      if (line == "OPTS HASH SHA-256") {
        return session.send(c.opts);
      }
      if (line.starts_with("HASH ") || line.starts_with("XSHA256 ")) {
        return session.send(c.digest + "\r\n");
      }
      return false;
    };
    ScriptedFtpServer server(script);
    server.put_directory("/d");
    server.put_file("/d/a.txt", content);
    server.put_file("/d/b.txt", content);
    TransportScope t(transport(profile(server)));
    // Asked to read, it reads whatever the server offers.
    for (const bool server_digests : {false, true}) {
      const auto results = t->remote_sha256_many({"d/a.txt", "d/b.txt"}, server_digests);
      for (const auto& result : results) {
        EXPECT_TRUE(result.done);
        EXPECT_EQ(result.sha256, hex);
      }
      if (!server_digests) {
        EXPECT_THAT(commands_of(server, {"OPTS HASH", "HASH", "XSHA256"}), IsEmpty());
        EXPECT_EQ(commands_of(server, {"RETR"}).size(), 2U);
      }
    }
    EXPECT_EQ(commands_of(server, {"OPTS HASH", "HASH", "XSHA256"}), c.sent);
    EXPECT_EQ(commands_of(server, {"RETR"}).size(), c.server_digest ? 2U : 4U);
  }
}

TEST_F(ScriptedFtp, TransientRefusalDuringWalkIsPassedOnWithoutCreating) {
  ScriptedFtpServer::Script script;
  script.hook = [](ScriptedFtpServer::Session& s, const std::string& line) {
    return (line == "CWD a" || line == "CWD /a") && s.send("421 Too busy\r\n");
  };
  ScriptedFtpServer server(script);
  TransportScope t(transport(profile(server)));
  EXPECT_EQ(failure_of([&] { t->upload(local("x.txt", "x"), "a/x.txt"); }), "421 Too busy");
  EXPECT_THAT(server.commands(), Not(Contains(StartsWith("MKD"))));
}

TEST_F(ScriptedFtp, BadNamesAreRefusedBeforeTheyAreSent) {
  ScriptedFtpServer server;
  TransportScope t(transport(profile(server)));
  const auto file = local("x.txt", "x");
  EXPECT_EQ(failure_of([&] { t->upload(file, "dir/new\nline.txt"); }),
            "Unzulässiges Steuerzeichen in FTP-Dateiname");
  EXPECT_EQ(failure_of([&] { t->upload(file, std::string("bad\0dir/x.txt", 13)); }),
            "Unzulässiges Steuerzeichen in FTP-Dateiname");
  EXPECT_EQ(failure_of([&] { (void)t->remote_sha256("a/b\r"); }),
            "Unzulässiges Steuerzeichen in FTP-Dateiname");
  EXPECT_EQ(failure_of([&] { t->delete_file("sub/.."); }), "Ungültiger FTP-Dateiname: '..'");
  // The connection saw nothing of them: the next request is the first since
  // the login.
  t->upload(file, "x.txt");
  const auto commands = server.commands();
  EXPECT_THAT(std::vector<std::string>(commands.begin(), commands.begin() + 4),
              ElementsAre("USER user", "PASS ***", "FEAT", "PWD"));
  EXPECT_EQ(commands.at(4), "CWD /");
  for (const auto& command : commands) {
    EXPECT_THAT(command,
                AllOf(Not(HasSubstr("line")), Not(HasSubstr("bad")), Not(HasSubstr(".."))));
  }
}

TEST_F(ScriptedFtp, AConnectionWalksOnlyWhereItHasNotBeen) {
  ScriptedFtpServer server;
  TransportScope t(transport(profile(server)));
  const auto file = local("x.txt", "x");
  const auto walks = [&] {
    std::vector<std::string> out;
    for (const auto& command : server.commands()) {
      if (command.starts_with("CWD") || command.starts_with("MKD")) {
        out.push_back(command);
      }
    }
    return out;
  };
  // New folders: one try of the whole path, then every level made and the
  // folder entered in one go.
  t->upload(file, "a/b/1.txt");
  EXPECT_THAT(walks(), ElementsAre("CWD /a/b", "MKD /a", "MKD /a/b", "CWD /a/b"));
  // Further files of the folder need no walk; below a folder this
  // connection made, a new one is made without asking first; a known
  // folder is one CWD away.
  t->upload(file, "a/b/2.txt");
  EXPECT_EQ(t->remote_sha256("a/b/1.txt"), sha256_hex("x"));
  t->upload(file, "a/c/3.txt");
  t->upload(file, "a/b/4.txt");
  t->delete_file("a/b/2.txt");
  const auto all = walks();
  EXPECT_THAT(std::vector<std::string>(all.begin() + 4, all.end()),
              ElementsAre("MKD /a/c", "CWD /a/c", "CWD /a/b"));
  std::set<std::string> files;
  for (const auto& [path, content] : server.files()) {
    files.insert(path);
  }
  EXPECT_EQ(files, (std::set<std::string>{"/a/b/1.txt", "/a/c/3.txt", "/a/b/4.txt"}));
}

TEST_F(ScriptedFtp, AGroupGoesFileByFileAndStopsAtTheFirstFailure) {
  ScriptedFtpServer::Script script;
  script.hook = [](ScriptedFtpServer::Session& s, const std::string& line) {
    return line.starts_with("STOR") && line.find("bad.txt") != std::string::npos &&
           s.send("553 Not allowed\r\n");
  };
  ScriptedFtpServer server(script);
  TransportScope t(transport(profile(server)));
  std::vector<std::uint64_t> told;
  t->set_upload_progress([&](std::uint64_t sent) { told.push_back(sent); });
  const auto results = t->upload_group({{local("a.txt", "aaa"), "a.txt"},
                                        {local("b.txt", "bb"), "d/b.txt"},
                                        {local("bad.txt", "x"), "bad.txt"},
                                        {local("c.txt", "c"), "c.txt"}});
  ASSERT_EQ(results.size(), 4U);
  EXPECT_EQ(results[0].remote, "/a.txt");
  EXPECT_EQ(results[1].remote, "/d/b.txt");
  EXPECT_EQ(failure_of([&] { std::rethrow_exception(results[2].error); }), "553 Not allowed");
  EXPECT_FALSE(results[3].remote || results[3].error);
  EXPECT_EQ(server.files(),
            (std::map<std::string, std::string>{{"/a.txt", "aaa"}, {"/d/b.txt", "bb"}}));
  // Progress counts on over the group's files.
  EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
  EXPECT_THAT(told, AllOf(Contains(3U), Contains(5U)));
}

TEST_F(ScriptedFtp, TheNextTransfersEpsvTravelsWithTheSizeCheck) {
  // Used by the next upload, and kept across the commands that leave the
  // data connection alone (RNFR, RNTO, DELE, CWD) for the next transfer.
  ScriptedFtpServer server;
  TransportScope t(transport(profile(server)));
  for (const char* name : {"1.txt", "2.txt", "3.txt"}) {
    t->upload(local(name, name), std::string("d/") + name);
  }
  t->delete_file("d/2.txt");
  EXPECT_EQ(t->remote_sha256("d/1.txt"), sha256_hex("1.txt"));
  EXPECT_EQ(
      commands_of(server, {"EPSV", "STOR", "RNTO", "DELE", "RETR"}),
      (std::vector<std::string>{"EPSV", "STOR .1.txt.tavrin-", "EPSV", "RNTO 1.txt",
                                "STOR .2.txt.tavrin-", "EPSV", "RNTO 2.txt", "STOR .3.txt.tavrin-",
                                "EPSV", "RNTO 3.txt", "DELE 2.txt", "RETR 1.txt"}));
  EXPECT_EQ(server.files(),
            (std::map<std::string, std::string>{{"/d/1.txt", "1.txt"}, {"/d/3.txt", "3.txt"}}));
}

TEST_F(ScriptedFtp, InAGroupEachRenameWaitsForItsOwnSizeCheck) {
  // A file's rename goes out in front of the next file's STOR, but only
  // after its own check: a copy cut short in the middle of a group never
  // takes the final name, the file before it does.
  ScriptedFtpServer::Script script;
  script.hook = [](ScriptedFtpServer::Session& s, const std::string& line) {
    return line.starts_with("SIZE .b.txt.tavrin-") && s.send("213 1\r\n");
  };
  ScriptedFtpServer server(script);
  server.put_directory("/d");
  server.put_file("/d/b.txt", "old");
  TransportScope t(transport(profile(server)));
  const auto results = t->upload_group({{local("a.txt", "aaa"), "d/a.txt"},
                                        {local("b.txt", "new"), "d/b.txt"},
                                        {local("c.txt", "c"), "d/c.txt"}});
  EXPECT_EQ(results[0].remote, "/d/a.txt");
  EXPECT_EQ(failure_of([&] { std::rethrow_exception(results[1].error); }),
            "FTP-Größenprüfung fehlgeschlagen: lokal=3, remote=1");
  EXPECT_FALSE(results[2].remote || results[2].error);
  EXPECT_EQ(server.files(),
            (std::map<std::string, std::string>{{"/d/a.txt", "aaa"}, {"/d/b.txt", "old"}}));
  EXPECT_EQ(commands_of(server, {"STOR", "SIZE", "RNFR", "RNTO", "DELE"}),
            (std::vector<std::string>{"STOR .a.txt.tavrin-", "SIZE .a.txt.tavrin-",
                                      "RNFR .a.txt.tavrin-", "RNTO a.txt", "STOR .b.txt.tavrin-",
                                      "SIZE .b.txt.tavrin-", "DELE .b.txt.tavrin-"}));
}

TEST_F(ScriptedFtp, ARefusedRnfrInFrontOfTheNextFileRenamesNothing) {
  // RNFR and RNTO go out together: a refused RNFR leaves its RNTO without a
  // rename under way (503). A server that carries out that RNTO anyway is
  // out of step, and the file fails.
  struct Case {
    const char* name;
    bool copy_gone;
    const char* rnto_reply;  // nullptr: the server's own answer
    const char* message;
  };
  const Case cases[] = {
      {"copy gone", true, nullptr,
       "Temporäre Datei ist auf dem Server verschwunden: .a.txt.tavrin-"},
      {"RNTO taken without RNFR", false, "250 Renamed\r\n",
       "Der FTP-Server hat eine Umbenennung ohne gültiges RNFR ausgeführt"},
  };
  for (const Case& c : cases) {
    ScriptedFtpServer* running = nullptr;
    ScriptedFtpServer::Script script;
    bool rnfr_refused = false;
    script.hook = [&](ScriptedFtpServer::Session& s, const std::string& line) {
      if (line.starts_with("RNFR .a.txt.tavrin-") && !rnfr_refused) {
        rnfr_refused = true;
        if (c.copy_gone) {
          running->remove_file("/" + line.substr(5));
        }
        return s.send("550 No such file\r\n");
      }
      return line == "RNTO a.txt" && c.rnto_reply != nullptr && s.send(c.rnto_reply);
    };
    ScriptedFtpServer server(script);
    running = &server;
    server.put_file("/a.txt", "old");
    TransportScope t(transport(profile(server)));
    const auto results =
        t->upload_group({{local("a.txt", "new"), "a.txt"}, {local("b.txt", "b"), "b.txt"}});
    EXPECT_THAT(failure_of([&] { std::rethrow_exception(results[0].error); }),
                StartsWith(c.message))
        << c.name;
    EXPECT_EQ(server.files().at("/a.txt"), "old") << c.name;
    EXPECT_THAT(commands_of(server, {"RNFR", "RNTO", "STOR"}),
                IsSupersetOf({"RNFR .a.txt.tavrin-", "RNTO a.txt", "STOR .b.txt.tavrin-"}))
        << c.name;
    EXPECT_THAT(server.commands(), Not(Contains("STOR a.txt"))) << c.name;
  }
}

TEST_F(ScriptedFtp, APassivePortClosedByAFolderChangeIsAskedForAgain) {
  // The EPSV that went out with a size check serves the next file after a
  // CWD too; a server that closes it there gets the STOR once more with a
  // port of its own, and from then on a fresh EPSV for every transfer.
  ScriptedFtpServer::Script script;
  script.cwd_closes_data_port = true;
  ScriptedFtpServer server(script);
  TransportScope t(transport(profile(server)));
  const auto results = t->upload_group({{local("1.txt", "1"), "a/1.txt"},
                                        {local("2.txt", "2"), "b/2.txt"},
                                        {local("3.txt", "3"), "c/3.txt"}});
  for (const auto& result : results) {
    EXPECT_TRUE(result.remote);
  }
  EXPECT_EQ(server.files(), (std::map<std::string, std::string>{
                                {"/a/1.txt", "1"}, {"/b/2.txt", "2"}, {"/c/3.txt", "3"}}));
  const auto commands = commands_of(server, {"EPSV", "STOR", "CWD /c"});
  EXPECT_EQ(std::vector<std::string>(commands.end() - 3, commands.end()),
            (std::vector<std::string>{"CWD /c", "EPSV", "STOR .3.txt.tavrin-"}));
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "STOR .2.txt.tavrin-"), 2);
}

TEST_F(ScriptedFtp, AKnownFolderThatWasRemovedMeanwhileIsWalkedToAgain) {
  // Another client removes a folder this connection has been in: the one
  // CWD is refused, and the walk from the top creates it again.
  std::atomic<bool> removed = false;
  ScriptedFtpServer::Script script;
  script.hook = [&removed](ScriptedFtpServer::Session& s, const std::string& line) {
    return removed && line == "CWD /a/b" && s.send("550 /a/b: No such file or directory\r\n");
  };
  ScriptedFtpServer server(script);
  TransportScope t(transport(profile(server)));
  const auto file = local("x.txt", "x");
  t->upload(file, "a/b/1.txt");
  t->upload(file, "a/2.txt");
  const std::size_t before = server.commands().size();
  removed = true;
  t->upload(file, "a/b/3.txt");
  EXPECT_EQ(server.files().count("/a/b/3.txt"), 1U);
  const auto commands = server.commands();
  std::vector<std::string> walked;
  for (auto it = commands.begin() + static_cast<std::ptrdiff_t>(before); it != commands.end();
       ++it) {
    if (it->starts_with("CWD")) {
      walked.push_back(*it);
    }
  }
  EXPECT_THAT(walked, ElementsAre("CWD /a/b", "CWD /", "CWD a", "CWD b"));
}

TEST_F(ScriptedFtp, ParentDirectoryIsRefusedWhenTheWalkReachesIt) {
  ScriptedFtpServer server;
  TransportScope t(transport(profile(server)));
  EXPECT_EQ(failure_of([&] { t->upload(local("x.txt", "x"), "a/../x.txt"); }),
            "FTP-Zielordner darf nicht '..' enthalten");
  EXPECT_EQ(server.directories(), (std::set<std::string>{"/", "/a"}));
  const auto commands = server.commands();
  EXPECT_THAT(std::vector<std::string>(commands.end() - 4, commands.end()),
              ElementsAre("CWD /", "CWD a", "MKD a", "CWD a"));
}

TEST_F(ScriptedFtp, ListingRefusesUnsafeNames) {
  // Such a name is never taken, and costs only itself: the rest is listed,
  // and the listing has a doubt that names it.
  struct Case {
    std::string listing;
    std::set<std::string> files;
    std::string doubt;
  };
  const Case cases[] = {
      {"type=file; ..\r\n", {}, "Unzulässiger Name in der FTP-Auflistung, übergangen: .."},
      {"type=dir; .\r\n", {}, "Unzulässiger Name in der FTP-Auflistung, übergangen: ."},
      {"type=file; a/b\r\n", {}, "Unzulässiger Name in der FTP-Auflistung, übergangen: a/b"},
      {"type=file; tab\tok\r\ntype=file; cr\rname\r\n",
       {"tab\tok"},
       "Unzulässiger Name in der FTP-Auflistung, übergangen: cr?name"},
      // A line feed inside a name breaks the line in two.
      {"type=file; first\nsecond\r\n",
       {"first"},
       "Zeile der FTP-Auflistung hat keine bekannte Form, übergangen: second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listing);
    ScriptedFtpServer::Script script;
    script.listing = c.listing + "type=file; ok.txt\r\n";
    ScriptedFtpServer server(script);
    TransportScope t(transport(profile(server)));
    std::set<std::string> files = c.files;
    files.insert("ok.txt");
    EXPECT_EQ(t->list_files(), files);
    EXPECT_THAT(t->listing_doubts(), ElementsAre(c.doubt + " (im Zielordner)"));
  }
}

TEST_F(ScriptedFtp, ListingWalksTheTreeBelowTheRoot) {
  // With MLSD, and with LIST where the server does not know MLSD: then
  // MLSD is asked only once per connection.
  for (const bool without_mlsd : {false, true}) {
    ScriptedFtpServer::Script script;
    if (without_mlsd) {
      script.replies["MLSD"] = "500 Unknown command.\r\n";
    }
    ScriptedFtpServer server(script);
    put_site(server);
    server.put_file("/outside.txt", "o");
    Profile p = profile(server);
    p.remote_root = "/www";
    TransportScope t(transport(p));
    EXPECT_EQ(t->list_files(), (std::set<std::string>{"index.html", "img/a b.png", "img/alt/x"}));
    const auto commands = server.commands();
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                            [](const std::string& c) { return c.starts_with("MLSD"); }),
              without_mlsd ? 1 : 4);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "LIST -a"), without_mlsd ? 4 : 0);
  }
}

TEST_F(ScriptedFtp, StatListsFoldersTogetherOnlyWhereItsAnswersCanBeTrusted) {
  // Every way a server may answer STAT gives the same files; the usual
  // listing (MLSD) covers whatever STAT cannot.
  const ScriptedFtpServer* current = nullptr;
  std::vector<std::string> held;
  const auto stat_of = [&](const std::string& line) {
    return line.starts_with("STAT ") ? line.substr(5) : std::string();
  };
  struct Case {
    const char* name;
    bool stat;
    ScriptedFtpServer::Hook hook;
    int mlsd;             // MLSD requests
    std::string failure;  // the listing's error, when it fails
  };
  const std::vector<Case> cases = {
      {"no STAT", false, nullptr, 4, ""},
      {"ProFTPD's form", true, nullptr, 1, ""},
      {"vsftpd's form", true,
       [&](ScriptedFtpServer::Session& session, const std::string& line) {
         return !stat_of(line).empty() &&
                session.send("213-Status follows:\r\n" +
                             std::string("drwxr-xr-x    1 1000     1000 "
                                         "4096 Dec 15 16:59 .\r\n213 End of status\r\n"));
       },
       4, ""},
      {"an unreadable folder without \".\"", true,
       [&](ScriptedFtpServer::Session& session, const std::string& line) {
         return stat_of(line) == "/www/img" &&
                session.send("212-Status of /www/img:\r\n212 End of status\r\n");
       },
       2, ""},
      {"replies held back until the last request of a round", true,
       [&](ScriptedFtpServer::Session& session, const std::string& line) {
         const std::string path = stat_of(line);
         if (path.empty() || path == "/www") {
           return false;  // the first question stands alone
         }
         if (path.find(".tavrin-") == std::string::npos) {
           held.push_back(current->stat_reply(path));
           return true;
         }
         for (const auto& reply : held) {
           session.send(reply);
         }
         held.clear();
         return false;
       },
       1, ""},
      {"a reply too many", true,
       [&](ScriptedFtpServer::Session& session, const std::string& line) {
         const std::string path = stat_of(line);
         return path == "/www/img/alt" &&
                session.send(current->stat_reply(path) + "212 End of status\r\n");
       },
       1, "Die Antworten des FTP-Servers passen nicht zu den STAT-Anfragen: 212 End of status"},
      // MLSD reads the folder whose "ls -l" line STAT could not.
      {"a line of another form", true,
       [&](ScriptedFtpServer::Session& session, const std::string& line) {
         return stat_of(line) == "/www/empty" &&
                session.send(
                    "212-Status of /www/empty:\r\n drwxr-xr-x 1 a b 4096 Dec 15 16:59 .\r\n"
                    " drwxr-xr-x 1 a b 4096 . \r\n212 End of status\r\n");
       },
       2, ""},
  };
  for (const auto& c : cases) {
    ScriptedFtpServer::Script script;
    script.stat = c.stat;
    script.hook = c.hook;
    ScriptedFtpServer server(script);
    current = &server;
    held.clear();
    put_site(server);
    server.put_file("/www/.htaccess", "h");
    Profile p = profile(server);
    p.remote_root = "/www";
    p.parallel_connections = 1;
    TransportScope t(transport(p));
    if (c.failure.empty()) {
      EXPECT_EQ(t->list_files(),
                (std::set<std::string>{".htaccess", "index.html", "img/a b.png", "img/alt/x"}))
          << c.name;
      EXPECT_THAT(t->listing_doubts(), IsEmpty()) << c.name;
    } else {
      EXPECT_EQ(failure_of([&] { (void)t->list_files(); }), c.failure) << c.name;
    }
    const auto commands = server.commands();
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                            [](const std::string& c) { return c.starts_with("MLSD"); }),
              c.mlsd)
        << c.name;
  }
}

TEST_F(ScriptedFtp, UnixListingLineForms) {
  // What servers without MLSD send for LIST, and what we make of it; a line
  // that does not fit is a doubt naming it, never a guess, and the rest of
  // the listing stands.
  const std::string here =
      "drwxr-xr-x    3 1000     1000         4096 Dec 15 16:59 .\r\n"
      "drwxr-xr-x    3 0        0            4096 Jan  1  2024 ..\r\n";
  const std::string unknown = "Zeile der FTP-Auflistung hat keine bekannte Form, übergangen: ";
  const std::string unsafe = "Unzulässiger Name in der FTP-Auflistung, übergangen: ";
  struct Case {
    std::string lines;
    std::set<std::string> files;
    std::vector<std::string> doubts;  // without the folder
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      // vsftpd, with the "total" line many servers send first.
      {"total 8\r\n" + here +
           "-rw-r--r--    1 1001     0               5 Dec 15 17:01 index.html\r\n",
       {"index.html"},
       {},
       {}},
      // Pure-FTPd: names as owner and group, a year instead of a time.
      {"-rw-r--r--    1 65534      nogroup          4096 Mar  3  2021 alt.txt\r\n",
       {"alt.txt"},
       {},
       {}},
      // Blanks inside and at the start of a name belong to it; umlauts.
      {"-rw-r--r-- 1 o g 1 Dec 15 16:59 zwei  Blanks.txt\r\n"
       "-rw-r--r-- 1 o g 1 Dec 15 16:59  vorn.txt\r\n"
       "-rw-r--r-- 1 o g 1 Dec 15 16:59 Grüße.html\n",
       {"zwei  Blanks.txt", " vorn.txt", "Grüße.html"},
       {},
       {}},
      // Links count as files and are never followed; a mark after the mode;
      // a size run into the group, a line without group, a DOS/IIS line.
      {"lrwxrwxrwx 1 o g 7 Dec 15 16:59 aktuell -> release\r\n"
       "-rw-r--r--+ 1 o g 1 Dec 15 16:59 acl.txt\r\n"
       "-rw-r--r-- 1 o g 1 Dec 15 16:59 .htaccess\r\n"
       "-rw-r--r-- 1 owner group12345678 Dec 15 16:59 big.bin\r\n"
       "-rw-r--r-- 1 owner 5 Dec 15 16:59 a.txt\r\n"
       "12-15-26  04:59PM                 1234 dos file.txt\r\n",
       {"aktuell", "acl.txt", ".htaccess", "big.bin", "a.txt", "dos file.txt"},
       {},
       {}},
      // Devices, sockets and fifos are no files: left out with a note.
      {"crw-rw-rw- 1 root root 1, 3 Dec 15 16:59 null\r\n"
       "srwxrwxrwx 1 o g 0 Dec 15 16:59 php.sock\r\n"
       "prw-r--r-- 1 o g 0 Dec 15 16:59 fifo\r\n"
       "-rw-r--r-- 1 o g 1 Dec 15 16:59 kept.txt\r\n",
       {"kept.txt"},
       {},
       {"Serverobjekt ist weder Datei noch Ordner, übergangen: fifo",
        "Serverobjekt ist weder Datei noch Ordner, übergangen: null",
        "Serverobjekt ist weder Datei noch Ordner, übergangen: php.sock"}},
      {"-rw-r--r-- 1 o g 5 Dez 15 16:59 a.txt\r\n"
       "lrwxrwxrwx 1 o g 3 Dec 15 16:59 a -> b -> c\r\n"
       "-rw-r--r-- 1 o g 5 Dec 15 16:59\r\n"
       "hello\r\n"
       "-rw-r--r-- 1 o g 1 Dec 15 16:59 kept.txt\r\n",
       {"kept.txt"},
       {unknown + "-rw-r--r-- 1 o g 5 Dec 15 16:59",
        unknown + "-rw-r--r-- 1 o g 5 Dez 15 16:59 a.txt", unknown + "hello",
        unknown + "lrwxrwxrwx 1 o g 3 Dec 15 16:59 a -> b -> c"},
       {}},
      // The same refusals of odd names as with MLSD.
      {"-rw-r--r-- 1 o g 5 Dec 15 16:59 a/b\r\n"
       "-rw-r--r-- 1 o g 5 Dec 15 16:59 .\r\n"
       "-rw-r--r-- 1 o g 5 Dec 15 16:59 cr\rname\r\n",
       {},
       {unsafe + ".", unsafe + "a/b", unsafe + "cr?name"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    ScriptedFtpServer::Script script;
    script.replies["MLSD"] = "502 Command not implemented.\r\n";
    script.unix_listing = c.lines;
    ScriptedFtpServer server(script);
    TransportScope t(transport(profile(server)));
    std::vector<std::string> notes;
    t->set_note_sink([&](const std::string& note) { notes.push_back(note); });
    EXPECT_EQ(t->list_files(), c.files);
    std::vector<std::string> doubts;
    for (const auto& doubt : c.doubts) {
      doubts.push_back(doubt + " (im Zielordner)");
    }
    EXPECT_EQ(t->listing_doubts(), doubts);
    EXPECT_EQ(notes, c.notes);
  }
}

TEST_F(ScriptedFtp, OddListingLinesCostOnlyThemselvesAndConfirmNothingAbsent) {
  // A device, a line of no known form and a name the encoding cannot read
  // among ordinary entries, over MLSD and over LIST: the files are listed,
  // the device is noted and left out, the odd lines are doubts. Such a
  // listing cannot show that a name is absent, so a 550 then stands.
  struct Case {
    const char* name;
    std::optional<std::string> mlsd;  // the MLSD listing; none: MLSD unknown
    std::string list;
    std::set<std::string> files;
    std::vector<std::string> notes;
    std::string odd;  // the line of no known form, as the doubt shows it
  };
  const std::string latin1 = "\xE4rger.txt";
  const std::vector<Case> cases = {
      {"MLSD",
       "type=file; a.txt\r\ntype=OS.unix=chr-1/3; null\r\ntype=OS.unix=socket; php.sock\r\n"
       "no facts here\r\ntype=file; " +
           latin1 + "\r\n",
       "",
       {"a.txt"},
       {"Serverobjekt ist weder Datei noch Ordner, übergangen: null",
        "Serverobjekt ist weder Datei noch Ordner, übergangen: php.sock"},
       "no facts here"},
      {"LIST",
       std::nullopt,
       "crw-rw-rw- 1 root root 1, 3 Dec 15 16:59 null\r\n"
       "lrwxrwxrwx 1 u g 7 Dec 15 16:59 a -> b -> c\r\n"
       "12-16-26  10:15AM                 1234 dos file.txt\r\n"
       "-rw-r--r-- 1 owner group 5 Dec 15 16:59 a.txt\r\n"
       "-rw-r--r-- 1 owner group 5 Dec 15 16:59 " +
           latin1 + "\r\n",
       {"a.txt", "dos file.txt"},
       {"Serverobjekt ist weder Datei noch Ordner, übergangen: null"},
       "lrwxrwxrwx 1 u g 7 Dec 15 16:59 a -> b -> c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFtpServer::Script script;
    if (c.mlsd) {
      script.listing = *c.mlsd;
    } else {
      script.replies["MLSD"] = "500 Unknown command.\r\n";
      script.unix_listing = c.list;
    }
    script.replies["RETR"] = "550 No such file or directory\r\n";
    script.replies["DELE"] = "550 No such file or directory\r\n";
    script.hook = [](ScriptedFtpServer::Session& session, const std::string& line) {
      return line == "CWD gone" && session.send("550 gone: No such file or directory\r\n");
    };
    ScriptedFtpServer server(script);
    TransportScope t(transport(profile(server)));
    std::vector<std::string> notes;
    t->set_note_sink([&](const std::string& note) { notes.push_back(note); });
    EXPECT_EQ(t->list_files(), c.files);
    EXPECT_EQ(notes, c.notes);
    EXPECT_THAT(t->listing_doubts(),
                ElementsAre(AllOf(StartsWith("Name in der FTP-Auflistung passt nicht zur "
                                             "Zeichenkodierung"),
                                  HasSubstr("?rger.txt"), EndsWith(" (im Zielordner)")),
                            "Zeile der FTP-Auflistung hat keine bekannte Form, übergangen: " +
                                c.odd + " (im Zielordner)"));

    EXPECT_EQ(failure_of([&] { (void)t->remote_sha256("gone.txt"); }),
              "550 No such file or directory");
    EXPECT_EQ(failure_of([&] { (void)t->remote_sha256("gone/a.txt"); }),
              "550 gone: No such file or directory");
    try {
      (void)t->delete_file("gone.txt");
      ADD_FAILURE() << "nothing was thrown";
    } catch (const RemoteFileMissing&) {
      ADD_FAILURE() << "taken for absent";
    } catch (const FtpReplyError& e) {
      EXPECT_EQ(e.code(), 550);
    }
  }
}

TEST_F(ScriptedFtp, RefusedDotNameIsRetriedOnceWithoutTheDotAndRemembered) {
  for (const char* refusal : {"553 Prohibited file name\r\n", "550 Dot files not allowed\r\n"}) {
    ScriptedFtpServer::Script script;
    script.refuse_dot_names = refusal;
    ScriptedFtpServer server(script);
    server.put_directory("/d");
    server.put_file("/d/a.txt", "old");
    {
      TransportScope t(transport(profile(server)));
      t->upload(local("a.txt", "new a"), "d/a.txt");
      t->upload(local("b.txt", "new b"), "d/b.txt");
      t->upload_verified(local("c.txt", "new c"), "d/c.txt", sha256_hex("new c"));
    }
    EXPECT_EQ(server.files(),
              (std::map<std::string, std::string>{
                  {"/d/a.txt", "new a"}, {"/d/b.txt", "new b"}, {"/d/c.txt", "new c"}}))
        << refusal;
    // The dotted name only once; the replacement stays a rename.
    EXPECT_THAT(commands_of(server, {"STOR ", "RNTO "}),
                ElementsAre("STOR .a.txt.tavrin-", "STOR a.txt.tavrin-", "RNTO a.txt",
                            "STOR b.txt.tavrin-", "RNTO b.txt", "STOR c.txt.tavrin-", "RNTO c.txt"))
        << refusal;
  }
}

TEST_F(ScriptedFtp, BytesOfARefusedStorNeverGoToAnotherFile) {
  // Small files go out before the server's go-ahead. A server with one
  // passive port keeps such a connection when it refuses the STOR, and
  // would take it for the next transfer: when it offers that port again,
  // the connection is given up instead, and nothing lands.
  ScriptedFtpServer::Script script;
  script.refuse_dot_names = "553 Prohibited file name\r\n";
  script.keep_data_port = true;
  ScriptedFtpServer server(script);
  {
    TransportScope t(transport(profile(server)));
    EXPECT_EQ(failure_of([&] { t->upload(local("a.txt", "first"), "a.txt"); }),
              "Der FTP-Server bietet den Datenport einer abgelehnten Übertragung erneut an");
    EXPECT_TRUE(dynamic_cast<FTPTransport&>(*t).is_open());
  }
  EXPECT_THAT(server.files(), IsEmpty());
  EXPECT_THAT(commands_of(server, {"STOR "}), ElementsAre("STOR .a.txt.tavrin-"));
  // Where each transfer gets a port of its own, the retry without the dot
  // goes ahead on the same connection.
  script.keep_data_port = false;
  ScriptedFtpServer fresh(script);
  TransportScope t(transport(profile(fresh)));
  t->upload(local("a.txt", "first"), "a.txt");
  t->upload(local("b.txt", "other"), "b.txt");
  EXPECT_EQ(fresh.files(),
            (std::map<std::string, std::string>{{"/a.txt", "first"}, {"/b.txt", "other"}}));
}

TEST_F(ScriptedFtp, FailuresAfterTheDotlessRetryRemoveThatTemporaryCopy) {
  struct Case {
    const char* name;
    bool verified;
    bool size_lie;
    const char* message;
  };
  const Case cases[] = {
      {"a.txt", false, true, "FTP-Größenprüfung fehlgeschlagen: lokal=1, remote=999"},
      {"b.txt", true, true, "FTPS-Größenprüfung fehlgeschlagen: lokal=1, remote=999"},
      // A name that itself begins with a dot: the rename onto it is refused,
      // and so is the direct write after it.
      {".htaccess", false, false, "553 Prohibited file name"},
  };
  for (const auto& c : cases) {
    ScriptedFtpServer::Script script;
    script.refuse_dot_names = "553 Prohibited file name\r\n";
    if (c.size_lie) {
      script.size_lie = 999;
    }
    ScriptedFtpServer server(script);
    TransportScope t(transport(profile(server)));
    const auto file = local(c.name, "x");
    EXPECT_EQ(failure_of([&] {
                if (c.verified) {
                  t->upload_verified(file, c.name, sha256_hex("x"));
                } else {
                  t->upload(file, c.name);
                }
              }),
              c.message);
    EXPECT_THAT(server.files(), IsEmpty()) << c.name;
    const std::string dotless = std::string(c.name).substr(c.name[0] == '.' ? 1 : 0);
    EXPECT_THAT(server.commands(), Contains(StartsWith("DELE " + dotless + ".tavrin-"))) << c.name;
  }
}

TEST_F(ScriptedFtp, AFolderThatTakesNoFilesIsNotTakenForARefusedName) {
  // Every STOR refused with 550: one retry without the dot, then the
  // refusal; the next upload starts with the dotted name again.
  ScriptedFtpServer::Script script;
  script.replies["STOR"] = "550 Permission denied\r\n";
  ScriptedFtpServer server(script);
  TransportScope t(transport(profile(server)));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(failure_of([&] { t->upload(local("a.txt", "a"), "a.txt"); }),
              "550 Permission denied");
  }
  EXPECT_THAT(commands_of(server, {"STOR "}),
              ElementsAre("STOR .a.txt.tavrin-", "STOR a.txt.tavrin-", "STOR .a.txt.tavrin-",
                          "STOR a.txt.tavrin-"));
}

TEST_F(ScriptedFtp, CancellationEndsAWaitWithinASecond) {
  ScriptedFtpServer::Script script;
  script.greeting = "220-Welcome, and then nothing\r\n";
  ScriptedFtpServer server(script);
  CancelToken cancel;
  Profile p = profile(server);
  p.timeout_seconds = 30;
  auto t = transport(p, &cancel);
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    cancel.request();
  });
  const auto start = Clock::now();
  EXPECT_THROW(t->open(), Interrupted);
  stopper.join();
  EXPECT_LT(Clock::now() - start, 1500ms);
  EXPECT_FALSE(t->is_open());
}

TEST_F(ScriptedFtp, ProfileEncodingAppliesToNamesAndReplies) {
  ScriptedFtpServer::Script script;
  script.hook = [](ScriptedFtpServer::Session& s, const std::string& line) {
    return line == "PWD" && s.send(
                                "257 \"/Gr\xfc\xdf"
                                "e\" ist das Verzeichnis\r\n");
  };
  ScriptedFtpServer server(script);
  server.put_directory(
      "/Gr\xfc\xdf"
      "e");
  Profile p = profile(server);
  p.encoding = "latin-1";
  p.remote_root = "";
  TransportScope t(transport(p));
  EXPECT_EQ(dynamic_cast<FTPTransport&>(*t).home(), "/Grüße");
  EXPECT_EQ(t->upload(local("x.txt", "x"), "Bücher/Äpfel.txt"), "Bücher/Äpfel.txt");
  EXPECT_EQ(server.files().count("/Gr\xfc\xdf"
                                 "e/B\xfc"
                                 "cher/\xc4"
                                 "pfel.txt"),
            1u);
  EXPECT_EQ(failure_of([&] { t->upload(local("x.txt", "x"), "preis-€.txt"); }),
            "FTP-Befehl STOR lässt sich nicht in der Zeichenkodierung latin-1 darstellen");
}

TEST_F(ScriptedFtp, UnusableSettingsAreRefusedBeforeConnecting) {
  ScriptedFtpServer server;
  struct Case {
    const char* field;
    const char* value;
    const char* message;
  };
  const Case cases[] = {
      {"security", "sftp", "Unbekannter Sicherheitsmodus: sftp"},
      {"security", "FTP", "Unbekannter Sicherheitsmodus: FTP"},
      {"encoding", "klingon-8", "Unbekannte Zeichenkodierung: klingon-8"},
      {"encoding", "utf-16", "Zeichenkodierung eignet sich nicht für FTP: utf-16"},
  };
  for (const auto& c : cases) {
    Profile p = profile(server);
    (std::string(c.field) == "security" ? p.security : p.encoding) = c.value;
    auto t = transport(p);
    EXPECT_EQ(failure_of([&] { t->open(); }), c.message);
  }
  // None of them got as far as a login.
  EXPECT_THAT(server.commands(), IsEmpty());
}

TEST(FtpClientTls, PlainTextAfterAuthGoAheadIsRefused) {
  // Bytes that follow the 234 reply unprotected would otherwise be read as if
  // they had come through TLS.
  test::ScriptedFtpServer::Script script;
  script.replies["AUTH"] = "234 Go ahead\r\n230 injected\r\n";
  test::ScriptedFtpServer server(script);
  FtpClient client(FtpClientOptions{"127.0.0.1", server.port(), FtpSecurity::explicit_tls,
                                    std::chrono::seconds(5), "utf-8", true, nullptr});
  client.connect();
  try {
    client.login("user", "secret");
    ADD_FAILURE() << "login must fail";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Der FTP-Server hat vor dem TLS-Handshake weitere Daten gesendet");
  }
  EXPECT_THAT(server.commands(), ElementsAre("AUTH TLS"));
}

// --- Servers that refuse renames --------------------------------------------

// What the transport tells of files written in place.
struct InPlaceWrites {
  std::vector<std::string> remotes;
  std::vector<std::string> refusals;
};

void listen_for_in_place(Transport& transport, InPlaceWrites& heard) {
  transport.set_in_place_sink([&heard](const std::string& remote, const std::string& refusal) {
    heard.remotes.push_back(remote);
    heard.refusals.push_back(refusal);
  });
}

// A server that never renames onto an existing file: the old file goes and
// the checked copy takes its name right after, so the name is briefly
// missing but never half-written. Whether the server renames at all is
// learnt once, by moving the copy to the other form of its name, before
// the first deletion; nothing is ever written in place.
TEST_F(ScriptedFtp, AServerThatRefusesRenamingOntoAFileGetsTheOldOneDeletedFirst) {
  ScriptedFtpServer::Script script;
  script.refuse_rename_onto_existing = "553 file exists\r\n";
  ScriptedFtpServer server(script);
  server.put_file("/a.txt", "old a");
  server.put_file("/c.txt", "old c");
  InPlaceWrites heard;
  {
    TransportScope t(transport(profile(server)));
    listen_for_in_place(*t, heard);
    t->upload(local("a.txt", "new a"), "a.txt");
    t->upload(local("b.txt", "new b"), "b.txt");
    t->upload(local("c.txt", "new c"), "c.txt");
  }
  EXPECT_EQ(server.files(), (std::map<std::string, std::string>{
                                {"/a.txt", "new a"}, {"/b.txt", "new b"}, {"/c.txt", "new c"}}));
  EXPECT_THAT(heard.remotes, IsEmpty());
  EXPECT_EQ(
      commands_of(server, {"STOR", "RNFR", "RNTO", "DELE"}),
      (std::vector<std::string>{
          "STOR .a.txt.tavrin-", "RNFR .a.txt.tavrin-", "RNTO a.txt", "RNFR .a.txt.tavrin-",
          "RNTO a.txt.tavrin-", "DELE a.txt", "RNFR a.txt.tavrin-", "RNTO a.txt",
          "STOR .b.txt.tavrin-", "RNFR .b.txt.tavrin-", "RNTO b.txt", "STOR .c.txt.tavrin-",
          "RNFR .c.txt.tavrin-", "RNTO c.txt", "DELE c.txt", "RNFR .c.txt.tavrin-", "RNTO c.txt"}));
}

// The old file is gone and the rename onto the free name fails too: the
// file is missing rather than torn, the upload fails and says so, and the
// copy is removed for the retry to start anew.
TEST_F(ScriptedFtp, ARenameRefusedAfterTheOldFileWentFailsTheUploadAndSaysTheFileIsMissing) {
  ScriptedFtpServer::Script script;
  script.refuse_rename_onto_existing = "553 file exists\r\n";
  int renames_onto_a = 0;
  script.hook = [&](ScriptedFtpServer::Session& session, const std::string& line) {
    if (line == "RNTO a.txt" && ++renames_onto_a == 3) {
      session.send("550 a.txt: Quota exceeded\r\n");
      return true;
    }
    return false;
  };
  ScriptedFtpServer server(script);
  server.put_file("/b.txt", "b");
  server.put_file("/a.txt", "old");
  TransportScope t(transport(profile(server)));
  t->upload(local("b.txt", "new b"), "b.txt");  // renames work on this connection
  renames_onto_a = 1;
  EXPECT_EQ(failure_of([&] { t->upload(local("a.txt", "new"), "a.txt"); }),
            "Der Server ersetzt keine bestehende Datei durch Umbenennen (553 file exists); die "
            "alte Datei /a.txt wurde gelöscht, aber die neue ließ sich danach nicht an ihren Platz "
            "umbenennen (550 a.txt: Quota exceeded). Die Datei fehlt auf dem Server, bis die "
            "Übertragung wiederholt wird.");
  const auto files = server.files();
  EXPECT_FALSE(files.contains("/a.txt"));
  EXPECT_FALSE(has_temporary(files));
}

struct RenameRefusal {
  const char* name;
  const char* verb;   // whose replies the server refuses
  const char* reply;  // as sent, without the line end
  bool replacing;     // whether the first upload replaces a file
};

class ScriptedFtpWithoutRenames : public ScriptedFtp,
                                  public ::testing::WithParamInterface<RenameRefusal> {};

// A server that renames nothing at all (RNFR refused, or RNTO even onto a
// free name or the copy's other name): the files are written in place,
// each reported with the refusal, nothing is deleted on the way, and the
// connection makes no more copies once it knows. A profile that forbids
// that keeps the server's files as they were and fails them.
TEST_P(ScriptedFtpWithoutRenames, FilesAreWrittenInPlaceAndToldOrRefusedByTheProfile) {
  const RenameRefusal& c = GetParam();
  for (const bool allowed : {true, false}) {
    ScriptedFtpServer::Script script;
    script.replies[c.verb] = std::string(c.reply) + "\r\n";
    ScriptedFtpServer server(script);
    if (c.replacing) {
      server.put_file("/a.txt", "old");
    }
    Profile p = profile(server);
    p.allow_in_place = allowed;
    InPlaceWrites heard;
    TransportScope t(transport(p));
    listen_for_in_place(*t, heard);
    if (allowed) {
      t->upload(local("a.txt", "new a"), "a.txt");
      t->upload(local("b.txt", "new b"), "b.txt");
      EXPECT_EQ(server.files(),
                (std::map<std::string, std::string>{{"/a.txt", "new a"}, {"/b.txt", "new b"}}))
          << c.name;
      EXPECT_EQ(heard.remotes, (std::vector<std::string>{"/a.txt", "/b.txt"})) << c.name;
      EXPECT_EQ(heard.refusals, (std::vector<std::string>{c.reply, c.reply})) << c.name;
      EXPECT_EQ(commands_of(server, {"STOR"}),
                (std::vector<std::string>{"STOR .a.txt.tavrin-", "STOR a.txt", "STOR b.txt"}))
          << c.name;
    } else {
      EXPECT_EQ(failure_of([&] { t->upload(local("a.txt", "new a"), "a.txt"); }),
                std::string("Der Server verweigert das Umbenennen (") + c.reply +
                    "); /a.txt wurde nicht hochgeladen, weil das Profil das direkte Schreiben "
                    "unter dem Namen verbietet (allow_in_place: false). Die Datei auf dem Server "
                    "bleibt unverändert.")
          << c.name;
      const auto files = server.files();
      EXPECT_FALSE(has_temporary(files)) << c.name;
      EXPECT_EQ(files.contains("/a.txt") ? files.at("/a.txt") : "", c.replacing ? "old" : "")
          << c.name;
      EXPECT_THAT(heard.remotes, IsEmpty()) << c.name;
    }
    EXPECT_THAT(server.commands(), Not(Contains("DELE a.txt"))) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ScriptedFtpWithoutRenames,
    ::testing::Values(RenameRefusal{"from", "RNFR", "550 RNFR: Permission denied", true},
                      RenameRefusal{"to_existing", "RNTO", "553 Renaming not allowed", true},
                      RenameRefusal{"to_free", "RNTO", "553 Renaming not allowed", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin
