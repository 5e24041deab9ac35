#pragma once
// File content for transfer tests: bytes of every value, the same for the
// same seed, so that a failure can be run again as it was.

#include <cstddef>
#include <string>

namespace tavrin::test {

[[nodiscard]] std::string random_bytes(std::size_t size, unsigned seed);

}  // namespace tavrin::test
