/*
 * Checks that a profile lock shuts out a second holder in the same thread, another thread and
 * another process, and that it comes free on release, on destruction and when its holder dies. Two
 * lock objects compete whenever their names reduce to the same file name in the same folder.
 * Failed attempts go through expect_busy, and a descriptor count taken around one of them shows
 * that it leaves nothing open.
 */
#include "core/state/locking.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include <future>

#include <gtest/gtest.h>

#include "core/base/errors.h"
#ifndef _WIN32
#include "support/process.h"
#endif
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The name expected in the message is the reduced one: a lock made for "a/b" reports "a-b".
void expect_busy(ProfileLock& lock, const std::string& name) {
  try {
    lock.acquire();
    ADD_FAILURE() << "acquired a held key";
  } catch (const LockBusyError& e) {
    EXPECT_EQ(std::string(e.what()), "FTP-Profil wird bereits bearbeitet: " + name);
  }
}

// Only differences between two calls mean anything. On Linux the directory being listed is itself
// open during the count, which adds the same amount each time.
std::size_t open_descriptors() {
#ifdef _WIN32
  DWORD handles = 0;
  GetProcessHandleCount(GetCurrentProcess(), &handles);
  return handles;
#else
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
#endif
}

TEST(ProfileLock, ExcludesWithinTheProcessAndFreesOnRelease) {
  TempDir tmp;
  ProfileLock first(tmp / "locks", "a b");
  first.acquire();
  EXPECT_EQ(test::read_text(tmp / "locks" / "a-b.lock"), "0");

  // Same slug, same lock; the refused attempt keeps no descriptor open.
  ProfileLock second(tmp / "locks", "a/b");
  const std::size_t before = open_descriptors();
  expect_busy(second, "a-b");
  EXPECT_FALSE(second.held());
  EXPECT_EQ(open_descriptors(), before);
  expect_busy(first, "a-b");  // not re-entrant
  EXPECT_TRUE(first.held());

  // From another thread as well.
  auto other = std::async(std::launch::async, [&] {
    ProfileLock lock(tmp / "locks", "a b");
    expect_busy(lock, "a-b");
  });
  // Waits for the thread and rethrows whatever escaped from it.
  other.get();

  first.release();
  second.acquire();
  second.release();
  EXPECT_EQ(test::read_text(tmp / "locks" / "a-b.lock"), "0");
}

TEST(ProfileLock, LockFileContentAndRecreation) {
  TempDir tmp;
  test::write_text(tmp / "locks" / "k.lock", "0");
  {
    ProfileLock lock(tmp / "locks", "k");
    lock.acquire();
  }
  EXPECT_EQ(test::read_text(tmp / "locks" / "k.lock"), "0");
  fs::remove(tmp / "locks" / "k.lock");
  ProfileLock again(tmp / "locks", "k");
  again.acquire();
  EXPECT_TRUE(fs::exists(tmp / "locks" / "k.lock"));
}

// The helper program and the child processes are the Linux build's; the
// Windows platform tests hold a lock from a second process there.
#ifndef _WIN32
TEST(ProfileLock, ExcludesAnotherProcessAndADeadHolderLeavesItFree) {
  TempDir tmp;
  const std::string dir = (tmp / "locks").string();
  test::Child holder({test::helper_exe(), "lock", dir, "site"});
  // Without this wait the test could take the lock before the helper does.
  ASSERT_TRUE(holder.wait_for_output("locked", std::chrono::seconds(10)));

  ProfileLock mine(dir, "site");
  expect_busy(mine, "site");
  // A second process is refused too.
  const auto other = test::run_process({test::helper_exe(), "lock", dir, "site"});
  EXPECT_EQ(other.status, 3);
  EXPECT_EQ(other.out, "busy: FTP-Profil wird bereits bearbeitet: site\n");

  holder.signal(SIGKILL);
  (void)holder.wait();
  // SIGKILL leaves the holder no chance to clean up, so the file remains. Its presence therefore
  // doesn't mean the lock is held, as the next acquire shows.
  EXPECT_TRUE(fs::exists(tmp / "locks" / "site.lock"));
  mine.acquire();
  EXPECT_TRUE(mine.held());
}
#endif

}  // namespace
}  // namespace tavrin
