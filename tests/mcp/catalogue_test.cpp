/*
 * Pins the tool catalogue that tool_definitions() returns, so that a changed name, position,
 * argument or wording fails a test. One test walks the whole array and checks the rules shared by
 * every tool plus overall totals, a second checks argument counts and required lists for chosen
 * tools, and a third compares exact text. Each test fetches its own copy of the array. Tools are
 * addressed by position throughout, so inserting or moving one shifts the indexes used in all
 * three tests.
 */
#include "mcp/catalogue.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/util/json.h"

namespace morvane::mcp {
namespace {

using nlohmann::json;

// Position is part of the expectation: entry i must equal the name of tool i, so entry 3 is
// morvane_brain_record and the index 3 used further down means that tool.
const std::vector<std::string> kExpectedNames = {
    "morvane_brain_status",           "morvane_brain_context",          "morvane_brain_cite",
    "morvane_brain_record",           "morvane_benchmark_context",      "morvane_benchmark_record_outcome",
    "morvane_brain_memory_list",      "morvane_brain_memory_top",       "morvane_brain_memory_add",
    "morvane_brain_memory_proposals", "morvane_brain_memory_accept",    "morvane_brain_memory_reject",
    "morvane_brain_memory_invalidate", "morvane_brain_memory_blame",    "morvane_brain_memory_conflicts",
    "morvane_brain_ingest_repo",      "morvane_bridge_status",          "morvane_skills_search",
    "morvane_bridge_import",          "morvane_bridge_export",          "morvane_bridge_sync",
    "morvane_plugin_install",         "morvane_brain_model_list",       "morvane_brain_model_set",
    "morvane_brain_reindex",          "morvane_brain_memory_search",    "morvane_brain_conflict_resolve",
    "morvane_brain_prune",            "morvane_brain_config_show",      "morvane_brain_insights",
};

TEST(Catalogue, NamesInOrderAndShapes) {
  json tools = tool_definitions();
  ASSERT_TRUE(tools.is_array());
  // Fatal on purpose: the loop below indexes kExpectedNames by tool position, so a wrong count
  // must stop the test first.
  ASSERT_EQ(tools.size(), TOOL_COUNT);
  // A second call must build a deeply equal array, so the result cannot depend on earlier calls.
  EXPECT_EQ(tools, tool_definitions());

  std::set<std::string> seen;
  std::size_t properties = 0, described = 0, with_required = 0;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const json& t = tools[i];
    EXPECT_EQ(t.size(), 3u);
    EXPECT_EQ(t.at("name"), kExpectedNames[i]) << i;
    // insert() reports false for a name already in the set, which catches duplicates.
    EXPECT_TRUE(seen.insert(t.at("name").get<std::string>()).second);
    const json& schema = t.at("inputSchema");
    EXPECT_EQ(schema.at("type"), "object");
    ASSERT_TRUE(schema.at("properties").is_object());
    if (schema.contains("required")) {
      ++with_required;
      // A tool without mandatory arguments leaves the key out instead of giving an empty list, and
      // every required name must be a declared property.
      EXPECT_FALSE(schema.at("required").empty());
      for (const json& r : schema.at("required")) EXPECT_TRUE(schema.at("properties").contains(r.get<std::string>()));
    }
    for (const auto& [name, prop] : schema.at("properties").items()) {
      ++properties;
      if (prop.contains("description")) ++described;
      // Exactly one of the two keys must be present: a property has either a single type or a
      // oneOf list of alternatives.
      EXPECT_EQ(prop.contains("oneOf"), !prop.contains("type")) << name;
    }
  }
  // Totals over all tools, so adding one described optional argument raises this and the next
  // count by one but leaves with_required alone.
  EXPECT_EQ(properties, 103u);
  EXPECT_EQ(described, 29u);
  EXPECT_EQ(with_required, 16u);
}

// Array comparison is order-sensitive, so for tool 8 the list must be scope then text; the reverse
// would fail.
TEST(Catalogue, ArgumentCountsAndRequiredLists) {
  json tools = tool_definitions();
  struct Case {
    std::size_t index;
    std::size_t props;
    json required;  // null when the key must be absent
  };
  const std::vector<Case> cases = {
      {0, 0, nullptr},
      {1, 7, json::array({"query"})},
      {3, 5, json::array({"lesson", "tags"})},
      {5, 25, json::array({"task"})},
      {6, 1, nullptr},
      {8, 3, json::array({"scope", "text"})},
      {16, 0, nullptr},
      {19, 3, json::array({"selection", "target"})},
      {22, 0, nullptr},
      {24, 4, nullptr},
      {26, 2, json::array({"conflict_id", "resolution"})},
      {28, 0, nullptr},
      {29, 3, nullptr},
  };
  for (const Case& c : cases) {
    const json& schema = tools[c.index].at("inputSchema");
    EXPECT_EQ(schema.at("properties").size(), c.props) << c.index;
    if (c.required.is_null()) {
      EXPECT_FALSE(schema.contains("required")) << c.index;
    } else {
      EXPECT_EQ(schema.at("required"), c.required) << c.index;
    }
  }
}

TEST(Catalogue, TextOfSchemas) {
  json tools = tool_definitions();
  // Key order is byte order; float bounds keep their fraction; integer
  // bounds stay integers.
  EXPECT_EQ(util::json_compact(tools[1].at("inputSchema").at("properties").at("min_score")),
            "{\"description\":\"Skip threshold \u2014 if the best capsule scores below this, return empty (zero "
            "tokens injected). Default 0.15.\",\"maximum\":1.0,\"minimum\":0.0,\"type\":\"number\"}");
  EXPECT_EQ(util::json_compact(tools[1].at("inputSchema").at("properties").at("max_capsules")),
            "{\"description\":\"Hard cap on returned capsules. Default 3.\",\"maximum\":20,\"minimum\":1,"
            "\"type\":\"integer\"}");
  // This argument takes either an array of strings or one plain string, so it has oneOf and no
  // top-level type.
  EXPECT_EQ(util::json_compact(tools[5].at("inputSchema").at("properties").at("commands")),
            "{\"oneOf\":[{\"items\":{\"type\":\"string\"},\"type\":\"array\"},{\"type\":\"string\"}]}");
  EXPECT_EQ(util::json_compact(tools[4].at("inputSchema").at("properties").at("dataset")),
            "{\"default\":\"terminal-bench/terminal-bench-2\",\"type\":\"string\"}");
  std::string props;
  // Joins the keys in iteration order; the seven names match the count of 7 expected for tool 1
  // above.
  for (const auto& [name, _] : tools[1].at("inputSchema").at("properties").items()) props += name + ",";
  EXPECT_EQ(props, "budget_tokens,max_capsules,min_score,prefer_roles,query,stage,tags,");
  // The stage argument differs between tools: tool 4 accepts one value more than tool 1.
  EXPECT_EQ(tools[4].at("inputSchema").at("properties").at("stage").at("enum").size(), 6u);
  EXPECT_EQ(tools[1].at("inputSchema").at("properties").at("stage").at("enum").size(), 5u);
  // Unlike object keys, enum values keep their listed order, here project, user, all, which is not
  // alphabetical.
  EXPECT_EQ(tools[24].at("inputSchema").at("properties").at("scope").at("enum"),
            json::array({"project", "user", "all"}));
  EXPECT_EQ(util::json_compact(tools[25].at("inputSchema").at("properties").at("offset")),
            "{\"minimum\":0,\"type\":\"integer\"}");
  // Non-ASCII texts survive intact.
  EXPECT_NE(tools[3].at("description").get<std::string>().find("\u22650.7"), std::string::npos);
  EXPECT_NE(tools[13].at("description").get<std::string>().find("\u00b11.0"), std::string::npos);
}

}  // namespace
}  // namespace morvane::mcp
