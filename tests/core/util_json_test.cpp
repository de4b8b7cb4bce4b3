/*
 * Pins the JSON text byte for byte, then checks what the parsers accept. Number layout is tested
 * first on its own and then inside values, in compact and pretty form, and the round-trip test
 * feeds that text back through the parser. Json sorts object keys while OrderedJson keeps
 * insertion order, so expected strings differ between the two although both follow the same rules
 * for numbers and parsing.
 */
#include "core/util/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace morvane::util {
namespace {

TEST(UtilJson, NumberLayoutTable) {
  struct Case {
    double value;
    const char* expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Plain decimals are used from 1e-5 up to just below 1e16 and an exponent outside that range:
  // 0.00001 stays plain but 5e-6 does not. Whole numbers in the plain range keep ".0", so they
  // still read as floats. The float casts show the widened value, since 0.7f is not the double
  // 0.7. JSON has no NaN or infinity, so these become null.
  const std::vector<Case> cases = {
      {0.00001, "0.00001"},
      {5e-6, "5e-6"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-1.0, "-1.0"},
      {0.5, "0.5"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {0.1, "0.1"},
      {0.7, "0.7"},
      {static_cast<double>(0.7f), "0.699999988079071"},
      {static_cast<double>(0.8f), "0.800000011920929"},
      {static_cast<double>(0.15f), "0.15000000596046448"},
      {0.000123, "0.000123"},
      {1.25e-5, "0.0000125"},
      {9.99e-6, "9.99e-6"},
      {-5e-6, "-5e-6"},
      {1e-7, "1e-7"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {1e100, "1e100"},
      {-1.5e16, "-1.5e16"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_json_number(c.value), c.expected) << c.expected;
}

TEST(UtilJson, ValuesUseNumberLayout) {
  // The large value for "u" is the maximum of an unsigned 64-bit integer. Its digits must not pass
  // through a double, which would round it.
  Json v = {{"f", 0.00001}, {"g", 5e-6}, {"h", 0.7f}, {"i", -3}, {"u", 18446744073709551615ull},
            {"n", std::nan("")}, {"w", 2.0}, {"t", true}, {"z", nullptr}};
  EXPECT_EQ(json_compact(v),
            R"({"f":0.00001,"g":5e-6,"h":0.699999988079071,"i":-3,"n":null,"t":true,)"
            R"("u":18446744073709551615,"w":2.0,"z":null})");
}

TEST(UtilJson, PrettyAndCompactOfNestedObject) {
  // The input has "b" before "a" to show the sorting. Empty arrays and objects stay on one line
  // even in pretty form, at any depth.
  Json v = Json::parse(R"({"b":[1,{"x":[]},{}],"a":{"c":"d","e":{}},"empty":[],"o":{}})");
  EXPECT_EQ(json_compact(v), R"({"a":{"c":"d","e":{}},"b":[1,{"x":[]},{}],"empty":[],"o":{}})");
  EXPECT_EQ(json_pretty(v),
            "{\n"
            "  \"a\": {\n"
            "    \"c\": \"d\",\n"
            "    \"e\": {}\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": []\n"
            "    },\n"
            "    {}\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"o\": {}\n"
            "}");
  EXPECT_EQ(json_pretty(Json::array()), "[]");
  EXPECT_EQ(json_pretty(Json::object()), "{}");
  EXPECT_EQ(json_pretty(Json(1.0)), "1.0");
  EXPECT_EQ(json_compact(Json("x")), "\"x\"");
}

TEST(UtilJson, OrderedKeepsInsertionOrder) {
  // "z" is inserted before "a", so sorted output would be noticed.
  OrderedJson v;
  v["z"] = 1;
  v["a"] = OrderedJson::array({0.5, "s"});
  EXPECT_EQ(json_compact(v), R"({"z":1,"a":[0.5,"s"]})");
  EXPECT_EQ(json_pretty(v), "{\n  \"z\": 1,\n  \"a\": [\n    0.5,\n    \"s\"\n  ]\n}");
}

TEST(UtilJson, StringEscapingTable) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Only quotes, backslashes and control characters below 0x20 are escaped, with the short form
  // where JSON has one. The slash, 0x7F and U+2028 stay as they are, and an invalid byte turns
  // into U+FFFD instead of raising an error.
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x1b", R"("\u001b")"},
      {"a/b", R"("a/b")"},
      {"\x7f", "\"\x7f\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    // The parentheses matter: with braces the library could build an array of one string.
    EXPECT_EQ(json_compact(Json(c.input)), c.expected) << c.input;
    // Keys take the same path as values, so each input is tried as a key as well.
    Json obj = {{c.input, 1}};
    EXPECT_EQ(json_compact(obj), "{" + c.expected + ":1}") << c.input;
  }
}

TEST(UtilJson, RoundTripThroughParser) {
  const std::vector<double> values = {0.1, 1e-7, 5e-6, 1e16, 1.5e16, 123456.789, -0.0, 3.0,
                                      static_cast<double>(0.15f), 1e-300, 2.2250738585072014e-308};
  for (double d : values) {
    const std::string text = format_json_number(d);
    auto parsed = parse_json(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    // Text such as "3" would come back as an integer, so this guards the ".0" or exponent that
    // marks a float.
    ASSERT_TRUE(parsed->is_number_float()) << text;
    EXPECT_EQ(parsed->get<double>(), d) << text;
    // -0.0 compares equal to 0.0, so the sign of zero needs its own check.
    EXPECT_EQ(std::signbit(parsed->get<double>()), std::signbit(d)) << text;
  }
}

TEST(UtilJson, ParseTable) {
  struct Case {
    std::string text;
    bool reject_duplicates;
    bool ok;
  };
  // Duplicates are judged per object: {"a":{"a":1},"b":{"a":2}} passes because no single object
  // repeats a key, while a repeat inside a nested object or array element is refused. A leading
  // byte order mark is skipped, but comments, trailing commas and text after the value are errors.
  const std::vector<Case> cases = {
      {R"({"a":1})", false, true},
      {R"({"a":1,"a":2})", false, true},
      {R"({"a":1,"a":2})", true, false},
      {R"({"a":{"b":1,"b":2}})", true, false},
      {R"([{"a":1},{"a":2}])", true, true},
      {R"({"a":{"a":1},"b":{"a":2}})", true, true},
      {R"({"a":[{"k":1}],"k":2})", true, true},
      {R"({"a":[{"k":1,"k":1}]})", true, false},
      {"\xEF\xBB\xBF{\"a\":1}", false, true},
      {"\xEF\xBB\xBF{\"a\":1}", true, true},
      {"{", false, false},
      {"{", true, false},
      {"", false, false},
      {"[1,]", false, false},
      {"{\"a\":1} x", false, false},
      {"// c\n{}", false, false},
      {"  {}  ", false, true},
  };
  for (const auto& c : cases) {
    // Both parsers must agree on each row, whatever the key order they keep.
    EXPECT_EQ(parse_json(c.text, c.reject_duplicates).has_value(), c.ok) << c.text;
    EXPECT_EQ(parse_ordered_json(c.text, c.reject_duplicates).has_value(), c.ok) << c.text;
  }
}

TEST(UtilJson, NestingLimitAsSerdeJson) {
  // Wraps the number 1 in the given number of containers, so levels is exactly the nesting depth.
  auto nested = [](std::size_t levels, bool objects) {
    std::string s;
    for (std::size_t i = 0; i < levels; ++i) s += objects ? "{\"k\":" : "[";
    s += "1";
    for (std::size_t i = 0; i < levels; ++i) s += objects ? "}" : "]";
    return s;
  };
  struct Case {
    std::size_t levels;
    bool objects;
    bool ok;
  };
  // 127 levels is the deepest accepted input, for arrays and objects alike. The case of 100000
  // must fail cleanly at the limit instead of using up the stack.
  const std::vector<Case> cases = {
      {1, false, true}, {127, false, true}, {128, false, false}, {100000, false, false},
      {127, true, true}, {128, true, false},
  };
  for (const auto& c : cases) {
    // The limit has to hold with and without duplicate rejection.
    for (bool dup : {false, true}) {
      EXPECT_EQ(parse_json(nested(c.levels, c.objects), dup).has_value(), c.ok) << c.levels << " " << dup;
    }
  }
  // Siblings do not add up.
  std::string wide = "[";
  // The 300 elements together open 601 arrays, yet the depth never exceeds 3, so a counter that is
  // not lowered at each closing bracket would fail.
  for (int i = 0; i < 300; ++i) wide += std::string(i ? "," : "") + "[[1]]";
  wide += "]";
  EXPECT_TRUE(parse_json(wide).has_value());
}

TEST(UtilJson, ParseKinds) {
  auto v = parse_json(R"({"u":5,"i":-5,"f":5.0,"a":{"a":1,"a":2}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE((*v)["u"].is_number_unsigned());
  EXPECT_TRUE((*v)["i"].is_number_integer());
  // is_number_integer is also true for unsigned values, so this second check is what shows that -5
  // is stored as signed.
  EXPECT_FALSE((*v)["i"].is_number_unsigned());
  EXPECT_TRUE((*v)["f"].is_number_float());
  EXPECT_EQ((*v)["a"]["a"], 2);  // the last duplicate wins without rejection

  // The keys are out of alphabetical order, so the output shows that parsing keeps the source
  // order too.
  auto o = parse_ordered_json(R"({"z":1,"a":2})");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(json_compact(*o), R"({"z":1,"a":2})");
}

}  // namespace
}  // namespace morvane::util
