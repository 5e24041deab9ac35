// A scripted SFTP server for the faults a real one does not show on demand:
// sshd runs it as the "sftp" subsystem, it runs OpenSSH's sftp-server and
// passes every packet through, changing only what its options ask for.
//
//   scripted_sftp_proxy [OPTION...] SFTP_SERVER START_DIR
//
//   --no-extensions      VERSION lists no extensions (no posix-rename@openssh.com)
//   --inject-name=NAME   the first directory listing also names a file NAME
//                        ("%0A" in NAME stands for a line feed)
//   --short-reads        every READ answer carries at most half the bytes asked for
//   --log=FILE           appends one line per request: its type and first argument
//   --stall-on-open      OPEN requests get no answer, ever
//   --lie-size=TEXT      STAT answers for paths containing TEXT report one byte more
//   --trickle=REQUEST    from the first answer to a REQUEST (READ, READDIR or
//                        WRITE) on, answers reach the client one byte per second

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Packet types as they stand in the byte at offset 4, after a four-byte big-endian length that
// does not count itself. Requests and most answers have a four-byte request id at offset 5; INIT
// and VERSION have the protocol version there instead.
constexpr std::uint8_t FXP_VERSION = 2;
constexpr std::uint8_t FXP_READ = 5;
constexpr std::uint8_t FXP_READDIR = 12;
constexpr std::uint8_t FXP_DATA = 103;
constexpr std::uint8_t FXP_NAME = 104;
constexpr std::uint8_t FXP_ATTRS = 105;
constexpr std::uint8_t FXP_STAT = 17;

bool no_extensions = false;
bool short_reads = false;
bool stall_on_open = false;
std::string inject_name;
bool injected = false;
// An answer names its request only by id, so note_request() remembers the ids here for
// rewrite_answer() to look up. Without them the NAME answer to a READDIR would look the same as
// the one to a REALPATH.
std::set<std::uint32_t> readdir_ids;
std::set<std::uint32_t> read_ids;
std::string lie_size_for;
std::set<std::uint32_t> lie_ids;
FILE* request_log = nullptr;
// No type byte equals -1, so without --trickle the comparison in note_request() never matches.
int trickle_type = -1;
std::set<std::uint32_t> trickle_ids;
// Once set it stays set, and from then on every answer is slowed, not just those to the chosen
// request.
bool trickling = false;
constexpr auto TRICKLE_INTERVAL = std::chrono::seconds(1);

const char* request_name(std::uint8_t type) {
  switch (type) {
    case 1:
      return "INIT";
    case 3:
      return "OPEN";
    case 4:
      return "CLOSE";
    case 5:
      return "READ";
    case 6:
      return "WRITE";
    case 7:
      return "LSTAT";
    case 8:
      return "FSTAT";
    case 11:
      return "OPENDIR";
    case 12:
      return "READDIR";
    case 13:
      return "REMOVE";
    case 14:
      return "MKDIR";
    case 16:
      return "REALPATH";
    case 17:
      return "STAT";
    case 18:
      return "RENAME";
    case 200:
      return "EXTENDED";
    default:
      return "OTHER";
  }
}

// Reads four bytes, highest first; the caller makes sure that they exist. The casts through
// unsigned char matter where char is signed: a byte of 0x80 would otherwise spread ones over the
// higher bits.
std::uint32_t get_u32(const std::string& data, std::size_t pos) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(data[pos])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(data[pos + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(data[pos + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(data[pos + 3]));
}

void put_u32(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value >> 24);
  out += static_cast<char>(value >> 16);
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value);
}

void set_u32(std::string& data, std::size_t pos, std::uint32_t value) {
  std::string bytes;
  put_u32(bytes, value);
  data.replace(pos, 4, bytes);
}

