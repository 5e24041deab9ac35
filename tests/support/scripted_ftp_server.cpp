/*
 * An FTP server in threads of the test process that keeps its files in memory and deviates from
 * normal behaviour where its script says so. accept_loop() gives each control connection a thread
 * running serve(), which splits the input into lines, records them, offers them to the script's
 * hook and passes the rest to handle(). There a canned reply wins over the built-in behaviour, and
 * transfers go through data_transfer() on the listener that EPSV or PASV opened. Sessions share
 * files_, directories_ and commands_ under mutex_, which is released before a transfer starts. The
 * loops that wait for input poll in short steps to notice stopping_.
 */
#include "support/scripted_ftp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <thread>

#include "support/process.h"

namespace tavrin::test {
namespace {

// Waits up to `ms` for `fd` to become readable.
bool readable(int fd, int ms) {
  // poll() also reports a hang-up or an error here, so true can mean that the next recv() returns
  // 0 or fails.
  pollfd pfd{fd, POLLIN, 0};
  return ::poll(&pfd, 1, ms) > 0;
}

// send() may take just part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer into a
// false result where SIGPIPE would end the test process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// One byte per `interval` until all is sent, the peer is gone or the server stops.
void send_trickling(int fd, std::string_view data, std::chrono::milliseconds interval,
                    const std::atomic<bool>& stopping) {
  // The flag is checked before each byte, so stopping is delayed by about one interval at most.
  for (const char byte : data) {
    if (stopping || !send_all(fd, std::string_view(&byte, 1))) {
      return;
    }
    std::this_thread::sleep_for(interval);
  }
}

// The lambda takes unsigned char because std::toupper is undefined for negative values, which a
// plain char above 127 may be.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Expects an absolute path: "/a/b" gives "/a" and "/a" gives "/". The root is its own parent, so
// code that lists children has to leave "/" out.
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

}  // namespace

bool ScriptedFtpServer::Session::send(std::string_view raw) {
  return send_all(fd_, raw);
}

// Shuts the connection down without closing the descriptor, which stays in session_fds_ for the
// destructor to close.
void ScriptedFtpServer::Session::drop() {
  ::shutdown(fd_, SHUT_RDWR);
}

bool ScriptedFtpServer::Session::stopping() const {
  return server_->stopping_.load();
}

ScriptedFtpServer::ScriptedFtpServer() : ScriptedFtpServer(Script{}) {}

// The thread starts last, once the script is in place and listen_loopback() has filled in port_.
ScriptedFtpServer::ScriptedFtpServer(Script script) : script_(std::move(script)) {
  listen_fd_ = listen_loopback(port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: raise the flag, end the acceptor, wake the sessions, join them, and close the
// descriptors last, when no thread can still be using them.
ScriptedFtpServer::~ScriptedFtpServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // After this join no session can be added, so the lists below are complete.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (int fd : session_fds_) {
      ::shutdown(fd, SHUT_RDWR);
    }
    // The threads are taken out under the lock but joined without it, because a session that needs
    // mutex_ to finish its command would otherwise never end.
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    t.join();
  }
  for (int fd : session_fds_) {
    ::close(fd);
  }
  ::close(listen_fd_);
}

void ScriptedFtpServer::accept_loop() {
  while (!stopping_) {
    // The short timeout lets the loop look at stopping_ about twenty times a second.
    if (!readable(listen_fd_, 50)) {
      continue;
    }
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    std::lock_guard lock(mutex_);
    // The descriptor and its thread are recorded under one lock. The descriptor stays open after
    // the session ends, so its number cannot be reused and the destructor's shutdown() cannot hit
    // a stranger.
    session_fds_.push_back(fd);
    threads_.emplace_back([this, fd] {
      // The session lives on this thread's stack, so its state needs no lock. A listener no
      // transfer has consumed is closed after serve() returns.
      Session session;
      session.fd_ = fd;
      session.server_ = this;
      serve(session);
      if (session.data_listener_ >= 0) {
        ::close(session.data_listener_);
      }
      ::shutdown(fd, SHUT_RDWR);
    });
  }
}

