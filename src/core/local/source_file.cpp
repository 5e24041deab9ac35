#include "core/local/source_file.h"
#include "platform/utf8_path.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace tavrin {

namespace {

// What the thread reading ahead reads and hashes at a time. Updates this
// large keep OpenSSL in its fast loop.
constexpr std::size_t BLOCK = 1024 * 1024;
// Blocks read ahead at most: the memory a large file's upload holds beyond
// the transport's own.
constexpr std::size_t SLOTS = 4;

}  // namespace

// Reads the file and hashes it on a thread of its own, up to SLOTS blocks
// ahead of the caller. Only this thread touches the file and the digest
// until it has ended; the caller sees a block only once it is hashed, and
// the thread refills a block only once the caller is done with it, so the
// digest is the digest of exactly the bytes handed out.
class SourceFile::ReadAhead {
 public:
  ReadAhead(platform::ReadOnlyFile& file, Sha256& digest)
      : file_(file), digest_(digest), thread_([this] { run(); }) {}

  ~ReadAhead() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Fills `buffer` as far as the file goes; 0 at the end, with `sha256`
  // set. Throws what reading or hashing threw, once the bytes before it
  // have been handed out.
  std::size_t read(char* buffer, std::size_t size, std::string& sha256) {
    std::size_t done = 0;
    std::unique_lock lock(mutex_);
    release_held();
    while (done < size) {
      changed_.wait(lock, [&] { return taken_ < filled_ || ended_; });
      if (taken_ == filled_) {
        if (done > 0) {
          break;  // the end, or the failure, on the next call
        }
        finish(sha256);
        return 0;
      }
      const Slot& slot = slots_[taken_ % SLOTS];
      lock.unlock();
      const std::size_t n = std::min(size - done, slot.size - offset_);
      std::memcpy(buffer + done, slot.bytes.get() + offset_, n);
      done += n;
      lock.lock();
      advance(n);
    }
    return done;
  }

  // Up to `most` bytes where they lie, valid until the next call; empty at
  // the end, with `sha256` set.
  std::string_view next(std::size_t most, std::string& sha256) {
    std::unique_lock lock(mutex_);
    release_held();
    changed_.wait(lock, [&] { return taken_ < filled_ || ended_; });
    if (taken_ == filled_) {
      finish(sha256);
      return {};
    }
    const Slot& slot = slots_[taken_ % SLOTS];
    held_ = std::min(most, slot.size - offset_);
    return {slot.bytes.get() + offset_, held_};
  }

 private:
  struct Slot {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
  };

  // With the lock held, as everything below.
  void advance(std::size_t n) {
    offset_ += n;
    if (offset_ == slots_[taken_ % SLOTS].size) {
      offset_ = 0;
      ++taken_;
      changed_.notify_all();
    }
  }

  // The caller is done with what next() handed out last.
  void release_held() {
    if (held_ > 0) {
      advance(held_);
      held_ = 0;
    }
  }

  void finish(std::string& sha256) const {
    if (failure_) {
      std::rethrow_exception(failure_);
    }
    sha256 = sha256_;
  }

  void run() noexcept {
    try {
      for (;;) {
        Slot* slot = nullptr;
        {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [&] { return stopping_ || filled_ - taken_ < SLOTS; });
          if (stopping_) {
            return;
          }
          slot = &slots_[filled_ % SLOTS];
        }
        if (!slot->bytes) {
          slot->bytes = std::make_unique_for_overwrite<char[]>(BLOCK);
        }
        const std::size_t got = file_.read(slot->bytes.get(), BLOCK);
        if (got == 0) {
          std::string hex = digest_.final_hex();
          const std::lock_guard lock(mutex_);
          sha256_ = std::move(hex);
          ended_ = true;
          changed_.notify_all();
          return;
        }
        digest_.update(slot->bytes.get(), got);
        const std::lock_guard lock(mutex_);
        slot->size = got;
        ++filled_;
        changed_.notify_all();
      }
    } catch (...) {
      const std::lock_guard lock(mutex_);
      failure_ = std::current_exception();
      ended_ = true;
      changed_.notify_all();
    }
  }

  platform::ReadOnlyFile& file_;
  Sha256& digest_;
  std::array<Slot, SLOTS> slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t filled_ = 0;  // blocks read and hashed in all
  std::uint64_t taken_ = 0;   // blocks the caller is done with
  std::size_t offset_ = 0;    // into the block the caller is at
  std::size_t held_ = 0;      // handed out by next() from offset_ on
  bool ended_ = false;        // no more blocks: the end, or failure_
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::string sha256_;
  std::thread thread_;  // last: starts once everything above stands
};

SourceFile::SourceFile(std::filesystem::path path)
    : path_(std::move(path)), file_(path_), opened_(file_.identity()) {}

SourceFile::~SourceFile() = default;

std::string_view SourceFile::next(char* scratch, std::size_t size) {
  if (at_end_ || size == 0) {
    return {};
  }
  // By the size at opening: a small file is read faster than a thread
  // starts. Where read() began, the thread goes on from there.
  if (!ahead_ && !reads_here_ && opened_.size > BLOCK) {
    try {
      ahead_ = std::make_unique<ReadAhead>(file_, digest_);
    } catch (const std::system_error&) {
      // No thread to be had: slower, but the upload goes on.
      reads_here_ = true;
    }
  }
  if (!ahead_) {
    return {scratch, read(scratch, size)};
  }
  const std::string_view got = ahead_->next(size, sha256_);
  if (got.empty()) {
    at_end_ = true;
    ahead_.reset();
  }
  bytes_read_ += got.size();
  return got;
}

std::size_t SourceFile::read(char* buffer, std::size_t size) {
  if (at_end_ || size == 0) {
    return 0;
  }
  if (ahead_) {
    const std::size_t got = ahead_->read(buffer, size, sha256_);
    if (got == 0) {
      at_end_ = true;
      ahead_.reset();
    }
    bytes_read_ += got;
    return got;
  }
  const std::size_t got = file_.read(buffer, size);
  if (got == 0) {
    at_end_ = true;
    sha256_ = digest_.final_hex();
    return 0;
  }
  digest_.update(buffer, got);
  bytes_read_ += got;
  return got;
}

void SourceFile::confirm(std::string_view expected_sha256) {
  if (!at_end_) {
    throw SourceChangedError("Lokale Datei wurde nicht bis zum Ende gelesen: " +
                             platform::utf8_from_path(path_));
  }
  if (!expected_sha256.empty()) {
    if (sha256_ != expected_sha256) {
      throw SourceChangedError(
          "Lokale Datei entspricht nicht mehr dem geprüften Stand (inzwischen geändert): " +
          platform::utf8_from_path(path_));
    }
    return;
  }
  // What the name leads to now, not only the open file: a file replaced by
  // a rename leaves the open one untouched.
  platform::FileIdentity now;
  try {
    now = platform::file_identity(path_);
  } catch (const OsError&) {
    throw SourceChangedError("Lokale Datei wurde während des Uploads entfernt: " +
                             platform::utf8_from_path(path_));
  }
  if (now != opened_ || file_.identity() != opened_ || bytes_read_ != opened_.size) {
    throw SourceChangedError("Lokale Datei wurde während des Uploads geändert: " +
                             platform::utf8_from_path(path_));
  }
}

}  // namespace tavrin