// Takes whole packets (length included) off the front of `buffer`.
std::vector<std::string> take_packets(std::string& buffer) {
  std::vector<std::string> packets;
  std::size_t pos = 0;
  // `pos` never passes the end of the buffer, so the unsigned subtraction cannot wrap. With 12
  // bytes buffered and a length field of 5, one packet of 9 bytes is taken and the other 3 stay
  // for the next read.
  while (buffer.size() - pos >= 4) {
    const std::uint32_t length = get_u32(buffer, pos);
    if (buffer.size() - pos - 4 < length) {
      break;
    }
    packets.push_back(buffer.substr(pos, 4 + length));
    pos += 4 + length;
  }
  buffer.erase(0, pos);
  return packets;
}

// Client to server: only noted, never changed.
void note_request(const std::string& packet) {
  // An INIT without extensions is exactly 9 bytes long and passes; its version number is then read
  // as the id, which does no harm because INIT enters none of the id sets.
  if (packet.size() < 9) {
    return;
  }
  const auto type = static_cast<std::uint8_t>(packet[4]);
  const std::uint32_t id = get_u32(packet, 5);
  if (request_log != nullptr) {
    // Paths for path requests; handles are binary and stay out.
    std::string argument;
    // The first string has its length at offset 9 and its text from 13. A RENAME therefore logs
    // only the old path, and an EXTENDED request logs the name of the extension.
    if (type != 4 && type != 5 && type != 6 && type != 8 && type != 12 && packet.size() >= 13) {
      const std::uint32_t size = get_u32(packet, 9);
      argument = packet.substr(13, size);
    }
    std::fprintf(request_log, "%s %s\n", request_name(type), argument.c_str());
    // Flushed per request so that a test can read the log while the proxy is still running.
    std::fflush(request_log);
  }
  // Only STAT is matched, so LSTAT and FSTAT still get the true size. The text may occur anywhere
  // from the start of the path on.
  if (type == FXP_STAT && !lie_size_for.empty() && packet.size() >= 13 &&
      packet.find(lie_size_for, 13) != std::string::npos) {
    lie_ids.insert(id);
  }
  if (type == FXP_READDIR) {
    readdir_ids.insert(id);
  } else if (type == FXP_READ) {
    read_ids.insert(id);
  }
  if (type == trickle_type) {
    trickle_ids.insert(id);
  }
}

