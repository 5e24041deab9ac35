#include "core/local/source_file.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/digest.h"
#include "support/random_content.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::random_bytes;
using test::TempDir;
using test::write_text;

constexpr std::size_t MiB = 1024 * 1024;

// How a test takes the bytes: read() on the caller's thread, next() with
// the reading ahead, or both in turn from read() on.
enum class Way { copied, in_place, mixed };

// Everything the file hands out, `chunk` bytes at a time at most.
std::string read_all(SourceFile& source, std::size_t chunk, Way way) {
  std::string out;
  std::vector<char> buffer(chunk);
  for (bool copy = way != Way::in_place;; copy = way == Way::mixed ? !copy : copy) {
    const std::string_view got =
        copy ? std::string_view(buffer.data(), source.read(buffer.data(), buffer.size()))
             : source.next(buffer.data(), buffer.size());
    if (got.empty()) {
      return out;
    }
    EXPECT_LE(got.size(), chunk);
    out.append(got);
  }
}

// Around the block the reading ahead works in, beyond the blocks it holds,
// read in pieces that do not divide a block, copied or where they lie.
TEST(SourceFile, HandsOutEveryByteOnceWithItsDigestWhateverTheSizes) {
  struct Case {
    std::size_t size;
    std::size_t chunk;
    Way way;
  };
  const std::vector<Case> cases = {
      {0, MiB, Way::in_place},
      {1, MiB, Way::mixed},
      {MiB - 1, 65536, Way::in_place},
      {MiB, MiB, Way::in_place},
      {MiB + 1, MiB, Way::in_place},
      {MiB + 1, 7, Way::mixed},
      {3 * MiB + 17, 65536, Way::in_place},
      {3 * MiB + 17, 65536, Way::copied},
      {9 * MiB + 5, MiB, Way::mixed},
      {9 * MiB + 5, 333, Way::in_place},
      {5 * MiB, 4 * MiB, Way::in_place},
      {5 * MiB, 4 * MiB, Way::mixed},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string content = random_bytes(c.size, static_cast<unsigned>(c.size));
    const fs::path file = dir / "f.bin";
    write_text(file, content);
    SourceFile source(file);
    const std::string read = read_all(source, c.chunk, c.way);
    EXPECT_EQ(read.size(), content.size()) << c.size << " in " << c.chunk;
    EXPECT_TRUE(read == content) << c.size << " in " << c.chunk;
    EXPECT_EQ(source.bytes_read(), c.size);
    EXPECT_EQ(source.sha256(), sha256_hex(content)) << c.size << " in " << c.chunk;
    EXPECT_EQ(source.read(nullptr, 1), 0U) << "after the end";
    EXPECT_NO_THROW(source.confirm());
    EXPECT_NO_THROW(source.confirm(sha256_hex(content)));
  }
}

// Whatever the reading ahead had already taken in: the file the name leads
// to at the end is what counts, as is every byte it held.
TEST(SourceFile, ALargeFileChangedOrCutWhileItIsReadFailsTheConfirmation) {
  TempDir dir;
  const fs::path file = dir / "video.mp4";
  const std::string content = random_bytes(6 * MiB + 3, 8);
  std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"rewritten", [&] { write_text(file, random_bytes(6 * MiB + 3, 9)); }},
      {"cut short", [&] { fs::resize_file(file, 2 * MiB); }},
      {"grown", [&] { std::ofstream(file, std::ios::binary | std::ios::app) << "more"; }},
  };
#ifndef _WIN32
  // Windows refuses to replace a file that is held open.
  changes.emplace_back("replaced by a rename", [&] {
    write_text(dir / "next.mp4", content);
    fs::rename(dir / "next.mp4", file);
  });
#endif
  for (const auto& [what, change] : changes) {
    write_text(file, content);
    SourceFile source(file);
    std::vector<char> buffer(MiB);
    ASSERT_EQ(source.next(buffer.data(), buffer.size()).size(), MiB) << what;
    change();
    (void)read_all(source, MiB, Way::in_place);
    EXPECT_THROW(source.confirm(), SourceChangedError) << what;
    if (source.bytes_read() != content.size() || source.sha256() != sha256_hex(content)) {
      EXPECT_THROW(source.confirm(sha256_hex(content)), SourceChangedError) << what;
    }
  }
}

