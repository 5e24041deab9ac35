#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/base/errors.h"
#include "platform/files.h"

namespace tavrin::platform {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw os_error(errno, "Datei kann nicht gelesen werden: " + path.string());
  }
  // Read straight into a string of the file's size: a state file of many
  // megabytes grown block by block costs more in copies and page faults
  // than reading it does. One byte more shows the end without another read.
  struct stat info {};
  std::size_t expected = 0;
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    expected = static_cast<std::size_t>(info.st_size);
  }
  std::string content(std::max<std::size_t>(expected + 1, 65536), '\0');
  std::size_t size = 0;
  for (;;) {
    if (size == content.size()) {
      content.resize(content.size() * 2);  // grew while being read
    }
    const ssize_t n = ::read(fd, content.data() + size, content.size() - size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int err = errno;
      ::close(fd);
      throw os_error(err, "Datei kann nicht gelesen werden: " + path.string());
    }
    if (n == 0) {
      break;
    }
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  content.resize(size);
  return content;
}

namespace {

FileIdentity identity_of(const struct stat& info) {
  return FileIdentity{
      static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
      static_cast<std::uint64_t>(info.st_size),
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
      static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec};
}

}  // namespace

FileIdentity file_identity(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    throw os_error(errno, "Lokale Datei nicht lesbar: " + path.string());
  }
  return identity_of(info);
}

std::optional<std::uint32_t> permission_bits(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    throw os_error(errno, "Lokale Datei nicht lesbar: " + path.string());
  }
  return static_cast<std::uint32_t>(info.st_mode) & 07777U;
}

ReadOnlyFile::ReadOnlyFile(const fs::path& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), path_(path) {
  if (fd_ < 0) {
    throw os_error(errno, "Lokale Datei nicht lesbar: " + path.string());
  }
}

ReadOnlyFile::~ReadOnlyFile() {
  ::close(fd_);
}

std::size_t ReadOnlyFile::read(char* buffer, std::size_t size) {
  std::size_t got = 0;
  // Filled as far as the file allows, so that only the end gives less.
  while (got < size) {
    const ssize_t n = ::read(fd_, buffer + got, size - got);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw os_error(errno, "Lokale Datei nicht lesbar: " + path_.string());
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return got;
}

FileIdentity ReadOnlyFile::identity() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) {
    throw os_error(errno, "Lokale Datei nicht lesbar: " + path_.string());
  }
  return identity_of(info);
}

FileContent::FileContent(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw os_error(errno, "Datei kann nicht gelesen werden: " + path.string());
  }
  struct stat info {};
  constexpr std::size_t SMALL = std::size_t{1} << 20;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::size_t>(info.st_size) < SMALL) {
    ::close(fd);
    small_ = read_file(path);
    return;
  }
  // One byte more than the file holds shows its end without another read.
  capacity_ = static_cast<std::size_t>(info.st_size) + 1;
  void* buffer =
      ::mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (buffer == MAP_FAILED) {
    ::close(fd);
    capacity_ = 0;
    small_ = read_file(path);
    return;
  }
  // Huge pages where the system grants them, and the pages made in one go
  // rather than one fault at a time as the reads reach them; both are only
  // advice, refused on older or differently set-up systems.
  (void)::madvise(buffer, capacity_, MADV_HUGEPAGE);
  (void)::madvise(buffer, capacity_, MADV_POPULATE_WRITE);
  mapped_ = static_cast<char*>(buffer);
  for (;;) {
    const ssize_t n = ::read(fd, mapped_ + size_, capacity_ - size_);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int err = errno;
      ::close(fd);
      ::munmap(mapped_, capacity_);
      mapped_ = nullptr;
      throw os_error(err, "Datei kann nicht gelesen werden: " + path.string());
    }
    if (n == 0) {
      break;
    }
    size_ += static_cast<std::size_t>(n);
    if (size_ == capacity_) {
      // Grew while being read: start over the ordinary way.
      ::close(fd);
      ::munmap(mapped_, capacity_);
      mapped_ = nullptr;
      size_ = capacity_ = 0;
      small_ = read_file(path);
      return;
    }
  }
  ::close(fd);
}

FileContent::~FileContent() {
  if (mapped_ != nullptr) {
    ::munmap(mapped_, capacity_);
  }
}

std::string_view FileContent::view() const noexcept {
  return mapped_ != nullptr ? std::string_view(mapped_, size_) : std::string_view(small_);
}

void write_new_file_synced(const fs::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw os_error(errno, "Datei kann nicht geschrieben werden: " + path.string());
  }
  const auto fail = [&](int err) {
    ::close(fd);
    throw os_error(err, "Datei kann nicht geschrieben werden: " + path.string());
  };
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    fail(errno);
  }
  if (::close(fd) != 0) {
    throw os_error(errno, "Datei kann nicht geschrieben werden: " + path.string());
  }
}

void append_file(const fs::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw os_error(errno, "Datei kann nicht geschrieben werden: " + path.string());
  }
  ssize_t n = 0;
  do {
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (n < 0) {
    throw os_error(err, "Datei kann nicht geschrieben werden: " + path.string());
  }
  if (static_cast<std::size_t>(n) != data.size()) {
    throw OsError("Datei unvollständig geschrieben: " + path.string(),
                  std::make_error_code(std::errc::no_space_on_device));
  }
}

void replace_file(const fs::path& from, const fs::path& to, std::error_code& ec) noexcept {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    ec.assign(errno, std::generic_category());
  } else {
    ec.clear();
  }
}

void sync_directory(const fs::path& dir) noexcept {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

LockableFile::LockableFile(const fs::path& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    throw os_error(errno, "Sperrdatei kann nicht geöffnet werden: " + path.string());
  }
}

LockableFile::~LockableFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool LockableFile::try_lock() {
  // flock belongs to the open file description, so it also excludes a second
  // descriptor of this very process; fcntl locks would not.
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) {
      continue;
    }
    if (errno == EWOULDBLOCK) {
      return false;
    }
    throw os_error(errno, "Sperre nicht möglich: " + path_.string());
  }
  return true;
}

void LockableFile::unlock() {
  if (::flock(fd_, LOCK_UN) != 0) {
    throw os_error(errno, "Sperre kann nicht gelöst werden: " + path_.string());
  }
}

std::uintmax_t LockableFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    throw os_error(errno, "Sperrdatei nicht lesbar: " + path_.string());
  }
  return static_cast<std::uintmax_t>(st.st_size);
}

void LockableFile::append(std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw os_error(errno, "Sperrdatei kann nicht beschrieben werden: " + path_.string());
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace tavrin::platform
