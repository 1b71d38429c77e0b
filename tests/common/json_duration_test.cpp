/*
 * Checks parsing and formatting of durations, and the JSON writers. Parsing takes a number with
 * one or more units and rejects anything else with a message naming the expected form. Formatting
 * splits hours and minutes and picks one unit below a second. JSON strings escape HTML characters,
 * control characters and invalid UTF-8. quote escapes invisible code points for display.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "common/duration.hpp"
#include "common/json.hpp"

namespace varnix {
namespace {

using namespace std::chrono_literals;

TEST(Duration, ParseTable) {
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {"90s", 90s}, {"1h30m", 90min}, {"2.5h", 150min}, {"0", 0s}, {"-5m", -5min},
      {"500ms", 500ms}, {"1.5s", 1500ms}, {"+2h0m0s", 2h}, {"1µs", 1us}, {"3us", 3us}, {".5s", 500ms},
  };
  // The accepted forms include fractions, a leading "+" or "-", a leading dot, both "µs" and "us",
  // and several units in a row. A bare "0" needs no unit.
  for (const auto& c : cases) {
    auto got = parseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

TEST(Duration, ParseRejects) {
  const std::string form = "a number with a unit (h, m, s, ms, us, ns), such as 30s, 5m or 1h30m";
  struct Case {
    const char* in;
    std::string msg;
  } cases[] = {
      {"", "invalid duration \"\": want " + form},
      {"garbage", "invalid duration \"garbage\": want " + form},
      {"10", "duration \"10\" has no unit: want " + form},
      {"5x", "unknown unit \"x\" in duration \"5x\": want " + form},
      {"-", "invalid duration \"-\": want " + form},
      {"99999999999h", "invalid duration \"99999999999h\": want " + form},
  };
  // Every refusal ends with the same hint of the expected form. "10" gets its own no-unit message,
  // unlike "0", and a value too large is reported as invalid.
  for (const auto& c : cases) {
    auto got = parseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.msg);
  }
}

TEST(Duration, FormatTable) {
  struct Case {
    Duration in;
    const char* want;
  } cases[] = {
      {2h, "2h0m0s"}, {30min, "30m0s"}, {90s, "1m30s"}, {1500ms, "1.5s"}, {500ms, "500ms"},
      {0s, "0s"}, {1500ns, "1.5\xC2\xB5s"}, {7ns, "7ns"}, {-5min, "-5m0s"}, {90min, "1h30m0s"},
  };
  // From a minute up, the lower fields always show ("2h0m0s"). Below a second, one unit is used
  // with a decimal fraction, and µ is written as its UTF-8 bytes.
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.want);
}

TEST(JSON, HTMLSafeEscapingAndInvalidUTF8) {
  std::string out;
  appendJSONString(out, "<a&b>\n\x01\"\\ \xE2\x80\xA8 \xff ok \xC3\xA9");
  EXPECT_EQ(out, "\"\\u003ca\\u0026b\\u003e\\n\\u0001\\\"\\\\ \\u2028 \\ufffd ok \xC3\xA9\"");
}

TEST(JSON, WriteJSONIndentsAndKeepsNullAndEmptyLists) {
  nlohmann::ordered_json v;
  v["name"] = "a<b";
  v["never"] = nullptr;
  v["empty"] = nlohmann::ordered_json::array();
  v["list"] = {1, 2};
  v["obj"] = nlohmann::ordered_json::object();
  std::ostringstream os;
  // Two-space indent and a trailing newline. An empty array or object stays on one line, null is
  // kept, and ordered_json keeps the keys in insertion order.
  writeJSON(os, v);
  EXPECT_EQ(os.str(),
            "{\n  \"name\": \"a\\u003cb\",\n  \"never\": null,\n  \"empty\": [],\n  \"list\": [\n    1,\n    2\n  ],\n"
            "  \"obj\": {}\n}\n");
  // Compact form with the same escaping and no newline.
  EXPECT_EQ(encodeJSON(v), "{\"name\":\"a\\u003cb\",\"never\":null,\"empty\":[],\"list\":[1,2],\"obj\":{}}");
}

TEST(JSON, QuoteEscapesNonPrintable) {
  EXPECT_EQ(quote("now"), "\"now\"");
  // Control characters and invalid bytes become \xNN, while valid UTF-8 stays as written.
  EXPECT_EQ(quote("a\"b\\c\n\x01\xff"), "\"a\\\"b\\\\c\\n\\x01\\xff\"");
  EXPECT_EQ(quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  // Invisible and reordering code points are escaped; marks, symbols and
  // emoji with their variation selector stay as they are.
  EXPECT_EQ(quote("a\u00a0b\u200b\u202e\u2029\u3000\ue000\U000E0041\U0010FFFF"),
            "\"a\\u00a0b\\u200b\\u202e\\u2029\\u3000\\ue000\\U000e0041\\U0010ffff\"");
  EXPECT_EQ(quote("e\u0301 \u00a9 \u2705\ufe0f \U0001F600"), "\"e\u0301 \u00a9 \u2705\ufe0f \U0001F600\"");
}

}  // namespace
}  // namespace varnix
