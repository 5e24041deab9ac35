/*
 * Draws bytes from a seeded std::mt19937, whose sequence the standard fixes for each seed.
 */
#include "support/random_content.h"

#include <random>

namespace tavrin::test {

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) {
    c = static_cast<char>(gen() & 0xFF);
  }
  return out;
}

}  // namespace tavrin::test
