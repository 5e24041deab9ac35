// A second process for tests: takes a lock, says so on standard output and
// holds it until it is killed.
//   tavrin_test_helper lock LOCK_DIR KEY

#include <unistd.h>

#include <iostream>
#include <string>

#include "core/base/errors.h"
#include "core/state/locking.h"

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[1]) != "lock") {
    std::cerr << "usage: tavrin_test_helper lock LOCK_DIR KEY\n";
    return 64;
  }
  tavrin::ProfileLock lock(argv[2], argv[3]);
  try {
    lock.acquire();
  } catch (const std::exception& e) {
    std::cout << "busy: " << e.what() << std::endl;
    return 3;
  }
  std::cout << "locked" << std::endl;
  for (;;) {
    ::pause();
  }
}
