#include "core/local/source_file.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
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

// Everything the file hands out, `chunk` bytes at a time at most, copied
// or not (each second piece, when `mixed`).
std::string read_all(SourceFile& source, std::size_t chunk, bool mixed = false) {
  std::string out;
  std::vector<char> buffer(chunk);
  for (bool copy = true;; copy = !mixed || !copy) {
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
    bool mixed = false;  // read() and next() in turn
  };
  const std::vector<Case> cases = {
      {0, MiB},           {1, MiB, true},     {MiB - 1, 65536, true},   {MiB, MiB},
      {MiB + 1, MiB},     {MiB + 1, 7, true}, {3 * MiB + 17, 65536},    {9 * MiB + 5, MiB, true},
      {9 * MiB + 5, 333}, {5 * MiB, 4 * MiB}, {5 * MiB, 4 * MiB, true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string content = random_bytes(c.size, static_cast<unsigned>(c.size));
    const fs::path file = dir / "f.bin";
    write_text(file, content);
    SourceFile source(file);
    const std::string read = read_all(source, c.chunk, c.mixed);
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
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"rewritten", [&] { write_text(file, random_bytes(6 * MiB + 3, 9)); }},
      {"cut short", [&] { fs::resize_file(file, 2 * MiB); }},
      {"grown", [&] { std::ofstream(file, std::ios::binary | std::ios::app) << "more"; }},
      {"replaced by a rename",
       [&] {
         write_text(dir / "next.mp4", content);
         fs::rename(dir / "next.mp4", file);
       }},
  };
  for (const auto& [what, change] : changes) {
    write_text(file, content);
    SourceFile source(file);
    std::vector<char> buffer(MiB);
    ASSERT_EQ(source.read(buffer.data(), buffer.size()), MiB) << what;
    change();
    (void)read_all(source, MiB);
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
      ASSERT_EQ(source.read(buffer.data(), buffer.size()), MiB);
    }
    EXPECT_THROW(source.confirm(), SourceChangedError) << taken;
  }
}

}  // namespace
}  // namespace tavrin
