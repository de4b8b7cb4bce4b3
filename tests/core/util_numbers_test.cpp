/*
 * Checks the number parsers and format_fixed against tables of text and expected values. The
 * parsers must consume the whole text and return an empty optional for anything else, so one row
 * can state the outcome for several types at once. Floating-point text that is out of range still
 * has a value, infinity or zero, whereas an integer out of range has none. The formatting table
 * covers rounding, signs and the values that are not finite.
 */
#include "core/util/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace morvane::util {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// NaN has its own kind because it compares unequal even to itself, so it needs isnan where the
// other values use EXPECT_EQ.
enum class Kind { Invalid, Value, NaN };

// The two results are listed separately because the ranges differ: 1e39 fits a double but is
// infinity as a float, and 1e-50 is zero only as a float.
struct FloatCase {
  const char* text;
  Kind kind;
  double f64;  // expected double (Value)
  float f32;   // expected float (Value)
};

TEST(UtilNumbers, FloatGrammarTable) {
  // Digits may be missing on one side of the point but not on both, and an exponent needs at least
  // one digit. The words inf, infinity and nan are accepted in any case and with a sign; blanks,
  // hexadecimal and digit separators are not. Range is judged on the complete number, not on the
  // exponent alone: a long run of digits with e300 overflows, while 0e99999999999999999999 stays
  // zero.
  const std::vector<FloatCase> cases = {
      {"0", Kind::Value, 0.0, 0.0f},
      {"1", Kind::Value, 1.0, 1.0f},
      {"+1.5", Kind::Value, 1.5, 1.5f},
      {"-1.5", Kind::Value, -1.5, -1.5f},
      {"0.7", Kind::Value, 0.7, 0.7f},
      {"1.", Kind::Value, 1.0, 1.0f},
      {".5", Kind::Value, 0.5, 0.5f},
      {"-.5", Kind::Value, -0.5, -0.5f},
      {"1e3", Kind::Value, 1000.0, 1000.0f},
      {"1E+3", Kind::Value, 1000.0, 1000.0f},
      {"2.5e-3", Kind::Value, 0.0025, 0.0025f},
      {"007", Kind::Value, 7.0, 7.0f},
      {"inf", Kind::Value, INF, std::numeric_limits<float>::infinity()},
      {"+Inf", Kind::Value, INF, std::numeric_limits<float>::infinity()},
      {"-INFINITY", Kind::Value, -INF, -std::numeric_limits<float>::infinity()},
      {"infinity", Kind::Value, INF, std::numeric_limits<float>::infinity()},
      {"NaN", Kind::NaN, 0, 0},
      {"nan", Kind::NaN, 0, 0},
      {"-nan", Kind::NaN, 0, 0},
      {"1e400", Kind::Value, INF, std::numeric_limits<float>::infinity()},
      {"-1e400", Kind::Value, -INF, -std::numeric_limits<float>::infinity()},
      {"1e39", Kind::Value, 1e39, std::numeric_limits<float>::infinity()},
      {"1e-400", Kind::Value, 0.0, 0.0f},
      {"-1e-400", Kind::Value, -0.0, -0.0f},
      {"1e-50", Kind::Value, 1e-50, 0.0f},
      {"0.000000000000000000000000000000000000000000000000001e-300", Kind::Value, 0.0, 0.0f},
      {"1000000000000000000000000000000000000000e300", Kind::Value, INF,
       std::numeric_limits<float>::infinity()},
      {"1e99999999999999999999", Kind::Value, INF, std::numeric_limits<float>::infinity()},
      {"0e99999999999999999999", Kind::Value, 0.0, 0.0f},
      {"-0", Kind::Value, -0.0, -0.0f},
      {"", Kind::Invalid, 0, 0},
      {"+", Kind::Invalid, 0, 0},
      {"-", Kind::Invalid, 0, 0},
      {".", Kind::Invalid, 0, 0},
      {"e5", Kind::Invalid, 0, 0},
      {"1e", Kind::Invalid, 0, 0},
      {"1e+", Kind::Invalid, 0, 0},
      {" 1", Kind::Invalid, 0, 0},
      {"1 ", Kind::Invalid, 0, 0},
      {"1\n", Kind::Invalid, 0, 0},
      {"0x10", Kind::Invalid, 0, 0},
      {"0x1p3", Kind::Invalid, 0, 0},
      {"nan(1)", Kind::Invalid, 0, 0},
      {"nan()", Kind::Invalid, 0, 0},
      {"infin", Kind::Invalid, 0, 0},
      {"++1", Kind::Invalid, 0, 0},
      {"+-1", Kind::Invalid, 0, 0},
      {"1.2.3", Kind::Invalid, 0, 0},
      {"1,5", Kind::Invalid, 0, 0},
      {"1_000", Kind::Invalid, 0, 0},
  };
  for (const auto& c : cases) {
    const auto d = parse_f64(c.text);
    const auto f = parse_f32(c.text);
    switch (c.kind) {
      case Kind::Invalid:
        EXPECT_FALSE(d.has_value()) << c.text;
        EXPECT_FALSE(f.has_value()) << c.text;
        break;
      case Kind::NaN:
        // The optional must hold a value before it is dereferenced below, hence ASSERT and not
        // EXPECT.
        ASSERT_TRUE(d.has_value()) << c.text;
        ASSERT_TRUE(f.has_value()) << c.text;
        EXPECT_TRUE(std::isnan(*d)) << c.text;
        EXPECT_TRUE(std::isnan(*f)) << c.text;
        break;
      case Kind::Value:
        ASSERT_TRUE(d.has_value()) << c.text;
        ASSERT_TRUE(f.has_value()) << c.text;
        EXPECT_EQ(*d, c.f64) << c.text;
        EXPECT_EQ(*f, c.f32) << c.text;
        // -0.0 equals 0.0, so the comparison above cannot see a lost sign. "-1e-400" has to
        // underflow to negative zero.
        EXPECT_EQ(std::signbit(*d), std::signbit(c.f64)) << c.text;
        EXPECT_EQ(std::signbit(*f), std::signbit(c.f32)) << c.text;
        break;
    }
  }
}

