/*
 * Pins how tool arguments are read from JSON and how result rows are written back. The readers are
 * lenient in different ways: some throw for a missing value, some return nothing, and others fall
 * back to a default or clamp into a range. The tables feed each reader values of the wrong type,
 * blank strings and numbers at the limits, because a caller may send a number or a flag as a
 * string. The row tests compare compact JSON text, which fixes key order and number formatting
 * too.
 */
#include "mcp/args.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/util/json.h"

namespace morvane::mcp {
namespace {

using nlohmann::json;

// Folds the value or the ToolError into one string, so a single comparison shows both which way
// the call went and its text.
std::string string_arg_outcome(const json& args, const char* key) {
  try {
    return "ok:" + string_arg(args, key);
  } catch (const ToolError& e) {
    return std::string("err:") + e.what();
  }
}

TEST(Args, StringArg) {
  // Trimming only decides whether the value is blank; the text itself comes back with its spaces.
  // The optional reader below returns the trimmed text instead.
  EXPECT_EQ(string_arg_outcome(json{{"text", "  hi \u00a0"}}, "text"), "ok:  hi \u00a0");
  EXPECT_EQ(string_arg_outcome(json{{"text", " \t\u3000"}}, "text"), "err:missing `text`");
  EXPECT_EQ(string_arg_outcome(json{{"text", 7}}, "text"), "err:missing `text`");
  EXPECT_EQ(string_arg_outcome(json{{"text", nullptr}}, "text"), "err:missing `text`");
  // Arguments that are not an object are treated as lacking the key, even when they contain its
  // name.
  EXPECT_EQ(string_arg_outcome(json::array({"text"}), "text"), "err:missing `text`");
  EXPECT_EQ(string_arg_outcome(json("text"), "text"), "err:missing `text`");
  EXPECT_EQ(optional_string_arg(json{{"r", "  why  "}}, "r"), "why");
  EXPECT_EQ(optional_string_arg(json{{"r", "   "}}, "r"), std::nullopt);
}

TEST(Args, OptionalBool) {
  struct Case {
    json value;
    std::optional<bool> expected;
  } cases[] = {
      {true, true},        {false, false},         {" YES ", true}, {"Off", false},        {"1", true},
      {"0", false},        {"on", true},           {"no", false},   {1, std::nullopt},     {"maybe", std::nullopt},
      {"", std::nullopt},  {nullptr, std::nullopt}, {json::array(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(optional_bool_arg(json{{"k", c.value}}, "k"), c.expected) << c.value;
  EXPECT_EQ(optional_bool_arg(json::object(), "k"), std::nullopt);
  // Unlike the lenient reader above, this flag accepts only the JSON value true, so the string
  // "true" does not set it.
  EXPECT_TRUE(json_flag_arg(json{{"k", true}}, "k"));
  EXPECT_FALSE(json_flag_arg(json{{"k", "true"}}, "k"));
}

TEST(Args, U32ArgDefaultsAndClamps) {
  // Readable integers are clamped to 1..100, so 0 gives 1 and 250 gives 100. Negative numbers,
  // 7.0, padded strings and digits too long for 64 bits are unreadable and give the default 50.
  struct Case {
    std::optional<json> value;  // nullopt: absent
    std::uint32_t expected;
  } cases[] = {
      {std::nullopt, 50}, {0, 1},      {"+7", 7},  {"007", 7},    {" 7", 50},
      {"-3", 50},         {-3, 50},    {7.0, 50},  {250, 100},    {json(4294967296ull), 100},
      {"99999999999999999999", 50},    {"", 50},   {"+", 50},     {"-", 50},
      {"4294967296", 100},             {true, 50}, {"7 ", 50},
  };
  for (const auto& c : cases) {
    json args = json::object();
    if (c.value) args["limit"] = *c.value;
    EXPECT_EQ(u32_arg(args, "limit", 50, 1, 100), c.expected) << args.dump();
  }
  EXPECT_EQ(u32_arg(json::object(), "limit", 0, 1, 100), 1u);  // the default is clamped too
}

TEST(Args, OptionalRealAndPageOffset) {
  EXPECT_EQ(optional_f32_arg(json{{"c", 0.7}}, "c"), 0.7f);
  EXPECT_EQ(optional_f32_arg(json{{"c", "+0.5e1"}}, "c"), 5.0f);
  EXPECT_EQ(optional_f32_arg(json{{"c", 3}}, "c"), 3.0f);
  EXPECT_EQ(optional_f32_arg(json{{"c", " 0.5"}}, "c"), std::nullopt);
  EXPECT_EQ(optional_f32_arg(json{{"c", true}}, "c"), std::nullopt);
  auto nan = optional_f32_arg(json{{"c", "NaN"}}, "c");
  // NaN never equals itself, so it needs isnan, after asserting that a value exists.
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));

  EXPECT_EQ(page_offset_arg(json{{"o", 5}}, "o"), 5u);
  // 4294967301 is 2^32 + 5, so 5 remains.
  EXPECT_EQ(page_offset_arg(json{{"o", json(4294967301ull)}}, "o"), 5u);  // lowest 32 bits
  EXPECT_EQ(page_offset_arg(json{{"o", "5"}}, "o"), 0u);
  EXPECT_EQ(page_offset_arg(json{{"o", -5}}, "o"), 0u);
  EXPECT_EQ(page_offset_arg(json{{"o", 5.0}}, "o"), 0u);
}

TEST(Args, LineListsAndAliases) {
  EXPECT_EQ(split_lines_trimmed("a\r\n\r\n  b \n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(split_lines_trimmed(" \t\n\n  ").empty());
  // A carriage return inside a line is kept; only one at the line's edge is trimmed away.
  EXPECT_EQ(split_lines_trimmed("a\rb"), (std::vector<std::string>{"a\rb"}));
  EXPECT_TRUE(split_lines_trimmed("").empty());

  // An empty string under the first key yields no lines, so the next key is tried.
  EXPECT_EQ(first_string_list_arg(json{{"a", ""}, {"b", "x\r\n\n  y  "}}, {"a", "b"}),
            (std::vector<std::string>{"x", "y"}));
  // Blank and non-string elements are dropped, and since "z" remains, "b" is not consulted.
  EXPECT_EQ(first_string_list_arg(json{{"a", json::array({" ", 3, "z"})}, {"b", "w"}}, {"a", "b"}),
            (std::vector<std::string>{"z"}));
  EXPECT_TRUE(first_string_list_arg(json{{"a", 5}}, {"a", "b"}).empty());
}

TEST(Args, SharedRetrievalArgs) {
  // A blank stage takes the default, 100 tokens are raised to the minimum of 500 and 50 capsules
  // lowered to the maximum of 20.
  auto a = parse_shared_retrieval_args(json{{"stage", "   "}, {"budget_tokens", 100}, {"max_capsules", 50}}, 2500, 8);
  EXPECT_EQ(a.stage, "localization");
  EXPECT_EQ(a.budget_tokens, 500u);
  EXPECT_EQ(a.max_capsules, 20u);
  auto b = parse_shared_retrieval_args(json{{"stage", " review "}}, 2500, 8);
  EXPECT_EQ(b.stage, " review ");
  EXPECT_EQ(b.budget_tokens, 2500u);
  EXPECT_EQ(b.max_capsules, 8u);
}

TEST(Args, BrainUnavailableJson) {
  json j = brain_unavailable_json("/srv/data/repo", "boom");
  // The cut at 44 characters pins the key order without pinning the wording of the hints.
  EXPECT_EQ(util::json_compact(j).substr(0, 44), "{\"error\":\"boom\",\"initialized\":false,\"setup_h");
  EXPECT_EQ(j.at("setup_hints").size(), 3u);
  EXPECT_EQ(j.at("workspace"), "/srv/data/repo");
}

}  // namespace
}  // namespace morvane::mcp

namespace morvane::mcp {
namespace {

TEST(Args, MemoryAndProposalRows) {
  brain::MemoryRow m{"01H", "project", "fact", "t", 0.8f, 0, 0.0f};
  // A confidence of 0.8f prints as its widened double value. With no uses the ratio is null, as
  // there is nothing to divide by.
  EXPECT_EQ(util::json_compact(json_memory_row(m)),
            "{\"confidence\":0.800000011920929,\"kind\":\"fact\",\"memory_id\":\"01H\",\"scope\":\"project\","
            "\"text\":\"t\",\"use_count\":0,\"usefulness_ratio\":null,\"usefulness_score\":0.0}");
  m.usefulness_score = 1.5f;
  m.use_count = 3;
  // 1.5 over 3 uses gives 0.5.
  EXPECT_EQ(json_memory_row(m).at("usefulness_ratio"), 0.5);
  m.usefulness_score = std::numeric_limits<float>::quiet_NaN();
  // JSON has no NaN, so the score is written as null.
  EXPECT_EQ(util::json_compact(json_memory_row(m).at("usefulness_score")), "null");

  brain::ProposalRow p{"P1", "R1", "repo", "command", "x", "why", 0.15f, "pending", std::nullopt};
  EXPECT_EQ(util::json_compact(json_proposal_row(p)),
            "{\"decided_reason\":null,\"kind\":\"command\",\"proposal_id\":\"P1\",\"proposed_confidence\":"
            "0.15000000596046448,\"rationale\":\"why\",\"run_id\":\"R1\",\"scope\":\"repo\",\"status\":\"pending\","
            "\"text\":\"x\"}");
}

}  // namespace
}  // namespace morvane::mcp
