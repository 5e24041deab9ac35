// The harness's own promise: a test talks only to the server it started,
// even when somebody else (another suite on the same machine) takes the
// port the harness picked before its server could bind it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/transport/sftp/sftp_host_key.h"
#include "support/other_ftp_servers.h"
#include "support/process.h"
#include "support/proftpd_server.h"
#include "support/sshd_server.h"

namespace tavrin {
namespace {

using test::ProftpdOptions;
using test::ProftpdServer;
using test::SshdOptions;
using test::SshdServer;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;

// A stranger's server on a port of 127.0.0.1: the kernel completes every
// connection to it, so a connect succeeds as it would with ours.
class ForeignListener {
 public:
  ForeignListener() : fd_(test::listen_loopback(port_)) {}
  ~ForeignListener() { ::close(fd_); }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  [[nodiscard]] int port() const { return port_; }

 private:
  int port_ = 0;
  int fd_ = -1;
};

// A line-by-line FTP conversation on a plain control connection.
class FtpControl {
 public:
  explicit FtpControl(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot connect");
    }
  }
  ~FtpControl() { ::close(fd_); }
  FtpControl(const FtpControl&) = delete;
  FtpControl& operator=(const FtpControl&) = delete;

  // The next reply line; "" when nothing comes within thirty seconds (a
  // login on a machine busy with other suites can take several).
  std::string line() {
    for (;;) {
      if (const auto lf = buffer_.find('\n'); lf != std::string::npos) {
        std::string out = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        return out;
      }
      pollfd pfd{fd_, POLLIN, 0};
      char chunk[512];
      const ssize_t got = ::poll(&pfd, 1, 30000) > 0 ? ::recv(fd_, chunk, sizeof chunk, 0) : 0;
      if (got <= 0) {
        return "";
      }
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  std::string command(const std::string& text) {
    const std::string raw = text + "\r\n";
    (void)::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
    return line();
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

// Logging in with the server's own test password proves whose server it is.
void expect_own_ftp_server(const test::FtpTestServer& server,
                           const std::string& greeting = "Tavrin test") {
  FtpControl control(server.port());
  std::string line = control.line();
  bool greeted = line.find(greeting) != std::string::npos;
  while (line.starts_with("220-")) {  // a greeting of several lines
    line = control.line();
    greeted = greeted || line.find(greeting) != std::string::npos;
  }
  EXPECT_THAT(line, StartsWith("220 "));
  EXPECT_TRUE(greeted) << greeting;
  EXPECT_THAT(control.command("USER " + server.user()), StartsWith("331 "));
  EXPECT_THAT(control.command("PASS " + server.password()), StartsWith("230 "));
}

TEST(TestServers, ProftpdMovesOnWhenItsPortIsTakenFirst) {
  ForeignListener stranger;
  ProftpdOptions options;
  options.first_port = stranger.port();
  const ProftpdServer server(options);
  EXPECT_NE(server.port(), stranger.port());
  expect_own_ftp_server(server);
}

TEST(TestServers, VsftpdAndPureFtpdMoveOnWhenTheirPortIsTakenFirst) {
  ForeignListener stranger;
  test::OtherFtpOptions options;
  options.first_port = stranger.port();
  const test::VsftpdServer vsftpd(options);
  EXPECT_NE(vsftpd.port(), stranger.port());
  expect_own_ftp_server(vsftpd);
  const test::PureFtpdServer pure_ftpd(options);
  EXPECT_NE(pure_ftpd.port(), stranger.port());
  expect_own_ftp_server(pure_ftpd, "Pure-FTPd");
}

TEST(TestServers, SshdMovesOnWhenItsPortIsTakenFirst) {
  ForeignListener stranger;
  SshdOptions options;
  options.first_port = stranger.port();
  const SshdServer server(options);
  EXPECT_NE(server.port(), stranger.port());
  EXPECT_EQ(probe_host_key("127.0.0.1", server.port(), 10).fingerprint, server.fingerprint());
}

TEST(TestServers, ServersStartedTogetherEachAnswerForThemselves) {
  // As two suites on one machine do: several servers of each kind at once.
  std::vector<std::future<std::unique_ptr<ProftpdServer>>> ftp;
  std::vector<std::future<std::unique_ptr<SshdServer>>> ssh;
  for (int i = 0; i < 3; ++i) {
    ftp.push_back(std::async(std::launch::async, [] { return std::make_unique<ProftpdServer>(); }));
    ssh.push_back(std::async(std::launch::async, [] { return std::make_unique<SshdServer>(); }));
  }
  std::set<int> ports;
  for (auto& started : ftp) {
    const auto server = started.get();
    EXPECT_TRUE(ports.insert(server->port()).second);
    expect_own_ftp_server(*server);
  }
  for (auto& started : ssh) {
    const auto server = started.get();
    EXPECT_TRUE(ports.insert(server->port()).second);
    EXPECT_EQ(probe_host_key("127.0.0.1", server->port(), 10).fingerprint, server->fingerprint());
  }
}

TEST(TestServers, ListensOnCountsOnlySocketsAServerOpenedItself) {
  // A child that listens on a port of its own while it still holds a
  // listener of ours, as a freshly forked server does until its exec.
  const ForeignListener inherited;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls between fork and _exit: other threads may hold locks.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 1) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::_exit(1);
    }
    const int port = ntohs(addr.sin_port);
    (void)::write(ready[1], &port, sizeof port);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  int own = 0;
  const bool told = ::read(ready[0], &own, sizeof own) == sizeof own;
  ::close(ready[0]);
  EXPECT_TRUE(told);
  EXPECT_TRUE(test::listens_on(child, own));
  EXPECT_FALSE(test::listens_on(child, inherited.port()));
  // This process's own sockets are never another's server.
  EXPECT_FALSE(test::listens_on(::getpid(), inherited.port()));
  EXPECT_FALSE(test::listens_on(child, test::free_port()));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(TestServers, StartingRetriesOnlyForATakenPort) {
  std::vector<int> tried;
  const int port = test::start_on_free_port(
      [&](int candidate) {
        tried.push_back(candidate);
        if (tried.size() < 3) {
          throw test::PortTaken("taken");
        }
      },
      1);
  ASSERT_EQ(tried.size(), 3U);
  EXPECT_EQ(tried.front(), 1);
  EXPECT_EQ(port, tried.back());

  // Any other failure is the server's own fault: no second attempt.
  tried.clear();
  EXPECT_THROW(test::start_on_free_port([&](int candidate) {
                 tried.push_back(candidate);
                 throw std::runtime_error("bad configuration");
               }),
               std::runtime_error);
  EXPECT_EQ(tried.size(), 1U);

  // Nor endless attempts when every port is taken.
  tried.clear();
  EXPECT_THROW(test::start_on_free_port([&](int candidate) {
                 tried.push_back(candidate);
                 throw test::PortTaken("taken");
               }),
               test::PortTaken);
  EXPECT_EQ(tried.size(), 20U);
}

TEST(TestServers, AServerFailingForAnotherReasonFailsAtOnceWithItsOutput) {
  // An address of no interface here: sshd cannot bind it on any port.
  SshdOptions options;
  options.listen_address = "192.0.2.1";
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_THAT([&] { const SshdServer server(options); },
              ThrowsMessage<std::runtime_error>(
                  AllOf(HasSubstr("sshd ended at start"), HasSubstr("192.0.2.1"))));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tavrin