// A caller that gives up halfway (a failed or stopped upload) leaves
// nothing running and nothing to wait for.
TEST(SourceFile, AnUploadEndingHalfwayLeavesTheReadingAheadBehindAtOnce) {
  TempDir dir;
  const fs::path file = dir / "big.bin";
  write_text(file, random_bytes(12 * MiB, 10));
  for (const std::size_t taken : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
    SourceFile source(file);
    std::vector<char> buffer(MiB);
    for (std::size_t i = 0; i < taken; ++i) {
      ASSERT_EQ(source.next(buffer.data(), buffer.size()).size(), MiB);
    }
    EXPECT_THROW(source.confirm(), SourceChangedError) << taken;
  }
}

#ifndef _WIN32
// A disk that fails after the first `good` reads of one file: every later
// read of it is refused by a fanotify permission verdict (needs root).
class FailingReads {
 public:
  FailingReads(const fs::path& path, int good)
      : fd_(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE)) {
    if (fd_ >= 0 &&
        ::fanotify_mark(fd_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, path.c_str()) == 0) {
      judge_ = std::thread([this, good] { judge(good); });
    }
  }
  ~FailingReads() {
    done_ = true;
    if (judge_.joinable()) {
      judge_.join();
    }
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  FailingReads(const FailingReads&) = delete;
  FailingReads& operator=(const FailingReads&) = delete;
  [[nodiscard]] bool armed() const { return judge_.joinable(); }

 private:
  void judge(int good) {
    alignas(fanotify_event_metadata) char events[4096];
    for (pollfd ready{fd_, POLLIN, 0}; !done_;) {
      const ssize_t n = ::poll(&ready, 1, 20) > 0 ? ::read(fd_, events, sizeof events) : 0;
      ssize_t left = n > 0 ? n : 0;
      for (auto* e = reinterpret_cast<fanotify_event_metadata*>(events); FAN_EVENT_OK(e, left);
           e = FAN_EVENT_NEXT(e, left)) {
        const fanotify_response verdict{e->fd,
                                        static_cast<__u32>(good-- > 0 ? FAN_ALLOW : FAN_DENY)};
        (void)::write(fd_, &verdict, sizeof verdict);
        ::close(e->fd);
      }
    }
  }
  int fd_;
  std::atomic<bool> done_{false};
  std::thread judge_;
};

// The bytes read before the fault arrive, then the fault itself, from the
// thread reading ahead to the caller, as from a read of its own; the digest
// never claims the whole file.
TEST(SourceFile, AReadFailingWhileReadingAheadReachesTheCallerAfterTheBytesBeforeIt) {
  TempDir dir;
  const fs::path file = dir / "big.bin";
  const std::string content = random_bytes(8 * MiB, 11);
  write_text(file, content);
  // Watched before the opening: a file opened earlier may not ask.
  const FailingReads disk(file, 3);
  if (!disk.armed()) {
    GTEST_SKIP() << "fanotify permission events unavailable";
  }
  SourceFile source(file);
  std::string read;
  std::vector<char> buffer(MiB);
  try {
    for (;;) {
      const std::string_view got = source.next(buffer.data(), buffer.size());
      ASSERT_FALSE(got.empty()) << "the end reached past a failed read";
      read.append(got);
    }
  } catch (const OsError& e) {
    EXPECT_NE(std::string(e.what()).find("Lokale Datei nicht lesbar"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(read.size(), 3 * MiB);
  EXPECT_TRUE(read == content.substr(0, read.size()));
  EXPECT_THROW((void)source.read(buffer.data(), buffer.size()), OsError) << "a second time";
  EXPECT_TRUE(source.sha256().empty());
  EXPECT_THROW(source.confirm(), SourceChangedError);
}
#endif

}  // namespace
}  // namespace tavrin
