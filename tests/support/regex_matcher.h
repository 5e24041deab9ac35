#pragma once
// A whole-text match by std::regex (ECMAScript). GoogleTest's MatchesRegex
// reads POSIX expressions on Linux but only a small subset of its own on
// Windows, without classes, groups or counts.

#include <regex>
#include <string>

#include <gmock/gmock.h>

namespace tavrin::test {

MATCHER_P(FullyMatches, pattern, std::string(negation ? "doesn't match " : "matches ") + pattern) {
  return std::regex_match(std::string(arg), std::regex(pattern));
}

}  // namespace tavrin::test
