#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/base/errors.h"
#include "platform/file_copy.h"

namespace tavrin::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 1024 * 1024;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  // Closes now, so that a failing close (late write errors) is reported.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace

void copy_file_synced(const fs::path& source, const fs::path& target,
                      const std::function<void()>& between_blocks) {
  const auto read_error = [&](int err) {
    return os_error(err, "Cannot read release source " + source.string());
  };
  const auto write_error = [&](int err) {
    return os_error(err, "Cannot write release blob " + target.string());
  };
  // Non-blocking open: should a pipe have taken the file's place since the
  // caller looked, opening it must not hang the approval.
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (in.get() < 0) {
    throw read_error(errno);
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) {
    throw read_error(errno);
  }
  if (!S_ISREG(st.st_mode)) {
    throw read_error(EINVAL);
  }
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) {
    throw write_error(errno);
  }
  const auto buffer = std::make_unique<char[]>(kBlock);
  for (;;) {
    if (between_blocks) {
      between_blocks();
    }
    const ssize_t n = ::read(in.get(), buffer.get(), kBlock);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      throw read_error(errno);
    }
    if (n == 0) {
      break;
    }
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(out.get(), buffer.get() + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) {
          continue;
        }
        throw write_error(errno);
      }
      done += static_cast<std::size_t>(w);
    }
  }
  if (::fchmod(out.get(), (st.st_mode & 0777) | S_IRUSR) != 0) {
    throw write_error(errno);
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.get(), times) != 0) {
    throw write_error(errno);
  }
  if (::fsync(out.get()) != 0) {
    throw write_error(errno);
  }
  if (out.close() != 0) {
    throw write_error(errno);
  }
}

}  // namespace tavrin::platform
