#pragma once
// Stands in for src/core/errors.h in the publication fuzz build only: clang
// 14, the compiler with libFuzzer here, lacks std::source_location, and the
// readers under test need nothing of the real header but these two types.

#include <stdexcept>
#include <string>

namespace tavrin {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ValueError : public Error {
 public:
  using Error::Error;
};

}  // namespace tavrin
