/*
 * Pins down the exact text the JSON writer produces and the errors its parser raises. The writer
 * tests compare whole strings, so key order, spacing, escapes and number notation all count. The
 * parser tests compare the German messages word for word and check the nesting limit on both
 * sides.
 */
#include "core/base/json_text.h"

#include <gtest/gtest.h>

#include "core/base/errors.h"

namespace tavrin {
namespace {

using testing_seam::format_real;

// Keys are sorted at every level, and empty containers stay on one line. Control characters below
// 0x20 are escaped, while 0x7f and the umlauts are written as they are.
TEST(JsonText, IndentedFormSortsEscapesAndNests) {
  const Json value = Json::parse(R"({
    "z": 1, "a": {"y": [], "b": {}, "c": [1, {"k": null}]},
    "text": "Grüße \"x\" \\ / \b\f\n\r\t \u0001 \u001f \u007f",
    "real": 2.0, "neg": -0.5, "yes": true, "no": false
  })");
  EXPECT_EQ(dump_indented(value),
            "{\n"
            "  \"a\": {\n"
            "    \"b\": {},\n"
            "    \"c\": [\n"
            "      1,\n"
            "      {\n"
            "        \"k\": null\n"
            "      }\n"
            "    ],\n"
            "    \"y\": []\n"
            "  },\n"
            "  \"neg\": -0.5,\n"
            "  \"no\": false,\n"
            "  \"real\": 2.0,\n"
            "  \"text\": \"Grüße \\\"x\\\" \\\\ / \\b\\f\\n\\r\\t \\u0001 \\u001f \x7f\",\n"
            "  \"yes\": true,\n"
            "  \"z\": 1\n"
            "}");
}

// zeta stays ahead of alpha here, where the sorted form would swap them.
TEST(JsonText, UnsortedFormKeepsInsertionOrder) {
  OrderedJson value = OrderedJson::object();
  value["zeta"] = "ä";
  value["alpha"] = OrderedJson::array();
  value["mid"] = 1.5;
  EXPECT_EQ(dump_indented(value), "{\n  \"zeta\": \"ä\",\n  \"alpha\": [],\n  \"mid\": 1.5\n}");
  EXPECT_EQ(dump_indented(OrderedJson::array()), "[]");
}

TEST(JsonText, OneLineFormSortsWithPythonSeparators) {
  const Json value = Json::parse(R"({"timestamp": "t", "action": "upload", "size": 3,
                                    "local": "C:\\ü", "list": [1, "a", {}], "o": {"b": 1, "a": []}})");
  EXPECT_EQ(
      dump_line(value),
      R"({"action": "upload", "list": [1, "a", {}], "local": "C:\\ü", "o": {"a": [], "b": 1}, )"
      R"("size": 3, "timestamp": "t"})");
}

TEST(JsonText, RealNumbersUseShortestPythonNotation) {
  // Exponents begin at 1e16 and below 0.0001, and have at least two digits. The last value has no
  // exact double: the nearest is 12345678901234568, hence the final 8 in its text.
  const std::pair<double, const char*> cases[] = {
      {2.0, "2.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {123.456, "123.456"},
      {1.0 / 3, "0.3333333333333333"},
      {2.5e100, "2.5e+100"},
      {1e22, "1e+22"},
      {12345678901234567.0, "1.2345678901234568e+16"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(format_real(value), text) << value;
  }
}

TEST(JsonText, InvalidUtf8IsReplacedNeverWrittenThrough) {
  // The literals are split because b is a hex digit and would otherwise join the escape before it.
  // 0xff is never valid and 0xc3 lacks its second byte; each becomes one U+FFFD, the bytes EF BF
  // BD.
  EXPECT_EQ(dump_line(Json(std::string("a\xff"
                                       "b\xc3"))),
            "\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\"");
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong "/"
  EXPECT_TRUE(is_valid_utf8("Straße 𝄞"));
}

TEST(JsonText, ParseErrorsNameFileLineAndColumn) {
  // The x is the eighth character of the second line, so lines and columns both count from 1.
  try {
    (void)parse_json("{\n  \"a\": x\n}", "/tmp/f.json");
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Ungültiges JSON in /tmp/f.json (Zeile 2, Spalte 8)");
  }
  EXPECT_THROW((void)parse_json("", "x"), ValueError);
  EXPECT_THROW((void)parse_json("\"\xff\"", "x"), ValueError);
  // A hand-edited state file with a number no double can hold.
  try {
    (void)parse_json("{\"size\": 1E400}", "/tmp/s.json");
    // 1E400 is well-formed JSON but beyond the largest double, about 1.8e308, so the message
    // speaks of the range instead of a position.
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Ungültiges JSON in /tmp/s.json: Zahl außerhalb des Wertebereichs");
  }
}

TEST(JsonText, NestingBeyondTheLimitIsRefused) {
  // Wraps the number 1 in the given brackets: nested(2, "[", "]") gives [[1]].
  const auto nested = [](int levels, const std::string& open, const std::string& close) {
    std::string text;
    for (int i = 0; i < levels; ++i) {
      text += open;
    }
    text += "1";
    for (int i = 0; i < levels; ++i) {
      text += close;
    }
    return text;
  };
  const std::string too_deep = "Ungültiges JSON in m.json: mehr als 256 Ebenen verschachtelt";
  struct Case {
    std::string text;
    bool accepted;
  };
  // Arrays and objects count towards the same limit: one array around 255 objects makes 256 levels
  // and passes, one more object is refused.
  const std::vector<Case> cases = {
      {nested(256, "[", "]"), true},
      {nested(257, "[", "]"), false},
      {"[" + nested(255, "{\"a\": ", "}") + "]", true},
      {"[" + nested(256, "{\"a\": ", "}") + "]", false},
      // Brackets inside strings are text, not nesting.
      {"[\"" + std::string(1000, '[') + "\"]", true},
      // Far too deep, and not even closed: refused without exhausting anything.
      {std::string(100'000, '['), false},
  };
  for (const Case& c : cases) {
    if (c.accepted) {
      // Writing the value out again checks that the writer copes with the deepest accepted nesting
      // too.
      EXPECT_NO_THROW((void)dump_indented(parse_json(c.text, "m.json"))) << c.text.size();
    } else {
      try {
        (void)parse_json(c.text, "m.json");
        // ADD_FAILURE lets the remaining cases run, where FAIL would leave the test. The size
        // identifies the case without printing its long text.
        ADD_FAILURE() << c.text.size();
      } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), too_deep) << c.text.size();
      }
    }
  }
}

}  // namespace
}  // namespace tavrin
