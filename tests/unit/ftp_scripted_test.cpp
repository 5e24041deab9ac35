// FTPTransport and FtpClient against the scripted server: the faults and
// odd replies a real server does not produce on demand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/cancel.h"
#include "core/digest.h"
#include "core/errors.h"
#include "core/ftp_client.h"
#include "core/ftp_transport.h"
#include "support/scripted_ftp_server.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScriptedFtpServer;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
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
    EXPECT_THAT(server.commands(), Contains(std::string("CWD ") + c.home));
    const std::string expected =
        std::string(c.home) == "/" ? "/htdocs/a.txt" : "/home/web/htdocs/a.txt";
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

TEST_F(ScriptedFtp, RemoteDigestIsAbsentOnlyForMissingFileReplies) {
  struct Case {
    const char* reply;
    bool absent;
  };
  const Case cases[] = {
      {"550 No such file or directory\r\n", true},
      {"550 Datei NOT FOUND\r\n", true},
      {"550 The file does not exist\r\n", true},
      // Full case folding: the ligature "ﬁ" folds to "fi".
      {"550 \xef\xac\x81le unavailable\r\n", true},
      {"550 Permission denied\r\n", false},
      {"450 No such file or directory right now\r\n", false},
  };
  for (const auto& c : cases) {
    ScriptedFtpServer::Script script;
    script.replies["RETR"] = c.reply;
    ScriptedFtpServer server(script);
    TransportScope t(transport(profile(server)));
    if (c.absent) {
      EXPECT_EQ(t->remote_sha256("a.txt"), std::nullopt) << c.reply;
    } else {
      EXPECT_THAT(failure_of([&] { (void)t->remote_sha256("a.txt"); }),
                  StartsWith(std::string(c.reply).substr(0, 10)));
    }
  }

  // A directory missing on the way reads the same way.
  ScriptedFtpServer::Script script;
  script.hook = [](ScriptedFtpServer::Session& s, const std::string& line) {
    return line == "CWD gone" && s.send("550 Directory not found\r\n");
  };
  ScriptedFtpServer server(script);
  server.put_file("/here.txt", "content");
  TransportScope t(transport(profile(server)));
  EXPECT_EQ(t->remote_sha256("gone/a.txt"), std::nullopt);
  EXPECT_EQ(t->remote_sha256("here.txt"), sha256_hex("content"));
  EXPECT_THAT(server.commands(), Not(Contains(StartsWith("MKD"))));
}

TEST_F(ScriptedFtp, TransientRefusalDuringWalkIsPassedOnWithoutCreating) {
  ScriptedFtpServer::Script script;
  script.hook = [](ScriptedFtpServer::Session& s, const std::string& line) {
    return line == "CWD a" && s.send("421 Too busy\r\n");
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
  EXPECT_THAT(std::vector<std::string>(commands.begin(), commands.begin() + 3),
              ElementsAre("USER user", "PASS ***", "PWD"));
  EXPECT_EQ(commands.at(3), "CWD /");
  for (const auto& command : commands) {
    EXPECT_THAT(command,
                AllOf(Not(HasSubstr("line")), Not(HasSubstr("bad")), Not(HasSubstr(".."))));
  }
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

TEST_F(ScriptedFtp, ListingNeedsMlsdAndRefusesUnsafeNames) {
  {
    ScriptedFtpServer::Script script;
    script.replies["MLSD"] = "500 MLSD not understood\r\n";
    ScriptedFtpServer server(script);
    TransportScope t(transport(profile(server)));
    EXPECT_EQ(failure_of([&] { (void)t->list_files(); }),
              "Der FTP-Server bietet keine maschinenlesbare Verzeichnisauflistung (MLSD) an; "
              "Serverdateien können so nicht abgeglichen werden");
  }
  struct Case {
    std::string listing;
    std::string message;
  };
  const Case cases[] = {
      {"type=file; ..\r\n", "Unzulässiger Name in der FTP-Auflistung: .."},
      {"type=dir; .\r\n", "Unzulässiger Name in der FTP-Auflistung: ."},
      {"type=file; a/b\r\n", "Unzulässiger Name in der FTP-Auflistung: a/b"},
      {"type=file; tab\tok\r\ntype=file; cr\rname\r\n",
       "Unzulässiges Steuerzeichen in FTP-Dateiname"},
      // A line feed inside a name breaks the line in two.
      {"type=file; first\nsecond\r\n", "Ungültige Zeile in der FTP-Auflistung: second"},
  };
  for (const auto& c : cases) {
    ScriptedFtpServer::Script script;
    script.listing = c.listing;
    ScriptedFtpServer server(script);
    TransportScope t(transport(profile(server)));
    EXPECT_EQ(failure_of([&] { (void)t->list_files(); }), c.message);
  }
}

TEST_F(ScriptedFtp, ListingWalksTheTreeBelowTheRoot) {
  ScriptedFtpServer server;
  server.put_directory("/www");
  server.put_directory("/www/img");
  server.put_directory("/www/empty");
  server.put_file("/www/index.html", "i");
  server.put_file("/www/img/a b.png", "p");
  server.put_file("/outside.txt", "o");
  Profile p = profile(server);
  p.remote_root = "/www";
  TransportScope t(transport(p));
  EXPECT_EQ(t->list_files(), (std::set<std::string>{"index.html", "img/a b.png"}));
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

}  // namespace
}  // namespace tavrin
