/*
 * Dispatches a tool call by looking its name up in a fixed table and running the handler found
 * there. The workspace root, the arguments and the skill configuration are handed on without
 * inspection, and the handler's result is returned as it is. Failures travel as exceptions, both
 * those raised here for names that cannot be served and those a handler lets out.
 */
#include "mcp/call_tool.h"

#include <array>
#include <string>

#include "core/util/error.h"
#include "mcp/args.h"
#include "mcp/tools/admin_tools.h"
#include "mcp/tools/benchmark_tools.h"
#include "mcp/tools/bridge_tools.h"
#include "mcp/tools/context_tool.h"
#include "mcp/tools/feedback_tools.h"
#include "mcp/tools/handlers.h"
#include "mcp/tools/ingest_tools.h"
#include "mcp/tools/memory_tools.h"
#include "mcp/tools/review_tools.h"

namespace morvane::mcp {
namespace {

using nlohmann::json;

// One row of the table below. The table's length is part of its type: an extra row without a
// larger count does not compile, while a larger count without a row leaves an entry with an empty
// name and no handler.
struct Route {
  std::string_view name;
  ToolHandler handler;  // nullptr: the tool exists in the catalogue but this build has no handler for it
};

// In catalogue order.
const std::array<Route, 30> ROUTES = {{
    {"morvane_brain_status", brain_status},
    {"morvane_brain_context", brain_context},
    {"morvane_brain_cite", brain_cite},
    {"morvane_brain_record", morvane_brain_record},
    {"morvane_benchmark_context", benchmark_context},
    {"morvane_benchmark_record_outcome", benchmark_record_outcome},
    {"morvane_brain_memory_list", morvane_brain_memory_list},
    {"morvane_brain_memory_top", brain_memory_top},
    {"morvane_brain_memory_add", morvane_brain_memory_add},
    {"morvane_brain_memory_proposals", brain_memory_proposals},
    {"morvane_brain_memory_accept", brain_memory_accept},
    {"morvane_brain_memory_reject", morvane_brain_memory_reject},
    {"morvane_brain_memory_invalidate", brain_memory_invalidate},
    {"morvane_brain_memory_blame", brain_memory_blame},
    {"morvane_brain_memory_conflicts", morvane_brain_memory_conflicts},
    {"morvane_brain_ingest_repo", brain_ingest_repo},
    {"morvane_bridge_status", bridge_status},
    {"morvane_skills_search", skills_search},
    {"morvane_bridge_import", bridge_import},
    {"morvane_bridge_export", bridge_export},
    {"morvane_bridge_sync", bridge_sync_tool},
    {"morvane_plugin_install", plugin_install},
    {"morvane_brain_model_list", brain_model_list},
    {"morvane_brain_model_set", brain_model_set},
    {"morvane_brain_reindex", brain_reindex},
    {"morvane_brain_memory_search", brain_memory_search},
    {"morvane_brain_conflict_resolve", brain_conflict_resolve},
    {"morvane_brain_prune", brain_prune},
    {"morvane_brain_config_show", brain_config_show},
    {"morvane_brain_insights", brain_insights},
}};

}  // namespace

// Compares names exactly, including case, and stops at the first match, so a second row with the
// same name would never run.
json call_tool(std::string_view name, json args, const std::filesystem::path& root, const SkillConfig& skills) {
  for (const Route& r : ROUTES) {
    if (r.name != name) continue;
    // Must come before the call below. The separate message lets a caller tell a listed tool
    // without a handler from a misspelt name.
    if (r.handler == nullptr) {
      throw morvane::Error("tool `" + std::string(name) + "` is not available in this build");
    }
    return r.handler(root, args, skills);
  }
  throw morvane::Error("unknown Morvane MCP tool `" + std::string(name) + "`");
}

}  // namespace morvane::mcp
