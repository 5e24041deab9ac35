#pragma once
// A small FTP server on 127.0.0.1 whose answers a test scripts: for the
// faults no real server produces on demand (a lying SIZE, a 4xx to a rename,
// a dropped connection in the middle of STOR, replies that never end,
// garbage instead of a greeting). Plain FTP with passive data connections,
// an in-memory file tree and a transcript of every command received.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::test {

class ScriptedFtpServer {
 public:
  // One client connection, handed to hooks.
  class Session {
   public:
    // Sends raw bytes on the control connection; false once the client is gone.
    bool send(std::string_view raw);
    // Drops the control connection.
    void drop();
    [[nodiscard]] bool stopping() const;

   private:
    friend class ScriptedFtpServer;
    int fd_ = -1;
    int data_listener_ = -1;
    std::string cwd_ = "/";
    std::string rename_from_;
    const ScriptedFtpServer* server_ = nullptr;
  };

  // Called for every command line before the normal handling; returns true
  // when it handled the command itself.
  using Hook = std::function<bool(Session& session, const std::string& line)>;

  struct Script {
    std::string greeting = "220 Tavrin scripted server\r\n";
    // Raw replies (with line ends) that replace the handling of a verb,
    // e.g. {"RNFR", "450 Busy\r\n"}. For transfer verbs no data moves.
    std::map<std::string, std::string> replies;
    // SIZE answers this number instead of the truth.
    std::optional<std::int64_t> size_lie;
    // The host a 227 reply announces.
    std::string pasv_host = "127,0,0,1";
    // A STOR that has received this many bytes drops both connections.
    std::optional<std::size_t> drop_stor_after;
    // Sent for MLSD instead of the generated listing.
    std::optional<std::string> listing;
    // Sent for LIST instead of the generated "ls -l" listing.
    std::optional<std::string> unix_listing;
    // STAT of a folder answers its "ls -l" listing on the control
    // connection as ProFTPD does ("212-Status of path:", lines indented by
    // a blank, "212 End of status"); otherwise STAT is unknown (502).
    bool stat = false;
    // LIST leaves out every name beginning with a dot, "." and ".." too, as
    // servers that hide them whatever the options do; with
    // `dot_names_with_a`, "LIST -a" still shows them.
    bool hide_dot_names = false;
    bool dot_names_with_a = false;
    // The reply to STOR of a name that begins with a dot, as servers that
    // keep such names for themselves send it (e.g. "553 Prohibited file
    // name\r\n"); also refuses renaming onto such a name.
    std::optional<std::string> refuse_dot_names;
    // The reply to RNTO onto a name that exists already, as servers that
    // never replace a file by renaming send it (e.g. "553 file exists\r\n").
    std::optional<std::string> refuse_rename_onto_existing;
    // Data connections move one byte per this interval: STOR takes them in
    // that slowly (through a small receive buffer), RETR and MLSD send them.
    std::optional<std::chrono::milliseconds> trickle;
    // One passive port per session, open from the first EPSV/PASV to the
    // end: connections a refused transfer did not take wait there for the
    // next one, as with servers that keep a single data port.
    bool keep_data_port = false;
    // CWD closes a passive port asked for before it, as a server that takes
    // a folder change for the end of a data request would.
    bool cwd_closes_data_port = false;
    // The path under which the server keeps what a command names, given
    // the files it has: a server that ignores letter case or trims blanks
    // from names. Unset: the path as named.
    std::function<std::string(const std::string& path,
                              const std::map<std::string, std::string>& files)>
        store_as;
    Hook hook;
  };

  ScriptedFtpServer();
  explicit ScriptedFtpServer(Script script);
  ~ScriptedFtpServer();
  ScriptedFtpServer(const ScriptedFtpServer&) = delete;
  ScriptedFtpServer& operator=(const ScriptedFtpServer&) = delete;

  [[nodiscard]] int port() const { return port_; }

  // Every command line received, in order, without line end; PASS arguments
  // are replaced by "***".
  [[nodiscard]] std::vector<std::string> commands() const;
  // Files by absolute path, and directories.
  [[nodiscard]] std::map<std::string, std::string> files() const;
  [[nodiscard]] std::set<std::string> directories() const;
  void put_file(const std::string& path, const std::string& content);
  // As somebody else removing a file meanwhile would.
  void remove_file(const std::string& path);
  // The reply of a server with Script::stat to "STAT path" (absolute).
  [[nodiscard]] std::string stat_reply(const std::string& path) const;
  void put_directory(const std::string& path);

 private:
  void accept_loop();
  void serve(Session& session);
  void handle(Session& session, const std::string& line);
  // Whether a data connection came and `work` ran; the failure is answered.
  bool data_transfer(Session& session, const std::function<void(int data_fd)>& work);
  std::string resolve(const Session& session, const std::string& argument) const;
  // The "ls -l" lines of `folder`, "." and ".." first; mutex_ held.
  std::vector<std::string> unix_lines(const std::string& folder) const;

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;  // guards everything below
  std::vector<std::string> commands_;
  std::map<std::string, std::string> files_;
  std::set<std::string> directories_{"/"};
  std::vector<int> session_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace tavrin::test
