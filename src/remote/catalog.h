// The tools this server exposes: twenty brain and benchmark tools, plus the
// repository ingest tool when server-side ingest is configured. The citation,
// bridge, skills, plugin, model-choice and reindex tools are never exposed.
#pragma once

#include <set>
#include <string_view>

namespace morvane::remote::catalog {

// Ordered (ascending byte order) set of static tool names; membership is
// exact, byte for byte.
using ToolAllowlist = std::set<std::string_view>;

inline constexpr std::string_view INGEST_TOOL = "morvane_brain_ingest_repo";

// REMOTE_TOOLS (20 names) or REMOTE_TOOLS_WITH_INGEST (21 names). Built once
// on first use (thread-safe static initialisation), then read without locks;
// the reference stays valid for the life of the process.
const ToolAllowlist& allowlist(bool ingest_configured);

}  // namespace morvane::remote::catalog
