/*
 * Holds the two fixed sets of tool names the server may expose and picks one by whether ingest is
 * configured. The larger set is built from the smaller, so a name added to remote_tools() appears
 * in both.
 */
#include "remote/catalog.h"

namespace morvane::remote::catalog {

namespace {

const ToolAllowlist& remote_tools() {
  // The set stores views, not strings, so names put in it must outlive it; string literals do.
  static const ToolAllowlist tools = {
      "morvane_brain_status",
      "morvane_brain_insights",
      "morvane_brain_context",
      "morvane_brain_record",
      "morvane_brain_memory_search",
      "morvane_brain_memory_list",
      "morvane_brain_memory_top",
      "morvane_brain_memory_add",
      "morvane_brain_memory_proposals",
      "morvane_brain_memory_accept",
      "morvane_brain_memory_reject",
      "morvane_brain_memory_invalidate",
      "morvane_brain_memory_blame",
      "morvane_brain_memory_conflicts",
      "morvane_brain_conflict_resolve",
      "morvane_brain_prune",
      "morvane_brain_config_show",
      "morvane_brain_model_list",
      "morvane_benchmark_context",
      "morvane_benchmark_record_outcome",
  };
  return tools;
}

const ToolAllowlist& remote_tools_with_ingest() {
  static const ToolAllowlist tools = [] {
    // The insert goes into a copy, which keeps the ingest tool out of the base set that
    // allowlist(false) returns.
    ToolAllowlist copy = remote_tools();
    copy.insert(INGEST_TOOL);
    return copy;
  }();
  return tools;
}

}  // namespace

const ToolAllowlist& allowlist(bool ingest_configured) {
  return ingest_configured ? remote_tools_with_ingest() : remote_tools();
}

}  // namespace morvane::remote::catalog
