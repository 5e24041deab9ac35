// `set-credentials` as a user meets it: the built binary, answers piped in or
// typed on a terminal (a pseudo-terminal here), Ctrl+C, and the password
// stored in the Secret Service of with-keyring.sh and nowhere else.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/state/credentials.h"
#include "core/state/storage.h"
#include "keyring/keyring_support.h"
#include "platform/credential_texts.h"
#include "support/process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_text;
using test::run_process;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kSaved = platform::CREDENTIAL_STORE_TEXTS.saved;
// A password nobody would write by accident, so finding it anywhere is a leak.
const std::string kMarker = "Pw-MARKER-7f3a9c-äß€";

Profile site(const std::string& id, const std::string& username) {
  Profile p;
  p.id = id;
  p.name = "Seite " + id;
  p.local_root = "/srv/" + id;
  p.host = "ftp.example.invalid";
  p.username = username;
  p.credential_id = "profile-manual-" + id;
  return p;
}

// Files below `root` whose bytes contain `needle`.
std::vector<std::string> files_containing(const fs::path& root, const std::string& needle) {
  std::vector<std::string> hits;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && read_text(entry.path()).find(needle) != std::string::npos) {
      hits.push_back(entry.path().string());
    }
  }
  return hits;
}

// Every spelling of the marker a leak could take: as is, without its
// non-ASCII tail, and in UTF-16LE as Windows would store it.
std::vector<std::string> marker_forms() {
  std::string utf16;
  for (const char c : std::string("Pw-MARKER-7f3a9c")) {
    utf16 += c;
    utf16 += '\0';
  }
  return {kMarker, "Pw-MARKER-7f3a9c", utf16};
}

class SetCredentialsCli : public test::KeyringTest {
 protected:
  TempDir tmp;
  fs::path home = tmp / "home";
  AppPaths paths = AppPaths::from_root(home, home);

  void SetUp() override {
    KeyringTest::SetUp();
    paths.ensure();
    ProfileStore(paths).save({site("a", "alt"), site("b", "")});
  }

  test::ProcessResult tavrin(std::vector<std::string> args, const std::string& input,
                             std::map<std::string, std::optional<std::string>> env = {}) {
    args.insert(args.begin(), {test::tavrin_exe(), "--home", home.string(), "--verbose"});
    test::ProcessOptions options;
    options.env = std::move(env);
    options.input = input;
    options.cwd = tmp.path();
    options.timeout = 30s;
    return run_process(args, options);
  }

  void expect_no_leak(const test::ProcessResult& r) {
    for (const auto& form : marker_forms()) {
      EXPECT_EQ(r.out.find(form), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find(form), std::string::npos) << r.err;
      EXPECT_THAT(files_containing(home, form), ::testing::IsEmpty());
      EXPECT_THAT(files_containing(tmp.path(), form), ::testing::IsEmpty());
      // HOME and the XDG folders of this run, the keyring file included.
      EXPECT_THAT(files_containing(test::keyring_folder(), form), ::testing::IsEmpty());
    }
  }
};