void ScriptedFtpServer::serve(Session& session) {
  if (!session.send(script_.greeting)) {
    return;
  }
  std::string buffer;
  char chunk[4096];
  while (!stopping_) {
    // One recv() may bring several commands or half of one. Complete lines are served from the
    // buffer first, and more is read when no line feed is left in it.
    const auto lf = buffer.find('\n');
    if (lf == std::string::npos) {
      if (!readable(session.fd_, 50)) {
        continue;
      }
      const ssize_t got = ::recv(session.fd_, chunk, sizeof chunk, 0);
      if (got <= 0) {
        return;
      }
      buffer.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    std::string line = buffer.substr(0, lf);
    buffer.erase(0, lf + 1);
    // A line ended by a bare line feed is accepted as well.
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    {
      std::lock_guard lock(mutex_);
      // Passwords are masked, so "PASS secret" is kept as "PASS ***"; other lines are kept as they
      // were sent. The lock ends before the hook runs, so a hook may call commands() or files().
      commands_.push_back(upper(line.substr(0, 5)) == "PASS " ? "PASS ***" : line);
    }
    // A hook that returns true has dealt with the line itself. That holds for QUIT too, which then
    // does not end the session.
    if (script_.hook && script_.hook(session, line)) {
      continue;
    }
    handle(session, line);
    if (upper(line) == "QUIT") {
      return;
    }
  }
}

// Makes an absolute path without ".", ".." or doubled slashes. In "/a/b" the argument "../c" is
// joined to "/a/b/../c", ".." removes "b", and the result is "/a/c". A ".." at the root is
// ignored, and an empty argument gives the current folder.
std::string ScriptedFtpServer::resolve(const Session& session, const std::string& argument) const {
  const std::string joined =
      !argument.empty() && argument[0] == '/' ? argument : session.cwd_ + "/" + argument;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // When no slash is left, `end` is the size and `start` moves one past it, which ends the loop.
  while (start <= joined.size()) {
    const std::size_t end = std::min(joined.find('/', start), joined.size());
    const std::string part = joined.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& part : parts) {
    out += "/" + part;
  }
  return out.empty() ? "/" : out;
}

// Sends the 150 reply, accepts one connection and hands it to `work`. False means that `work` did
// not run and a 425 has already been sent; the final reply after success is left to the caller. It
// can block for five seconds and longer in `work`, so callers release mutex_ first.
bool ScriptedFtpServer::data_transfer(Session& session, const std::function<void(int)>& work) {
  if (session.data_listener_ < 0) {
    session.send("425 Use EPSV or PASV first\r\n");
    return false;
  }
  session.send("150 Opening data connection\r\n");
  const int listener = session.data_listener_;
  const int data =
      readable(listener, 5000) ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  // Normally a listener serves one transfer. With keep_data_port it stays open, and the next EPSV
  // or PASV announces the same port again.
  if (!script_.keep_data_port) {
    session.data_listener_ = -1;
    ::close(listener);
  }
  if (data < 0) {
    session.send("425 No data connection\r\n");
    return false;
  }
  work(data);
  ::close(data);
  return true;
}

void ScriptedFtpServer::handle(Session& session, const std::string& line) {
  const auto space = line.find(' ');
  const std::string verb = upper(line.substr(0, space));
  const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
  // A canned reply replaces the whole command. No transfer will follow, so the listener opened for
  // one is closed, and a client connecting to that port is refused instead of left waiting.
  if (const auto it = script_.replies.find(verb); it != script_.replies.end()) {
    if (session.data_listener_ >= 0 &&
        (verb == "STOR" || verb == "RETR" || verb == "MLSD" || verb == "LIST")) {
      ::close(session.data_listener_);
      session.data_listener_ = -1;
    }
    session.send(it->second);
    return;
  }
  std::string path = resolve(session, arg);
  // Held for the built-in commands below; branches that transfer data or call stat_reply() release
  // it first.
  std::unique_lock lock(mutex_);
  // Applies to the path of whatever command comes, so a renamed file is also found under its new
  // name. It runs with mutex_ held and must not call the server's own locking methods.
  if (script_.store_as) {
    path = script_.store_as(path, files_);
  }
  if (verb == "USER") {
    session.send("331 Password required\r\n");
  } else if (verb == "PASS") {
    session.send("230 Logged in\r\n");
  } else if (verb == "PWD") {
    session.send("257 \"" + session.cwd_ + "\" is the current directory\r\n");
  } else if (verb == "CWD") {
    if (script_.cwd_closes_data_port && session.data_listener_ >= 0) {
      ::close(session.data_listener_);
      session.data_listener_ = -1;
    }
    if (directories_.count(path) != 0) {
      session.cwd_ = path;
      session.send("250 OK\r\n");
    } else {
      session.send("550 " + arg + ": No such file or directory\r\n");
    }
  } else if (verb == "MKD") {
    // Like a real server, this creates one level at a time: the parent must exist, and the name
    // must not be taken by a folder or a file.
    if (directories_.count(path) != 0 || files_.count(path) != 0 ||
        directories_.count(parent_of(path)) == 0) {
      session.send("550 " + arg + ": Cannot create directory\r\n");
    } else {
      directories_.insert(path);
      session.send("257 \"" + path + "\" created\r\n");
    }
  } else if (verb == "TYPE") {
    session.send("200 Type set\r\n");
  } else if (verb == "EPSV" || verb == "PASV") {
    int port = 0;
    // The kept listener's port is stored nowhere, so the socket itself is asked for it.
    if (script_.keep_data_port && session.data_listener_ >= 0) {
      sockaddr_in address{};
      socklen_t length = sizeof address;
      ::getsockname(session.data_listener_, reinterpret_cast<sockaddr*>(&address), &length);
      port = ntohs(address.sin_port);
    } else {
      if (session.data_listener_ >= 0) {
        ::close(session.data_listener_);
      }
      session.data_listener_ = listen_loopback(port);
    }
    if (script_.trickle) {
      // Inherited by the data connection: the client can run only a little
      // ahead of what we take in.
      const int tiny = 1;
      ::setsockopt(session.data_listener_, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
    }
    // PASV sends the port as two bytes: 50000 becomes "195,80", since 195 * 256 + 80 = 50000.
    // pasv_host must already be written with commas, as it is inserted unchanged.
    session.send(verb == "EPSV"
                     ? "229 Entering Extended Passive Mode (|||" + std::to_string(port) + "|)\r\n"
                     : "227 Entering Passive Mode (" + script_.pasv_host + "," +
                           std::to_string(port / 256) + "," + std::to_string(port % 256) + ")\r\n");
  } else if (verb == "STOR" && script_.refuse_dot_names && base_of(path).starts_with(".")) {
    if (session.data_listener_ >= 0 && !script_.keep_data_port) {
      ::close(session.data_listener_);
      session.data_listener_ = -1;
    }
    session.send(*script_.refuse_dot_names);
  } else if (verb == "RNTO" && script_.refuse_dot_names && base_of(path).starts_with(".")) {
    session.send(*script_.refuse_dot_names);
  } else if (verb == "STOR") {
    if (directories_.count(parent_of(path)) == 0) {
      session.send("553 " + arg + ": No such directory\r\n");
      return;
    }
    // An upload can last as long as the client likes, and other sessions and the test's own calls
    // need the lock meanwhile.
    lock.unlock();
    std::string content;
    bool dropped = false;
    const bool moved = data_transfer(session, [&](int data) {
      char chunk[65536];
      for (;;) {
        if (script_.trickle) {
          std::this_thread::sleep_for(*script_.trickle);
          // Waits in short steps, so that the recv() below does not block while the server is
          // being stopped.
          while (!stopping_ && !readable(data, 50)) {
          }
          if (stopping_) {
            break;
          }
        }
        const ssize_t got = ::recv(data, chunk, script_.trickle ? 1 : sizeof chunk, 0);
        if (got <= 0) {
          break;
        }
        content.append(chunk, static_cast<std::size_t>(got));
        // The limit is checked after each read, so without trickling more bytes than it names may
        // have arrived. Both connections are cut, and nothing is stored.
        if (script_.drop_stor_after && content.size() >= *script_.drop_stor_after) {
          ::shutdown(data, SHUT_RDWR);
          session.drop();
          dropped = true;
          return;
        }
      }
    });
    // Either the control connection is gone or data_transfer() has already answered with 425, so
    // no further reply is due.
    if (dropped || !moved) {
      return;
    }
    lock.lock();
    // The file appears under its name once the data connection has ended, so an upload in progress
    // does not show in files().
    files_[path] = std::move(content);
    lock.unlock();
    session.send("226 Transfer complete\r\n");
  } else if (verb == "RETR") {
    const auto it = files_.find(path);
    if (it == files_.end()) {
      session.send("550 " + arg + ": No such file or directory\r\n");
      return;
    }
    // A copy, because another session may replace or delete the file once the lock is released.
    const std::string content = it->second;
    lock.unlock();
    data_transfer(session, [&](int data) {
      if (script_.trickle) {
        send_trickling(data, content, *script_.trickle, stopping_);
      } else {
        send_all(data, content);
      }
    });
    session.send("226 Transfer complete\r\n");
  } else if (verb == "SIZE") {
    const auto it = files_.find(path);
    if (it == files_.end()) {
      session.send("550 " + arg + ": No such file or directory\r\n");
    } else {
      // size_lie replaces the true size for files that exist; a missing file still gets the 550.
      session.send(
          "213 " +
          std::to_string(script_.size_lie.value_or(static_cast<std::int64_t>(it->second.size()))) +
          "\r\n");
    }
  } else if (verb == "RNFR") {
    if (files_.count(path) == 0) {
      session.send("550 " + arg + ": No such file or directory\r\n");
    } else {
      // Remembered in the session for the RNTO that should follow.
      session.rename_from_ = path;
      session.send("350 Ready for RNTO\r\n");
    }
  } else if (verb == "RNTO" && script_.refuse_rename_onto_existing && files_.count(path) != 0) {
    // The pending rename is forgotten, so the client has to send RNFR again before another RNTO.
    session.rename_from_.clear();
    session.send(*script_.refuse_rename_onto_existing);
  } else if (verb == "RNTO") {
    // Taking the node out moves the file without copying its content. If RNFR did not come first,
    // or the file has gone since, no node is found and the reply is 503.
    auto node = files_.extract(session.rename_from_);
    if (node.empty()) {
      session.send("503 Bad sequence of commands\r\n");
    } else {
      node.key() = path;
      // insert() keeps an existing entry, so the target has to be erased first. Renaming a file to
      // its own name works, because its node is already out of the map.
      files_.erase(path);
      files_.insert(std::move(node));
      session.send("250 Rename successful\r\n");
    }
  } else if (verb == "DELE") {
    if (files_.erase(path) == 0) {
      session.send("550 " + arg + ": No such file or directory\r\n");
    } else {
      session.send("250 DELE command successful\r\n");
    }
  } else if (verb == "MLSD") {
    // The folder named, or the current one.
    std::string listing = "type=cdir; .\r\ntype=pdir; ..\r\n";
    for (const auto& dir : directories_) {
      // The root is left out because parent_of("/") is "/" and it would be listed inside itself.
      if (dir != "/" && parent_of(dir) == path) {
        listing += "type=dir; " + base_of(dir) + "\r\n";
      }
    }
    for (const auto& [file, content] : files_) {
      if (parent_of(file) == path) {
        listing +=
            "type=file;size=" + std::to_string(content.size()) + "; " + base_of(file) + "\r\n";
      }
    }
    // The script's text replaces the generated listing completely.
    if (script_.listing) {
      listing = *script_.listing;
    }
    lock.unlock();
    data_transfer(session, [&](int data) {
      if (script_.trickle) {
        send_trickling(data, listing, *script_.trickle, stopping_);
      } else {
        send_all(data, listing);
      }
    });
    session.send("226 Transfer complete\r\n");
  } else if (verb == "STAT" && script_.stat) {
    // stat_reply() locks mutex_ itself, so it must not be held here.
    lock.unlock();
    session.send(stat_reply(path));
  } else if (verb == "LIST") {
    std::string listing = "total 8\r\n";
    // Dot names are hidden unless the script allows them for "-a" and the argument is exactly
    // that. Hiding drops "." and ".." as well.
    const bool hide = script_.hide_dot_names && !(script_.dot_names_with_a && arg == "-a");
    for (const auto& line : unix_lines(session.cwd_)) {
      if (!hide || line.substr(line.rfind(' ') + 1).front() != '.') {
        listing += line + "\r\n";
      }
    }
    if (script_.unix_listing) {
      listing = *script_.unix_listing;
    }
    lock.unlock();
    data_transfer(session, [&](int data) { send_all(data, listing); });
    session.send("226 Transfer complete\r\n");
  } else if (verb == "QUIT") {
    session.send("221 Goodbye\r\n");
  } else {
    session.send("502 Command not implemented\r\n");
  }
}

// Sends the listing over the control connection as one multi-line reply. The blank before each
// entry keeps it from being taken for the closing "212 " line.
std::string ScriptedFtpServer::stat_reply(const std::string& path) const {
  std::lock_guard lock(mutex_);
  if (directories_.count(path) == 0) {
    return "450 " + path + ": No such file or directory\r\n";
  }
  std::string reply = "212-Status of " + path + ":\r\n";
  for (const auto& line : unix_lines(path)) {
    reply += " " + line + "\r\n";
  }
  return reply + "212 End of status\r\n";
}

// Reads files_ and directories_ without locking, so the caller must hold mutex_.
std::vector<std::string> ScriptedFtpServer::unix_lines(const std::string& folder) const {
  // "ls -l" lines as vsftpd sends them for "LIST -a".
  const auto line = [](char kind, std::size_t size, const std::string& name) {
    std::string mode = kind == 'd' ? "drwxr-xr-x" : "-rw-r--r--";
    std::string size_text = std::to_string(size);
    // Pads the size to twelve columns: 4096 gets eight blanks. The min() keeps the subtraction
    // from wrapping around for longer numbers.
    return mode + "    1 1000     1000 " +
           std::string(12 - std::min<std::size_t>(size_text.size(), 12), ' ') + size_text +
           " Dec 15 16:59 " + name;
  };
  std::vector<std::string> lines = {line('d', 4096, "."), line('d', 4096, "..")};
  for (const auto& dir : directories_) {
    if (dir != "/" && parent_of(dir) == folder) {
      lines.push_back(line('d', 4096, base_of(dir)));
    }
  }
  for (const auto& [file, content] : files_) {
    if (parent_of(file) == folder) {
      lines.push_back(line('-', content.size(), base_of(file)));
    }
  }
  return lines;
}

// This and the two getters below return copies made under the lock, so a test can look at them
// while sessions go on.
std::vector<std::string> ScriptedFtpServer::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::map<std::string, std::string> ScriptedFtpServer::files() const {
  std::lock_guard lock(mutex_);
  return files_;
}

std::set<std::string> ScriptedFtpServer::directories() const {
  std::lock_guard lock(mutex_);
  return directories_;
}

// The path is the key as it stands and does not pass through resolve(), so it has to be absolute
// and without "..", or no command will find it. The parent folder is not checked or added.
void ScriptedFtpServer::put_file(const std::string& path, const std::string& content) {
  std::lock_guard lock(mutex_);
  files_[path] = content;
}

void ScriptedFtpServer::remove_file(const std::string& path) {
  std::lock_guard lock(mutex_);
  files_.erase(path);
}

// Adds this one folder; its parents have to be added separately to show up in listings.
void ScriptedFtpServer::put_directory(const std::string& path) {
  std::lock_guard lock(mutex_);
  directories_.insert(path);
}

}  // namespace tavrin::test
