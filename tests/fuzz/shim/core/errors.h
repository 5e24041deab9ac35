#pragma once
// Stands in for src/core/errors.h in the fuzz build only. Clang 14, the
// compiler that has libFuzzer here, lacks std::source_location; the reply
// parser needs nothing of the real header but the Error type it throws.

#include <stdexcept>
#include <string>

namespace tavrin {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tavrin
