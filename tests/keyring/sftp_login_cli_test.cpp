// SFTP logins beyond the password, as a user meets them: the built binary
// against a real sshd on loopback that accepts only keys, or only
// keyboard-interactive through PAM; keys made by ssh-keygen, an ssh-agent
// of the test's own, passphrases and passwords from the keyring of
// with-keyring.sh or from the environment with no D-Bus session at all.

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/state/credentials.h"
#include "core/state/storage.h"
#include "keyring/keyring_support.h"
#include "support/process.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ::testing;
using test::read_text, test::write_text, test::SshdOptions, test::SshdServer;

constexpr const char* PASSPHRASE = "Schlüssel-Wort 7";
// No D-Bus session to reach: the keyring does not answer.
constexpr const char* NO_DBUS = "unix:path=/nonexistent/tavrin-no-bus";

// How often the server saw a login request (any method but "none").
std::size_t auth_requests(const std::string& log) {
  std::size_t count = 0;
  for (std::size_t pos = 0; (pos = log.find("userauth-request for user", pos)) != std::string::npos;
       ++pos) {
    const std::size_t end = log.find('\n', pos);
    if (log.substr(pos, end - pos).find("method none") == std::string::npos) {
      ++count;
    }
  }
  return count;
}

// Runs `argv` on a terminal of its own, without an agent, and types
// `answer` each time `question` appears; `out` is all the terminal showed.
test::ProcessResult on_terminal(const std::vector<std::string>& argv, const std::string& question,
                                const std::string& answer) {
  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::unsetenv("SSH_AUTH_SOCK");
    std::vector<char*> args;
    for (const auto& arg : argv) {
      args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  test::ProcessResult result;
  std::size_t answered = 0;  // where the last question answered ended
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (pid > 0 && std::chrono::steady_clock::now() < until) {
    pollfd ready{terminal, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) {
      continue;
    }
    char block[4096];
    const ssize_t got = ::read(terminal, block, sizeof block);
    if (got <= 0) {
      break;  // the program has closed the terminal
    }
    result.out.append(block, static_cast<std::size_t>(got));
    if (const std::size_t asked = result.out.find(question, answered);
        asked != std::string::npos &&
        ::write(terminal, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size())) {
      answered = asked + question.size();
    }
  }
  ::close(terminal);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return result;
}

class SftpLoginCli : public test::KeyringTest {
 protected:
  test::TempDir tmp;
  fs::path home = tmp / "home";
  fs::path site = tmp / "site";
  AppPaths paths = AppPaths::from_root(home, home);
  std::unique_ptr<SshdServer> server;

  void SetUp() override {
    KeyringTest::SetUp();
    paths.ensure();
    fs::create_directories(site);
    write_text(site / "index.html", "<h1>Start</h1>");
  }

  // A new key pair in the test's folder; returns the private key's path.
  // `format` "PEM" for the older form, else OpenSSH's own.
  fs::path make_key(const std::string& name, const std::string& type,
                    const std::string& passphrase = "", const std::string& format = "RFC4716") {
    const fs::path key = tmp / name;
    test::run_checked({"ssh-keygen", "-q", "-t", type, "-m", format, "-N", passphrase, "-C", name,
                       "-f", key.string()});
    return key;
  }

  [[nodiscard]] std::string public_key(const fs::path& key) const {
    std::string line = read_text(key.string() + ".pub");
    while (!line.empty() && line.back() == '\n') {
      line.pop_back();
    }
    return line;
  }

  void start(SshdOptions options) {
    server = std::make_unique<SshdServer>(std::move(options));
    // Mirroring runs list the server first: a login that fails ends the
    // run at once, without the retries of single transfers.
    const Profile p = Profile::from_dict(Json{{"id", "shop"},
                                              {"name", "Shop"},
                                              {"local_root", site.string()},
                                              {"host", "127.0.0.1"},
                                              {"port", server->port()},
                                              {"security", "sftp"},
                                              {"remote_root", "/data/www"},
                                              {"username", SshdServer::user()},
                                              {"credential_id", "profile-shop"},
                                              {"timeout_seconds", 10},
                                              {"settle_seconds", 0},
                                              {"delete_remote", true},
                                              {"host_key_fingerprint", server->fingerprint()}});
    ProfileStore(paths).save({p});
  }

  void change_profile(const std::function<void(Profile&)>& change) {
    auto profiles = ProfileStore(paths).load();
    change(profiles[0]);
    ProfileStore(paths).save(profiles);
  }

  test::ProcessResult tavrin(std::vector<std::string> args, const std::string& input = {},
                             std::map<std::string, std::optional<std::string>> env = {}) {
    args.insert(args.begin(), {test::tavrin_exe(), "--home", home.string()});
    test::ProcessOptions options;
    options.input = input;
    options.cwd = tmp.path();
    options.timeout = 60s;
    options.env = std::move(env);
    // Never the developer's own agent.
    options.env.try_emplace("SSH_AUTH_SOCK", std::nullopt);
    return test::run_process(args, options);
  }

  // A baseline, then a change run that lists the server (logging in) and
  // uploads what is missing there.
  test::ProcessResult baseline_and_upload(
      const std::map<std::string, std::optional<std::string>>& env = {}) {
    const auto baseline = tavrin({"baseline", "--profile", "shop"});
    EXPECT_EQ(baseline.status, 0) << baseline.err;
    return tavrin({"upload", "--profile", "shop"}, {}, env);
  }

  void expect_uploaded(const test::ProcessResult& r) {
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["uploaded"], 1);
    EXPECT_EQ(read_text(server->data_dir() / "www/index.html"), "<h1>Start</h1>");
    fs::remove(server->data_dir() / "www/index.html");
  }
};