// Changes at most one thing per packet and returns it whole. A branch that alters the size of a
// packet must also rewrite the length at offset 0, or the client would lose the packet boundaries.
std::string rewrite_answer(std::string packet) {
  if (packet.size() < 5) {
    return packet;
  }
  const auto type = static_cast<std::uint8_t>(packet[4]);
  if (type == FXP_VERSION && no_extensions) {
    std::string out;
    // Length 5 is the type byte plus the four-byte version; everything the server listed after
    // that is left out.
    put_u32(out, 5);
    out += static_cast<char>(FXP_VERSION);
    put_u32(out, 3);
    return out;
  }
  if (packet.size() < 9) {
    return packet;
  }
  const std::uint32_t id = get_u32(packet, 5);
  if (trickle_ids.erase(id) != 0) {
    trickling = true;
  }
  // The entry count is at offset 9 and the entries run to the end of the packet, so one more can
  // simply be appended: name, long name, attributes. A listing of 3 entries then announces 4.
  // `injected` limits this to a single packet per run.
  if (type == FXP_NAME && readdir_ids.erase(id) != 0 && !inject_name.empty() && !injected) {
    injected = true;
    set_u32(packet, 9, get_u32(packet, 9) + 1);
    put_u32(packet, static_cast<std::uint32_t>(inject_name.size()));
    packet += inject_name;
    const std::string long_name = "-rw-r--r-- 1 0 0 1 Jan 1 00:00 injected";
    put_u32(packet, static_cast<std::uint32_t>(long_name.size()));
    packet += long_name;
    put_u32(packet, 0x04);      // permissions only
    put_u32(packet, 0100644U);  // a regular file
    set_u32(packet, 0, static_cast<std::uint32_t>(packet.size() - 4));
    return packet;
  }
  if (type == FXP_DATA && read_ids.erase(id) != 0 && short_reads && packet.size() >= 13) {
    const std::uint32_t size = get_u32(packet, 9);
    // Halves what the server returned, rounding down: 32768 becomes 16384 and 5 becomes 2. A
    // single byte is kept, since half of it would be an empty answer.
    const std::uint32_t keep = size > 1 ? size / 2 : size;
    packet.resize(13 + keep);
    set_u32(packet, 9, keep);
    set_u32(packet, 0, static_cast<std::uint32_t>(packet.size() - 4));
    return packet;
  }
  // Flag 0x01 says that a size is present; it fills offsets 13 to 20, hence the minimum of 21
  // bytes.
  if (type == FXP_ATTRS && lie_ids.erase(id) != 0 && packet.size() >= 21 &&
      (get_u32(packet, 9) & 0x01) != 0) {
    // Both halves are joined before adding one so that a carry reaches the upper half: 0xFFFFFFFF
    // becomes upper 1, lower 0. The packet keeps its length.
    const std::uint64_t size =
        (static_cast<std::uint64_t>(get_u32(packet, 13)) << 32 | get_u32(packet, 17)) + 1;
    set_u32(packet, 13, static_cast<std::uint32_t>(size >> 32));
    set_u32(packet, 17, static_cast<std::uint32_t>(size));
    return packet;
  }
  // Other answers, such as the STATUS that ends a directory, retire their id here as well, because
  // the client may use the same number again for a different request.
  readdir_ids.erase(id);
  read_ids.erase(id);
  return packet;
}

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only this exact spelling is replaced; "%0a" and other escapes stay as they are. The loop's
    // own increment skips the third character.
    if (text.compare(i, 3, "%0A") == 0) {
      out += '\n';
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One thread serves all four descriptors. A blocking write to a full pipe would stop it from
// reading the other direction, and both sides could then wait for each other.
void set_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

// Client bytes go through from_client, take_packets() and note_request() to to_child; server bytes
// go through from_child, take_packets() and rewrite_answer() to to_client. A single poll loop
// moves both directions.
int main(int argc, char** argv) {
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--no-extensions") {
      no_extensions = true;
    } else if (arg == "--stall-on-open") {
      stall_on_open = true;
    } else if (arg == "--short-reads") {
      short_reads = true;
    } else if (arg.rfind("--log=", 0) == 0) {
      request_log = std::fopen(arg.substr(6).c_str(), "a");
    } else if (arg.rfind("--trickle=", 0) == 0) {
      for (const int type : {5, 6, 12}) {
        if (arg.substr(10) == request_name(static_cast<std::uint8_t>(type))) {
          trickle_type = type;
        }
      }
      if (trickle_type < 0) {
        std::fprintf(stderr, "scripted_sftp_proxy: unknown request %s\n", arg.c_str());
        return 2;
      }
    } else if (arg.rfind("--lie-size=", 0) == 0) {
      lie_size_for = arg.substr(11);
    } else if (arg.rfind("--inject-name=", 0) == 0) {
      inject_name = unescape(arg.substr(14));
    } else {
      // A misspelled option lands here too and then fails the count of two below.
      rest.push_back(arg);
    }
  }
  if (rest.size() != 2) {
    std::fprintf(stderr, "usage: scripted_sftp_proxy [OPTION...] SFTP_SERVER START_DIR\n");
    return 2;
  }
  int to_server[2];
  int from_server[2];
  if (::pipe(to_server) != 0 || ::pipe(from_server) != 0) {
    return 1;
  }
  const pid_t child = ::fork();
  // The child closes its copies of all pipe ends after dup2. If it kept the write end of its own
  // input, it would never see end of file there.
  if (child == 0) {
    ::dup2(to_server[0], 0);
    ::dup2(from_server[1], 1);
    ::close(to_server[0]);
    ::close(to_server[1]);
    ::close(from_server[0]);
    ::close(from_server[1]);
    std::string dash_d = "-d";
    char* args[] = {rest[0].data(), dash_d.data(), rest[1].data(), nullptr};
    ::execv(args[0], args);
    ::_exit(127);
  }
  ::close(to_server[0]);
  ::close(from_server[1]);
  const int client_in = 0;
  const int client_out = 1;
  int server_in = to_server[1];
  const int server_out = from_server[0];
  for (const int fd : {client_in, client_out, server_in, server_out}) {
    set_nonblocking(fd);
  }
  std::string from_client, to_child, from_child, to_client;
  bool client_open = true;
  bool child_open = true;
  std::vector<char> chunk(256 * 1024);
  using Clock = std::chrono::steady_clock;
  auto next_trickle = Clock::now();
  while (child_open || !to_client.empty()) {
    if (trickling && !client_open) {
      // Nobody waits for the rest any more; the server ends with its input.
      if (server_in >= 0) {
        ::close(server_in);
      }
      break;
    }
    // While trickling, the client hears a byte only when its time has come.
    int wait_ms = -1;
    // A pending answer byte asks for POLLOUT only when due; otherwise poll waits for the time
    // left. A rest below one millisecond is cut to 0 and counts as due, which avoids a timeout of
    // zero.
    bool client_due = !to_client.empty();
    if (trickling && client_due) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(next_trickle - Clock::now());
      if (left.count() > 0) {
        client_due = false;
        wait_ms = static_cast<int>(left.count());
      }
    }
    pollfd fds[4] = {{client_in, static_cast<short>(client_open ? POLLIN : 0), 0},
                     {server_out, static_cast<short>(child_open ? POLLIN : 0), 0},
                     {server_in, static_cast<short>(to_child.empty() ? 0 : POLLOUT), 0},
                     {client_out, static_cast<short>(client_due ? POLLOUT : 0), 0}};
    if (::poll(fds, 4, wait_ms) < 0 && errno != EINTR) {
      break;
    }
    // A closed pipe may report POLLHUP without POLLIN, and only the read that returns 0 then shows
    // that the other side is gone.
    if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
      const ssize_t n = ::read(client_in, chunk.data(), chunk.size());
      if (n > 0) {
        from_client.append(chunk.data(), static_cast<std::size_t>(n));
        for (auto& packet : take_packets(from_client)) {
          note_request(packet);
          // Type 3 is OPEN. It has been noted and logged by now but is not forwarded, so the
          // server never answers it while other requests go on working.
          if (stall_on_open && packet.size() > 4 && packet[4] == 3) {
            continue;
          }
          to_child += packet;
        }
      } else if (n == 0) {
        client_open = false;
      }
    }
    if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      const ssize_t n = ::read(server_out, chunk.data(), chunk.size());
      if (n > 0) {
        from_child.append(chunk.data(), static_cast<std::size_t>(n));
        for (auto& packet : take_packets(from_child)) {
          to_client += rewrite_answer(std::move(packet));
        }
      } else if (n == 0) {
        child_open = false;
      }
    }
    if ((fds[2].revents & POLLOUT) != 0) {
      const ssize_t n = ::write(server_in, to_child.data(), to_child.size());
      if (n > 0) {
        to_child.erase(0, static_cast<std::size_t>(n));
      }
    }
    if ((fds[3].revents & (POLLOUT | POLLERR)) != 0) {
      const ssize_t n = ::write(client_out, to_client.data(), trickling ? 1 : to_client.size());
      next_trickle = Clock::now() + TRICKLE_INTERVAL;
      if (n > 0) {
        to_client.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN) {
        break;
      }
    }
    // The server's input is closed only once all queued requests are written. The server then
    // finishes and closes its output, which ends the loop; -1 prevents a second close and makes
    // poll skip the entry.
    if (!client_open && to_child.empty() && server_in >= 0) {
      ::close(server_in);
      server_in = -1;
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return 0;
}