TEST(UtilNumbers, SubnormalsParse) {
  // These lie below the smallest normal value, about 2.2e-308 for double and 1.2e-38 for float.
  // They must keep their reduced precision and be neither refused nor flushed to zero; 5e-324 is
  // the smallest positive double.
  EXPECT_EQ(parse_f64("5e-324"), 5e-324);
  EXPECT_EQ(parse_f64("1e-310"), 1e-310);
  EXPECT_EQ(parse_f32("1e-40"), 1e-40f);
}

TEST(UtilNumbers, IntegerTable) {
  // An empty optional means that the text is not a number of that type, be it malformed or out of
  // range.
  struct Case {
    const char* text;
    std::optional<std::uint64_t> u64;
    std::optional<std::uint32_t> u32;
    std::optional<std::int64_t> i64;
  };
  // The unsigned parsers refuse a minus sign even on "-0", which the signed one reads as 0; a plus
  // is fine for all three. Neighbours mark each limit: 4294967295 is the last value for u32, and
  // 4294967296 fits only the wider types. Leading zeros do not mean octal, so "007" is 7.
  const std::vector<Case> cases = {
      {"0", 0, 0, 0},
      {"42", 42, 42, 42},
      {"+42", 42, 42, 42},
      {"-42", std::nullopt, std::nullopt, -42},
      {"-0", std::nullopt, std::nullopt, 0},
      {"4294967295", 4294967295ull, 4294967295u, 4294967295ll},
      {"4294967296", 4294967296ull, std::nullopt, 4294967296ll},
      {"18446744073709551615", 18446744073709551615ull, std::nullopt, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt},
      {"9223372036854775807", 9223372036854775807ull, std::nullopt, 9223372036854775807ll},
      {"-9223372036854775808", std::nullopt, std::nullopt, std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt, std::nullopt},
      {"0x1", std::nullopt, std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt, std::nullopt},
      {"007", 7, 7, 7},
  };
  for (const auto& c : cases) {
    // Whole optionals are compared, so a refused text and a parsed 0 stay different and nothing is
    // dereferenced.
    EXPECT_EQ(parse_u64(c.text), c.u64) << c.text;
    EXPECT_EQ(parse_u32(c.text), c.u32) << c.text;
    EXPECT_EQ(parse_i64(c.text), c.i64) << c.text;
  }
}

TEST(UtilNumbers, FormatFixedTable) {
  struct Case {
    double value;
    int decimals;
    const char* expected;
  };
  // Rounding works on the exact binary value, and only true ties go to the even digit: 2.5 gives
  // 2, 0.125 gives 0.12 and 0.375 gives 0.38. The double nearest to 1.005 lies slightly below it,
  // so -1.005 gives -1.00. Negative zero keeps its sign, and NaN and the infinities ignore the
  // number of decimals.
  const std::vector<Case> cases = {
      {0.0, 3, "0.000"},
      {-0.0, 3, "-0.000"},
      {1.0, 0, "1"},
      {0.5, 0, "0"},    // half-to-even on the exact value
      {1.5, 0, "2"},
      {2.5, 0, "2"},
      {0.125, 2, "0.12"},
      {0.375, 2, "0.38"},
      {static_cast<double>(0.7f), 3, "0.700"},
      {static_cast<double>(0.15f), 1, "0.2"},  // 0.15000000596... rounds up
      {0.15, 1, "0.1"},                        // 0.1499999999... rounds down
      {1234.5678, 2, "1234.57"},
      {-1.005, 2, "-1.00"},
      {1e20, 1, "100000000000000000000.0"},
      {std::nan(""), 3, "NaN"},
      {INF, 3, "inf"},
      {-INF, 2, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_fixed(c.value, c.decimals), c.expected) << c.expected;
  // 301 digits, the point and 2 decimals make 304, so a long result must not be cut short.
  EXPECT_EQ(format_fixed(1e300, 2).size(), 304u);
}

}  // namespace
}  // namespace morvane::util