TEST_F(SetCredentialsCli, PipedAnswersStoreTheCredentialAndNothingElse) {
  const auto r = tavrin({"set-credentials", "--profile", "b"}, "neu\n" + kMarker + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Benutzername []: Kennwort: " + kSaved + "\n");
  EXPECT_EQ(CredentialStore().get("profile-manual-b"), (Credential{"neu", kMarker}));
  EXPECT_EQ(ProfileStore(paths).load()[1].username, "neu");
  expect_no_leak(r);
}

// `echo PASSWORD | tavrin set-credentials --profile p` for a profile that
// has its user name: the one line is the password.
TEST_F(SetCredentialsCli, PipedPasswordAloneForAProfileWithAUsername) {
  const std::string before = read_text(paths.profiles_file());
  const auto r = tavrin({"set-credentials", "--profile", "a"}, kMarker + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Kennwort: " + kSaved + "\n");
  EXPECT_EQ(CredentialStore().get("profile-manual-a"), (Credential{"alt", kMarker}));
  EXPECT_EQ(read_text(paths.profiles_file()), before);
  expect_no_leak(r);
}

TEST_F(SetCredentialsCli, EachAnswerIsOneLineExactlyAsGiven) {
  const std::string password = std::string("A\x01B  ") + "\t\xc3\xa4\xf0\x9f\x98\x80";
  const auto r = tavrin({"set-credentials", "--profile", "b"},
                        " J\xc3\xbcrgen \r\n" + password + "\r\nnot read\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(CredentialStore().get("profile-manual-b"), (Credential{"J\xc3\xbcrgen", password}));
}

TEST_F(SetCredentialsCli, UsernameOptionAndUnchangedNameLeaveTheProfileFileAlone) {
  fs::remove(paths.profiles_file());
  ProfileStore(paths).save({site("a", "alt")});
  const auto mtime = fs::last_write_time(paths.profiles_file());
  const std::string before = read_text(paths.profiles_file());
  std::this_thread::sleep_for(20ms);
  const auto r = tavrin({"set-credentials", "--profile", "a", "--username", "alt"}, "pw\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Kennwort: " + kSaved + "\n");
  EXPECT_EQ(read_text(paths.profiles_file()), before);
  EXPECT_EQ(fs::last_write_time(paths.profiles_file()), mtime);
  EXPECT_EQ(CredentialStore().get("profile-manual-a"), (Credential{"alt", "pw"}));
}

TEST_F(SetCredentialsCli, RefusalsEndWithStatusTwoAndStoreNothing) {
  const std::string before = read_text(paths.profiles_file());
  auto r = tavrin({"set-credentials", "--profile", "a", "--username", "u"},
                  kMarker + std::string(1300, 'x') + "\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            std::string("Fehler: ") + platform::CREDENTIAL_STORE_TEXTS.password_too_long + "\n");
  expect_no_leak(r);

  r = tavrin({"set-credentials", "--profile", "a", "--username", "u"},
             kMarker + std::string("\0x\n", 3));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Fehler: Kennwort darf kein NUL-Zeichen enthalten\n");
  expect_no_leak(r);

  r = tavrin({"set-credentials", "--profile", "b"}, "\n" + kMarker + "\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Fehler: Benutzername fehlt\n");
  expect_no_leak(r);

  r = tavrin({"set-credentials", "--profile", "nix"}, "u\n" + kMarker + "\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Fehler: Upload-Profil nicht gefunden: nix\n");

  EXPECT_EQ(CredentialStore().get("profile-manual-a"), std::nullopt);
  EXPECT_EQ(CredentialStore().get("profile-manual-b"), std::nullopt);
  EXPECT_EQ(read_text(paths.profiles_file()), before);
  // The application log has the failures, without the password.
  EXPECT_THAT(read_text(paths.app_log()), HasSubstr("Befehl fehlgeschlagen"));
}

// Without any Secret Service the command fails at once with a message that
// names it, and the password goes nowhere.
TEST_F(SetCredentialsCli, MissingServiceFailsFastWithAClearMessage) {
  const std::string socket = (tmp / "no-bus").string();
  const std::vector<std::map<std::string, std::optional<std::string>>> environments = {
      {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket}},
      {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"DISPLAY", std::nullopt}},
  };
  for (const auto& env : environments) {
    const auto started = std::chrono::steady_clock::now();
    const auto r =
        tavrin({"set-credentials", "--profile", "a", "--username", "neu"}, kMarker + "\n", env);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, StartsWith("Fehler: Schlüsselbund nicht erreichbar: Kein "
                                  "Secret-Service-Dienst (org.freedesktop.secrets"));
    expect_no_leak(r);
  }
  EXPECT_EQ(ProfileStore(paths).load()[0].username, "alt");
}

// A session bus of its own, without the keyring of with-keyring.sh and
// without any service that D-Bus could start on demand.
class PrivateBus {
 public:
  explicit PrivateBus(const fs::path& folder) : socket_(folder / "bus") {
    const fs::path config = folder / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                             "Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << socket_.string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                             "</busconfig>\n";
    daemon_ = std::make_unique<test::Child>(
        std::vector<std::string>{"dbus-daemon", "--nofork", "--config-file=" + config.string()});
    for (int i = 0; i < 100 && !fs::exists(socket_); ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }

  [[nodiscard]] bool up() const { return fs::exists(socket_); }
  [[nodiscard]] std::string address() const { return "unix:path=" + socket_.string(); }

  // True once somebody owns `name` on this bus.
  [[nodiscard]] bool has_owner(const std::string& name) const {
    test::ProcessOptions options;
    options.env["DBUS_SESSION_BUS_ADDRESS"] = address();
    const auto r = run_process(
        {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
         "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
        options);
    return r.out.find("boolean true") != std::string::npos;
  }

 private:
  fs::path socket_;
  std::unique_ptr<test::Child> daemon_;  // killed and reaped when this goes
};

TEST_F(SetCredentialsCli, BusWithoutSecretServiceFailsFast) {
  const PrivateBus bus(tmp.path());
  ASSERT_TRUE(bus.up()) << "dbus-daemon did not start";

  const auto started = std::chrono::steady_clock::now();
  const auto r = tavrin({"set-credentials", "--profile", "a", "--username", "neu"}, kMarker + "\n",
                        {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, StartsWith("Fehler: Schlüsselbund nicht erreichbar: Kein "
                                "Secret-Service-Dienst (org.freedesktop.secrets"));
  expect_no_leak(r);
}

// A keyring that owns the service's name but has stopped answering: the
// command gives up after a few seconds instead of hanging.
TEST_F(SetCredentialsCli, SecretServiceThatDoesNotAnswerFailsWithinSeconds) {
  const PrivateBus bus(tmp.path());
  ASSERT_TRUE(bus.up()) << "dbus-daemon did not start";
  const fs::path runtime = tmp / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  test::ProcessOptions options;
  options.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                 {"XDG_RUNTIME_DIR", runtime.string()},
                 {"HOME", (tmp / "keyring-home").string()},
                 {"XDG_DATA_HOME", (tmp / "keyring-data").string()}};
  test::Child keyring({"gnome-keyring-daemon", "--foreground", "--components=secrets"}, options);
  for (int i = 0; i < 100 && !bus.has_owner("org.freedesktop.secrets"); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(bus.has_owner("org.freedesktop.secrets"));
  keyring.signal(SIGSTOP);

  const auto started = std::chrono::steady_clock::now();
  const auto r = tavrin({"set-credentials", "--profile", "a", "--username", "neu"}, kMarker + "\n",
                        {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  const auto took = std::chrono::steady_clock::now() - started;
  keyring.signal(SIGCONT);
  EXPECT_LT(took, 8s);
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, StartsWith("Fehler: Schlüsselbund nicht erreichbar: Kein "
                                "Secret-Service-Dienst (org.freedesktop.secrets"));
  expect_no_leak(r);
}

// The binary on a pseudo-terminal, as a user at a console runs it.
class Terminal {
 public:
  explicit Terminal(const std::vector<std::string>& args) {
    // Everything the child needs is prepared before the fork: the test
    // process has threads, so the child may only exec.
    std::vector<std::string> argv_text = args;
    std::vector<char*> argv;
    for (auto& a : argv_text) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    termios settings{};
    cfmakeraw(&settings);
    settings.c_iflag = ICRNL | IXON;
    settings.c_oflag = OPOST | ONLCR;
    settings.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
    settings.c_cc[VINTR] = 3;  // Ctrl+C
    pid_ = forkpty(&master_, nullptr, &settings, nullptr);
    if (pid_ == 0) {
      execve(argv[0], argv.data(), environ);
      _exit(127);
    }
    if (pid_ < 0) {
      throw std::runtime_error("forkpty failed");
    }
    // A descriptor of the terminal's own side keeps it alive after the
    // child ends, so its settings can be read afterwards.
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
  }

  ~Terminal() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(master_);
    if (slave_ >= 0) {
      close(slave_);
    }
  }

  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Reads until the transcript ends with `text`; false on time-out.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!transcript_.ends_with(text)) {
      if (std::chrono::steady_clock::now() >= deadline || !pump(50)) {
        return false;
      }
    }
    return true;
  }

  void type(const std::string& text) const {
    ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  [[nodiscard]] bool echo_on() const {
    termios now{};
    tcgetattr(slave_, &now);
    return (now.c_lflag & ECHO) != 0;
  }

  void interrupt() const { kill(pid_, SIGINT); }

  // Reads the rest and returns the exit status; a child that does not end
  // within 10 s is killed and fails the test.
  int wait() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool running = true;
    while (running && std::chrono::steady_clock::now() < deadline) {
      running = pump(50);
    }
    if (running) {
      ADD_FAILURE() << "the program did not end; transcript: " << transcript_;
      kill(pid_, SIGKILL);
    }
    int raw = 0;
    if (waitpid(pid_, &raw, 0) == pid_) {
      reaped_ = true;
    }
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }

  [[nodiscard]] const std::string& transcript() const { return transcript_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  int slave_ = -1;
  bool reaped_ = false;
  std::string transcript_;

  // Reads what the child wrote; false once it has ended and nothing more
  // is waiting (the terminal stays open through slave_, so there is no end
  // of file to wait for).
  bool pump(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) > 0) {
      char buf[4096];
      const ssize_t got = read(master_, buf, sizeof buf);
      if (got <= 0) {
        return false;
      }
      transcript_.append(buf, static_cast<std::size_t>(got));
      return true;
    }
    siginfo_t info{};
    const bool ended =
        waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_;
    return !ended;
  }
};

class SetCredentialsTerminal : public SetCredentialsCli {
 protected:
  std::vector<std::string> command(std::vector<std::string> args) {
    args.insert(args.begin(), {test::tavrin_exe(), "--home", home.string(), "set-credentials"});
    return args;
  }
};

TEST_F(SetCredentialsTerminal, PasswordIsNotEchoedAndTheTerminalIsRestored) {
  Terminal term(command({"--profile", "a"}));
  ASSERT_TRUE(term.wait_for("Benutzername [alt]: ")) << term.transcript();
  term.type("Sichtbar\n");
  ASSERT_TRUE(term.wait_for("Kennwort: ")) << term.transcript();
  EXPECT_FALSE(term.echo_on());
  term.type(kMarker + "\n");
  const int status = term.wait();
  EXPECT_EQ(status, 0) << term.transcript();
  EXPECT_EQ(term.transcript(), "Benutzername [alt]: Sichtbar\r\nKennwort: \r\n" + kSaved + "\r\n");
  EXPECT_TRUE(term.echo_on());
  EXPECT_EQ(CredentialStore().get("profile-manual-a"), (Credential{"Sichtbar", kMarker}));
  expect_no_leak({status, term.transcript(), ""});
}

TEST_F(SetCredentialsTerminal, CtrlCAtThePasswordPromptAborts) {
  // Several times, since Ctrl+C right after the prompt must never get lost
  // between the program's check and its wait for input.
  for (int round = 0; round < 10; ++round) {
    Terminal term(command({"--profile", "a", "--username", "neu"}));
    ASSERT_TRUE(term.wait_for("Kennwort: ")) << term.transcript();
    if (round % 2 == 0) {
      term.type("halb getippt");
    }
    term.type("\x03");  // the terminal turns Ctrl+C into SIGINT
    EXPECT_EQ(term.wait(), 130);
    EXPECT_EQ(term.transcript(), "Kennwort: Abgebrochen.\r\n");
    EXPECT_TRUE(term.echo_on());
  }
  EXPECT_EQ(CredentialStore().get("profile-manual-a"), std::nullopt);
  EXPECT_EQ(ProfileStore(paths).load()[0].username, "alt");
}

TEST_F(SetCredentialsTerminal, InterruptAtTheUsernamePromptAborts) {
  Terminal term(command({"--profile", "a"}));
  ASSERT_TRUE(term.wait_for("Benutzername [alt]: ")) << term.transcript();
  const auto started = std::chrono::steady_clock::now();
  term.interrupt();
  EXPECT_EQ(term.wait(), 130);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(term.transcript(), "Benutzername [alt]: Abgebrochen.\r\n");
  EXPECT_EQ(CredentialStore().get("profile-manual-a"), std::nullopt);
}

}  // namespace
}  // namespace tavrin
