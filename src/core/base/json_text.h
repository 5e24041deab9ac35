#pragma once
// The exact text forms of JSON that Tavrin writes. Files must read back and
// write again byte-identical, and other tools compare them, so the layout is
// fixed here rather than left to a library's defaults: two-space indentation,
// ": " and ",", non-ASCII characters as they are, only the characters JSON
// demands escaped, and real numbers in their shortest round-trip form with
// ".0" after whole values.

#include <string>

#include <nlohmann/json.hpp>

namespace tavrin {

using Json = nlohmann::json;                 // members kept sorted by key
using OrderedJson = nlohmann::ordered_json;  // members kept in insertion order

// The indented form of every file: members sorted by key at every depth.
[[nodiscard]] std::string dump_indented(const Json& value);

// The indented form the command line prints: members in the order given.
[[nodiscard]] std::string dump_indented(const OrderedJson& value);

// One line with members sorted, ", " between items and ": " after keys.
[[nodiscard]] std::string dump_line(const Json& value);

// No file Tavrin reads nests anywhere near this deep; deeper text is refused.
inline constexpr int MAX_JSON_DEPTH = 256;

// Parses JSON text; a failure becomes a ValueError naming `origin` with the
// line and column of the fault. Text nested deeper than MAX_JSON_DEPTH
// levels is refused the same way.
[[nodiscard]] Json parse_json(std::string_view text, const std::string& origin);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates).
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// The JSON type as a German word, for messages about mistyped members.
[[nodiscard]] const char* json_type_name(const Json& value);

// For the tests: the rest of the program writes real numbers as part of a document.
namespace testing_seam {

// Shortest text that reads back to the same double, in the notation Python
// uses: fixed for decimal exponents from -4 to 15, else "1e+16" style.
[[nodiscard]] std::string format_real(double value);

}  // namespace testing_seam

}  // namespace tavrin
