/*
 * Fixes which tools the remote server exposes, with and without repository ingest. The expected
 * names are written out in full and compared with the sets in iteration order, so an added,
 * missing or misplaced name fails. Further tests check that lookups are exact and that each
 * exposed name belongs to a tool the catalogue defines.
 */
#include "remote/catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/catalogue.h"

namespace morvane::remote::catalog {
namespace {

// Kept in byte order, because the tests compare it element by element with a sorted set. A new
// name has to go in at its sorted place.
const std::vector<std::string_view> EXPOSED = {
    "morvane_benchmark_context",      "morvane_benchmark_record_outcome", "morvane_brain_config_show",
    "morvane_brain_conflict_resolve", "morvane_brain_context",            "morvane_brain_insights",
    "morvane_brain_memory_accept",    "morvane_brain_memory_add",         "morvane_brain_memory_blame",
    "morvane_brain_memory_conflicts", "morvane_brain_memory_invalidate",  "morvane_brain_memory_list",
    "morvane_brain_memory_proposals", "morvane_brain_memory_reject",      "morvane_brain_memory_search",
    "morvane_brain_memory_top",       "morvane_brain_model_list",         "morvane_brain_prune",
    "morvane_brain_record",           "morvane_brain_status",
};

TEST(Allowlist, WithoutIngestTwentyToolsInByteOrder) {
  const ToolAllowlist& set = allowlist(false);
  EXPECT_EQ(std::vector<std::string_view>(set.begin(), set.end()), EXPOSED);
}

TEST(Allowlist, WithIngestAddsOnlyTheIngestTool) {
  std::vector<std::string_view> expected = EXPOSED;
  // Index 5 is the sorted place for this name: it comes after "morvane_brain_context" and before
  // "morvane_brain_insights", as g sorts before s.
  expected.insert(expected.begin() + 5, "morvane_brain_ingest_repo");
  const ToolAllowlist& set = allowlist(true);
  EXPECT_EQ(std::vector<std::string_view>(set.begin(), set.end()), expected);
  EXPECT_EQ(&allowlist(true), &set);  // one process-wide set
  // Asking for the set with ingest must not add the tool to the set without it.
  EXPECT_EQ(allowlist(false).count("morvane_brain_ingest_repo"), 0u);
}

TEST(Allowlist, NeverExposedAndExactMatch) {
  for (bool ingest : {false, true}) {
    const ToolAllowlist& set = allowlist(ingest);
    // The last three names are variants of an exposed one, in capitals, with a trailing space and
    // with one capital letter, so any folding or trimming in the lookup would let them in.
    for (std::string_view name : {"morvane_brain_cite", "morvane_bridge_status", "morvane_skills_search",
                                  "morvane_bridge_import", "morvane_bridge_export", "morvane_bridge_sync",
                                  "morvane_plugin_install", "morvane_brain_model_set", "morvane_brain_reindex",
                                  "MORVANE_BRAIN_STATUS", "morvane_brain_status ", "morvane_brain_Status"}) {
      EXPECT_EQ(set.count(name), 0u) << name;
    }
  }
}

TEST(Allowlist, EveryExposedNameIsACatalogueTool) {
  const nlohmann::json defs = mcp::tool_definitions();
  std::set<std::string> names;
  for (const auto& d : defs) names.insert(d.at("name").get<std::string>());
  // A misspelt or renamed entry in the allowlist would be missing from the catalogue's names and
  // is reported here by name.
  for (std::string_view n : allowlist(true)) EXPECT_EQ(names.count(std::string(n)), 1u) << n;
}

}  // namespace
}  // namespace morvane::remote::catalog
