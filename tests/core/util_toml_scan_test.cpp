/*
 * Feeds TOML text to two scans: one finds the first place nested deeper than TOML_MAX_NESTING, the
 * other moves a duplicate-key error from the value back to its key. Small string helpers build the
 * nesting inputs, so each expected column follows by arithmetic from the length of the repeated
 * piece. Lines and columns count from 1.
 */
#include "core/util/toml_scan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace morvane::util {
namespace {

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// `parts` parts joined by dots: "a.a.a".
std::string dotted(std::size_t parts, std::string_view part = "a") {
  // The first part is written before the loop, so 0 parts still gives one. With one-letter parts,
  // part k starts at column 2k - 1, which the expected columns below rely on.
  std::string out(part);
  for (std::size_t i = 1; i < parts; ++i) out.append(".").append(part);
  return out;
}

std::string nested_arrays(std::size_t n, std::string_view inside = "") {
  return repeat("[", n) + std::string(inside) + repeat("]", n);
}

// Each level adds one key and the innermost value is 1: two levels of "b" give {b = {b = 1}}.
std::string nested_inline_tables(std::size_t n, std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append("{").append(key).append(" = ");
  out += "1";
  out += repeat("}", n);
  return out;
}

// Both sides of the comparison become text, so a failure prints "1:513" or "none" instead of raw
// bytes.
std::string describe(const std::optional<TomlPlace>& p) {
  if (!p) return "none";
  return std::to_string(p->line) + ":" + std::to_string(p->column);
}

TEST(UtilTomlScan, NestingLimit) {
  constexpr std::size_t MAX = TOML_MAX_NESTING;
  struct Case {
    const char* name;
    std::string text;
    // The first key part, bracket or value past the limit, or nullopt for a text within it.
    // Columns count characters: a byte-order mark takes none, and a two-byte letter takes one.
    std::optional<TomlPlace> fault;
  };
  // Levels count from the root. Each key part adds one, header parts included; an array shares its
  // key's level and what it holds is one deeper. So 256 empty arrays fit under a root key, but a
  // value inside the last does not. With b.b.b in nested tables, the outer a and 85 tables make 1
  // + 3 * 85 = 256 levels, and the fault is the first b of table 86, at column 5 + 9 * 85 + 1.
  const std::vector<Case> cases = {
      {"dotted key at the limit", dotted(MAX) + " = 1\n", std::nullopt},
      {"dotted key past the limit: its 257th part", dotted(MAX + 1) + " = 1\n", TomlPlace{1, 2 * MAX + 1}},
      {"dotted key with blanks around the dots", "x = 1\n" + repeat("a . ", MAX) + "a = 1\n", TomlPlace{2, 4 * MAX + 1}},
      {"table header at the limit", "[" + dotted(MAX) + "]\n", std::nullopt},
      {"table header past the limit", "[" + dotted(MAX + 1) + "]\n", TomlPlace{1, 2 * MAX + 2}},
      {"array-of-tables header past the limit", "[[" + dotted(MAX + 1) + "]]\n", TomlPlace{1, 2 * MAX + 3}},
      {"a key below a header at the limit", "[" + dotted(MAX) + "]\nx = 1\n", TomlPlace{2, 1}},
      {"header and dotted key together", "[" + dotted(200) + "]\n" + dotted(57) + " = 1\n", TomlPlace{2, 113}},
      {"a later header starts from the root again", "[" + dotted(200) + "]\n[b]\n" + dotted(100) + " = 1\n",
       std::nullopt},
      {"arrays at the root as toml++ counts them", "a = " + nested_arrays(MAX) + "\n", std::nullopt},
      {"arrays one deeper", "a = " + nested_arrays(MAX + 1) + "\n", TomlPlace{1, 5 + MAX}},
      {"a value inside the deepest array", "a = " + nested_arrays(MAX, "1") + "\n", TomlPlace{1, 5 + MAX}},
      {"arrays below a header", "[t]\na = " + nested_arrays(MAX) + "\n", TomlPlace{2, 4 + MAX}},
      {"inline tables at the limit", "a = " + nested_inline_tables(MAX - 1, "b") + "\n", std::nullopt},
      {"dotted keys inside nested inline tables", "a = " + nested_inline_tables(100, "b.b.b") + "\n",
       TomlPlace{1, 5 + 9 * 85 + 1}},
      {"arrays of inline tables", "a = " + repeat("[{b = ", 128) + "1" + repeat("}]", 128) + "\n",
       TomlPlace{1, 5 + 6 * 127 + 2}},
      {"quoted parts with dots are one part each",
       repeat("\"x.y\".", MAX - 1) + "'a.b' = 1\n", std::nullopt},
      {"brackets in strings and comments do not nest",
       "a = \"" + repeat("[", 300) + "\" # " + repeat("[", 300) + "\nb = '" + repeat("{", 300) +
           "'\nc = \"\"\"\n" + repeat("[", 300) + "\\\"\"\"\n\"\"\"\nd = '''" + repeat("{", 300) + "'''\n" +
           "e = [ # " + repeat("[", 300) + "\n 1 ]\n",
       std::nullopt},
      {"a closing quote run of five", "a = \"\"\"x\"\"\"\"\"\nb = " + nested_arrays(MAX + 1) + "\n",
       TomlPlace{2, 5 + MAX}},
      {"a date and a time joined by a blank",
       "[" + dotted(MAX - 2) + "]\nt = { d = 1979-05-27 07:32:00.5 }\n", std::nullopt},
      {"columns count characters, after a byte-order mark",
       "\xEF\xBB\xBF" + dotted(MAX, "\xC3\xA9") + ".x = 1\n", TomlPlace{1, 2 * MAX + 1}},
      {"CRLF line ends", "[t]\r\nx = 1\r\n" + dotted(MAX) + " = 1\r\n", TomlPlace{3, 2 * MAX - 1}},
      {"200,000 dotted parts", dotted(200000) + " = 1\n", TomlPlace{1, 2 * MAX + 1}},
      {"200,000 header parts", "[[" + dotted(200000) + "]]\n", TomlPlace{1, 2 * MAX + 3}},
      {"200,000 arrays", "a = " + repeat("[", 200000) + "\n", TomlPlace{1, 5 + MAX}},
      {"200,000 inline tables", "a = " + repeat("{a = ", 200000) + "\n", TomlPlace{1, 5 + 5 * (MAX - 1) + 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(find_toml_nesting_fault(c.text)), describe(c.fault)) << c.name;
  }
}

TEST(UtilTomlScan, DuplicateKeysArePlacedAtTheirKey) {
  // toml++ reports a key defined twice at the value after its "=".
  constexpr std::string_view DUPLICATE = "cannot redefine existing integer 'x'";
  struct Case {
    const char* name;
    std::string text;
    TomlPlace reported;
    TomlPlace begin;
    // One past the key's last character: the 14 letters of schema_version starting at column 1 end
    // at 15.
    TomlPlace end;
  };
  // The message names x in every row while the repeated keys differ, so the key has to be found
  // from the text and the reported place. Blanks inside a dotted key and the quotes of a quoted
  // one belong to the span, and a tab counts as one column.
  const std::vector<Case> cases = {
      {"a plain key", "[morvane]\nschema_version = 1\nx = 2\nschema_version = 1\n", {4, 18}, {4, 1}, {4, 15}},
      {"an indented dotted key with blanks", "a.b = 1\n  a . b\t=  2\n", {2, 12}, {2, 3}, {2, 8}},
      {"a quoted key", "\"k\" = 1\n'k' = 2 # again\n", {2, 7}, {2, 1}, {2, 4}},
      {"inside an inline table", "t = { a = 1, a = 2 }\n", {1, 18}, {1, 14}, {1, 15}},
      {"after a multi-line string", "s = \"\"\"\nx = 1\n\"\"\"\ns = 2\n", {4, 5}, {4, 1}, {4, 2}},
  };
  for (const Case& c : cases) {
    const TomlSpan span = toml_error_span(c.text, DUPLICATE, c.reported);
    EXPECT_EQ(span.begin, c.begin) << c.name;
    EXPECT_EQ(span.end, c.end) << c.name;
  }
  // Other errors keep their place, and so does a place where no value starts.
  const TomlSpan other = toml_error_span("a = 1\na = 2\n", "expected '=', saw 'x'", {2, 5});
  // Column 5 is where a value starts, so only the message keeps this place from moving. The inner
  // parentheses stop the macro from splitting its arguments at the comma in the braces.
  EXPECT_EQ(other.begin, (TomlPlace{2, 5}));
  // An error that is not moved has an empty span, its end equal to its begin.
  EXPECT_EQ(other.end, (TomlPlace{2, 5}));
  // Here the message does report a redefinition, but the place is a header's bracket and no value,
  // so it stays.
  const TomlSpan header = toml_error_span("[a]\n[a]\n", "cannot redefine existing table 'a'", {2, 1});
  EXPECT_EQ(header.begin, (TomlPlace{2, 1}));
}

}  // namespace
}  // namespace morvane::util
