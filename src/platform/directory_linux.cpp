#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <new>

#include "platform/directory.h"

namespace tavrin::platform {

namespace fs = std::filesystem;

namespace {

std::error_code errno_code(int err) {
  return {err, std::generic_category()};
}

// An open folder on Linux: its descriptor, listed with getdents64 rather
// than through a DIR stream, whose fdopendir asks the descriptor again what
// the open just said (fstat, F_GETFL, F_SETFD) and whose rewind seeks: four
// calls a folder that a walk of a thousand folders need not make.
struct LinuxFolder {
  int fd = -1;
  bool listed = false;
};

LinuxFolder* as_folder(void* dir) {
  return static_cast<LinuxFolder*>(dir);
}

int fd_of(void* dir) {
  return as_folder(dir)->fd;
}

std::int64_t saturated_ns(const struct timespec& t) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(t.tv_sec), std::int64_t{1'000'000'000},
                             &ns) ||
      __builtin_add_overflow(ns, static_cast<std::int64_t>(t.tv_nsec), &ns)) {
    return t.tv_sec < 0 ? kMin : kMax;
  }
  return ns;
}

FileMeta meta_of(const struct stat& st) {
  return FileMeta{static_cast<std::int64_t>(st.st_size),
                  saturated_ns(st.st_mtim),
                  static_cast<std::uint64_t>(st.st_dev),
                  static_cast<std::uint64_t>(st.st_ino),
                  saturated_ns(st.st_ctim),
                  true};
}

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) {
    return EntryKind::file;
  }
  if (S_ISDIR(mode)) {
    return EntryKind::folder;
  }
  if (S_ISLNK(mode)) {
    return EntryKind::link;
  }
  return EntryKind::other;
}

// Takes ownership of `fd`.
LinuxFolder* folder_of(int fd, std::error_code& ec) {
  if (fd < 0) {
    ec = errno_code(errno);
    return nullptr;
  }
  auto* folder = new (std::nothrow) LinuxFolder{fd};
  if (folder == nullptr) {
    ec = errno_code(ENOMEM);
    ::close(fd);
  }
  return folder;
}

}  // namespace

Folder::~Folder() {
  close();
}

Folder::Folder(Folder&& other) noexcept : dir_(other.dir_) {
  other.dir_ = nullptr;
}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    close();
    dir_ = other.dir_;
    other.dir_ = nullptr;
  }
  return *this;
}

void Folder::close() noexcept {
  if (dir_ != nullptr) {
    ::close(fd_of(dir_));
    delete as_folder(dir_);
    dir_ = nullptr;
  }
}

Folder Folder::open(const fs::path& path, std::error_code& ec) {
  ec.clear();
  Folder folder;
  folder.dir_ = folder_of(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), ec);
  return folder;
}

Folder Folder::open_child(const std::string& name, std::error_code& ec) const {
  ec.clear();
  Folder folder;
  folder.dir_ = folder_of(
      ::openat(fd_of(dir_), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), ec);
  return folder;
}

std::vector<FolderEntry> Folder::list(std::error_code& ec) const {
  ec.clear();
  std::vector<FolderEntry> entries;
  LinuxFolder& folder = *as_folder(dir_);
  if (folder.listed && ::lseek(folder.fd, 0, SEEK_SET) != 0) {
    ec = errno_code(errno);
    return entries;
  }
  folder.listed = true;
  // As much as readdir asks for at once: one call lists most folders.
  alignas(struct dirent64) char buffer[32768];
  for (;;) {
    const ssize_t got = ::getdents64(folder.fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      ec = errno_code(errno);
      entries.clear();
      return entries;
    }
    if (got == 0) {
      return entries;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* item = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += item->d_reclen;
      const char* name = item->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
        continue;
      }
      FolderEntry entry;
      entry.name = name;
      switch (item->d_type) {
        case DT_REG:
          entry.kind = EntryKind::file;
          break;
        case DT_DIR:
          entry.kind = EntryKind::folder;
          break;
        case DT_LNK:
          entry.kind = EntryKind::link;
          break;
        case DT_UNKNOWN: {
          // Some file systems leave the kind open: ask the entry itself.
          struct stat st {};
          if (::fstatat(folder.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            entry.kind = kind_of_mode(st.st_mode);
            if (entry.kind == EntryKind::file) {
              entry.meta = meta_of(st);
            }
          } else {
            entry.kind = EntryKind::link;  // unknown and unexaminable: never enter it
          }
          break;
        }
        default:
          entry.kind = EntryKind::other;
          break;
      }
      entries.push_back(std::move(entry));
    }
  }
}

std::optional<FileMeta> Folder::file_meta(const std::string& name) const noexcept {
  struct stat st {};
  if (::fstatat(fd_of(dir_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return meta_of(st);
}

Folder::Identity Folder::identity(std::error_code& ec) const {
  ec.clear();
  struct stat st {};
  if (::fstat(fd_of(dir_), &st) != 0) {
    ec = errno_code(errno);
    return {};
  }
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<FileMeta> read_meta(const fs::path& path) noexcept {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return meta_of(st);
}

bool keeps_change_time(const fs::path& path) noexcept {
  struct statfs info {};
  if (::statfs(path.c_str(), &info) != 0) {
    return false;
  }
  // The magic numbers of linux/magic.h, spelt out: that header is not
  // everywhere, and f_type's type differs between architectures.
  switch (static_cast<std::uint32_t>(info.f_type)) {
    case 0xEF53U:      // ext2, ext3, ext4
    case 0x58465342U:  // XFS
    case 0x9123683EU:  // Btrfs
    case 0x01021994U:  // tmpfs
    case 0x2FC12FC1U:  // ZFS
    case 0xF2F52010U:  // F2FS
    case 0x794C7630U:  // overlayfs
    case 0x6969U:      // NFS
    case 0x52654973U:  // ReiserFS
    case 0x3153464AU:  // JFS
    case 0xCA451A4EU:  // bcachefs
    case 0x7366746EU:  // NTFS (ntfs3)
      return true;
    default:
      return false;
  }
}

bool is_link_entry(const fs::path& path) noexcept {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return true;
  }
  return S_ISLNK(st.st_mode);
}

FileReader::FileReader(const fs::path& path, std::error_code& ec) {
  ec.clear();
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    ec = errno_code(errno);
    return;
  }
  // Digests read every byte once, front to back: let the kernel read ahead.
  (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

FileReader::~FileReader() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::size_t FileReader::read(void* buffer, std::size_t size, std::error_code& ec) {
  ec.clear();
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      ec = errno_code(errno);
      return 0;
    }
  }
}

}  // namespace tavrin::platform