TEST_F(SftpLoginCli, KeyFilesLogInWhereOnlyPublickeyIsAcceptedWithPassphrasesFromStoreOrEnv) {
  const fs::path plain = make_key("deploy", "ed25519");
  const fs::path locked = make_key("locked", "ed25519", PASSPHRASE);
  const fs::path pem_rsa = make_key("pem-rsa", "rsa", "", "PEM");
  const fs::path pem_ecdsa = make_key("pem-ecdsa", "ecdsa", "", "PEM");
  SshdOptions options;
  options.authentication_methods = "publickey";
  options.authorized_key = public_key(plain) + "\n" + public_key(locked) + "\n" +
                           public_key(pem_rsa) + "\n" + public_key(pem_ecdsa);
  start(options);

  // An unencrypted key needs nothing stored at all, in either format.
  for (const fs::path& key : {plain, pem_rsa, pem_ecdsa}) {
    change_profile([&](Profile& p) { p.ssh_key_file = key.string(); });
    expect_uploaded(baseline_and_upload());
  }
  EXPECT_THAT(server->log(), Not(HasSubstr("pkalg ssh-rsa ")));

  // An encrypted key without its passphrase: both ways to give it.
  change_profile([&](Profile& p) { p.ssh_key_file = locked.string(); });
  auto r = baseline_and_upload();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Fehler: Schlüsseldatei " + locked.string() +
                       " ist mit einer Passphrase geschützt, für Profil shop ist keine "
                       "gespeichert: mit 'tavrin set-credentials --profile shop' speichern oder "
                       "TAVRIN_PASSPHRASE_PROFILE_SHOP setzen\n");

  // From the environment, with no keyring to reach.
  expect_uploaded(baseline_and_upload(
      {{"DBUS_SESSION_BUS_ADDRESS", NO_DBUS}, {"TAVRIN_PASSPHRASE_PROFILE_SHOP", PASSPHRASE}}));

  // Stored by set-credentials, which asks for it; an empty password
  // stores no password entry for a key profile.
  r = tavrin({"set-credentials", "--profile", "shop"}, "\n" + std::string(PASSPHRASE) + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Passphrase der Schlüsseldatei " + locked.string() + ": "));
  EXPECT_THAT(test::keyring_items(credential_target_name("profile-shop")), IsEmpty());
  ASSERT_EQ(test::keyring_items(passphrase_target_name("profile-shop")).size(), 1u);
  expect_uploaded(baseline_and_upload());

  // The passphrase never reached a file of Tavrin's.
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(read_text(entry.path()).find(PASSPHRASE), std::string::npos) << entry.path();
    }
  }
}

TEST_F(SftpLoginCli, TheAgentsRsaKeySignsWithSha2) {
  const fs::path rsa = make_key("agent-rsa", "rsa");
  const fs::path socket = tmp / "agent.sock";
  test::Child agent({"ssh-agent", "-D", "-a", socket.string()});
  for (int i = 0; i < 200 && !fs::exists(socket); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  test::ProcessOptions add;
  add.env = {{"SSH_AUTH_SOCK", socket.string()}};
  ASSERT_EQ(test::run_process({"ssh-add", "-q", rsa.string()}, add).status, 0);
  SshdOptions options;
  options.authentication_methods = "publickey";
  options.authorized_key = public_key(rsa);
  start(options);
  change_profile([](Profile& p) { p.ssh_agent = true; });

  expect_uploaded(baseline_and_upload({{"SSH_AUTH_SOCK", socket.string()}}));
  const std::string log = server->log();
  EXPECT_THAT(log, HasSubstr("Accepted publickey"));
  EXPECT_THAT(log, HasSubstr("pkalg rsa-sha2-"));
  EXPECT_THAT(log, Not(HasSubstr("pkalg ssh-rsa ")));

  // Without the agent's socket the message says so.
  const auto r = tavrin({"upload", "--profile", "shop"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "Fehler: SSH-Anmeldung fehlgeschlagen: versucht: SSH-Agent (SSH_AUTH_SOCK nicht "
            "gesetzt); der Server akzeptiert: publickey\n");
}

TEST_F(SftpLoginCli, AWrongKeyIsRefusedWithoutSendingThePasswordAndAChangedHostKeyStopsFirst) {
  const fs::path right = make_key("right", "ed25519");
  const fs::path wrong = make_key("wrong", "ecdsa");
  SshdOptions options;
  options.authentication_methods = "publickey";
  options.authorized_key = public_key(right);
  start(options);
  change_profile([&](Profile& p) { p.ssh_key_file = wrong.string(); });
  ASSERT_EQ(tavrin({"set-credentials", "--profile", "shop"}, SshdServer::password() + "\n").status,
            0);

  auto r = baseline_and_upload();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Fehler: SSH-Anmeldung fehlgeschlagen: versucht: Schlüsseldatei " +
                       wrong.string() + "; der Server akzeptiert: publickey\n");
  EXPECT_THAT(server->log(), Not(HasSubstr("method password")));
  const std::size_t before = auth_requests(server->log());
  EXPECT_EQ(before, 1u);

  // A changed host key: not one login request more, no key offered.
  change_profile([&](Profile& p) {
    p.ssh_key_file = right.string();
    p.ssh_agent = true;
    p.host_key_fingerprint = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  });
  r = tavrin({"upload", "--profile", "shop"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("SSH-Host-Key stimmt nicht mit dem gespeicherten Fingerprint"));
  EXPECT_EQ(auth_requests(server->log()), before);
  EXPECT_THAT(test::list_tree(server->data_dir()), IsEmpty());
}

TEST_F(SftpLoginCli, KeyboardInteractiveThroughPamIsAnsweredWithTheStoredPassword) {
  SshdOptions options;
  options.pam_auth = {"pam_unix.so"};
  start(options);
  ASSERT_EQ(tavrin({"set-credentials", "--profile", "shop"}, SshdServer::password() + "\n").status,
            0);
  expect_uploaded(baseline_and_upload());
  EXPECT_THAT(server->log(), HasSubstr("Accepted keyboard-interactive/pam"));
}

// PAM asks the password twice: the second question stands for a one-time
// code, which the stored password must not answer.
TEST_F(SftpLoginCli, AQuestionBeyondThePasswordIsAskedOnATerminalAndFailsWithoutOne) {
  SshdOptions options;
  options.pam_auth = {"pam_unix.so", "pam_stress.so"};
  start(options);
  ASSERT_EQ(tavrin({"set-credentials", "--profile", "shop"}, SshdServer::password() + "\n").status,
            0);
  auto r = baseline_and_upload();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "Fehler: SSH-Anmeldung fehlgeschlagen: Der Server fragt „STRESS Password: “; diese "
            "Abfrage "
            "lässt sich nur an einem Terminal beantworten, nicht in 'watch', in der "
            "Hintergrundüberwachung oder ohne Terminal\n");

  // On a terminal the person answers it, once for each connection: the
  // listing's and the upload's.
  const std::string question =
      "SSH-Anmeldung bei 127.0.0.1:" + std::to_string(server->port()) + ": STRESS Password: ";
  r = on_terminal({test::tavrin_exe(), "--home", home.string(), "upload", "--profile", "shop",
                   "--connections", "1"},
                  question, "Antwort\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("\"uploaded\": 1"));
  EXPECT_THAT(r.out, Not(HasSubstr("Antwort")));  // typed without echo
  EXPECT_EQ(read_text(server->data_dir() / "www/index.html"), "<h1>Start</h1>");
}

TEST_F(SftpLoginCli, WithoutAKeyringThePasswordComesFromTheEnvironment) {
  start({});
  const std::map<std::string, std::optional<std::string>> no_keyring = {
      {"DBUS_SESSION_BUS_ADDRESS", NO_DBUS}};

  // Neither way given: both named, the result printed, no state written.
  const auto baseline = tavrin({"baseline", "--profile", "shop"});
  ASSERT_EQ(baseline.status, 0) << baseline.err;
  write_text(site / "new.html", "neu");
  std::map<fs::path, std::string> state;
  for (const auto& entry : fs::recursive_directory_iterator(paths.state_dir)) {
    if (entry.is_regular_file()) {
      state[entry.path()] = read_text(entry.path());
    }
  }
  auto r = tavrin({"upload", "--profile", "shop"}, {}, no_keyring);
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("Fehler: Zugangsdaten fehlen für Profil shop: im Fenster mit "
                               "„Zugangsdaten“ oder mit 'tavrin set-credentials --profile shop' "
                               "speichern, oder TAVRIN_PASSWORD_PROFILE_SHOP setzen "
                               "(Schlüsselbund nicht erreichbar"));
  const auto result = nlohmann::json::parse(r.out);
  EXPECT_EQ(result["failed"], 1);
  EXPECT_EQ(result["uploaded"], 0);
  EXPECT_THAT(result["messages"][0].get<std::string>(),
              HasSubstr("TAVRIN_PASSWORD_PROFILE_SHOP setzen"));
  for (const auto& [file, content] : state) {
    EXPECT_EQ(read_text(file), content) << file;
  }

  auto with_password = no_keyring;
  with_password.emplace("TAVRIN_PASSWORD_PROFILE_SHOP", SshdServer::password());
  r = tavrin({"upload", "--profile", "shop"}, {}, with_password);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["uploaded"], 2);
  EXPECT_EQ(read_text(server->data_dir() / "www/new.html"), "neu");
  EXPECT_THAT(r.err + r.out + read_text(paths.app_log()), Not(HasSubstr(SshdServer::password())));
}

}  // namespace
}  // namespace tavrin
