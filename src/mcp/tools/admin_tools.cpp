/*
 * Answers the status, config show, model list and model set tools for one workspace, working from
 * the root path on each call and keeping nothing in memory between calls. Status and model list
 * put up with trouble: a brain that cannot be opened is answered in-band, a failed count or
 * listing becomes zero or empty, and an unreadable configuration counts as no configured model.
 * Config show and model set stop with a ToolError naming the step that failed. Model set checks
 * the id, rewrites project.toml and then re-embeds, so a failure in the last step leaves the new
 * model already recorded.
 */
#include "mcp/tools/admin_tools.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include "brain/listing.h"
#include "brain/project.h"
#include "brain/review_listing.h"
#include "brain/runs.h"
#include "core/config.h"
#include "core/config_file.h"
#include "core/paths.h"
#include "core/util/error.h"
#include "core/util/fs.h"
#include "core/util/text.h"
#include "embed/embedder.h"
#include "embed/providers.h"
#include "embed/reindex.h"
#include "mcp/args.h"

namespace morvane::mcp {
namespace {

using nlohmann::json;

// The catalogue id a model-set argument names, or nullopt for an unknown one.
std::optional<std::string_view> model_set_target(std::string_view id) {
  std::string key = util::ascii_lower(util::trim(id));
  // The returned views point at string literals, not at `key`, so they stay valid after this
  // function ends. Input is trimmed and lowercased first, so " BGE-M3 " gives "bge-m3".
  if (key == "bge-small-en-v1.5" || key == "bge-small" || key == "default") return "bge-small-en-v1.5";
  if (key == "bge-m3" || key == "m3") return "bge-m3";
  if (key == "jina-v2-base-code" || key == "jina-code" || key == "jina-embeddings-v2-base-code") {
    return "jina-v2-base-code";
  }
  return std::nullopt;
}

// Turns a discovery failure into a ToolError with one fixed prefix, so model list and model set
// report it in the same words.
core::ProjectPaths discover_workspace(const std::filesystem::path& root) {
  try {
    return core::ProjectPaths::discover(root);
  } catch (const std::exception& e) {
    throw ToolError(std::string("discover workspace: ").append(error_text(e)));
  }
}

}  // namespace

json toml_text_to_json(std::string_view text) { return core::project_toml_to_json(text); }

namespace {

// Expects a statement with one text parameter and a count in its first column. A query that throws
// gives 0 just as an empty table does, so 0 alone does not prove that nothing is indexed.
std::uint64_t count_rows_for_root(brain::Connection& conn, const char* sql, const std::string& root_text) {
  try {
    brain::Statement stmt = conn.prepare(sql);
    stmt.bind(1, root_text);
    if (!stmt.step()) return 0;
    std::int64_t n = stmt.int64(0);
    // The cast would wrap a negative number: -1 would become 18446744073709551615.
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
  } catch (const std::exception&) {
    return 0;
  }
}

// Whether the workspace has no brain to open: no project can be discovered
// or it has no project.toml. Any other failure to open (an unreadable or
// damaged database, an I/O error, a configuration of another schema) is
// reported as itself, never as a brain that was not set up.
bool brain_not_set_up(const std::filesystem::path& root) {
  try {
    const core::ProjectPaths paths = core::ProjectPaths::discover(root);
    struct stat st {};
    // lstat looks at the entry itself, so a project.toml that is a dangling symbolic link still
    // counts as present. errno is read only after the call has failed, and a cause such as EACCES
    // gives false, which lets the real error text through.
    return ::lstat(paths.config_path.c_str(), &st) != 0 && errno == ENOENT;
  } catch (const std::exception&) {
    return true;
  }
}

// A listing that fails counts as empty: the status report never fails on it.
template <typename F>
auto or_empty(F&& list) -> decltype(list()) {
  try {
    return list();
  } catch (const std::exception&) {
    // The braces build the empty value of whatever type the listing returns, so the caller still
    // gets a container it can count and loop over.
    return {};
  }
}

}  // namespace

// Opening the project decides between the in-band "unavailable" answer and the full report. After
// that each count and listing fails on its own, so one broken part does not hide the others.
json brain_status(const std::filesystem::path& root, const json&, const SkillConfig&) {
  // Held in an optional so that the handle can be built inside the try block and still be used
  // after it.
  std::optional<brain::ProjectHandle> project;
  try {
    project.emplace(brain::load_project(root));
  } catch (const std::exception& e) {
    return brain_unavailable_json(root, brain_not_set_up(root) ? std::string(BRAIN_NOT_INITIALIZED) : std::string(error_text(e)));
  }
  std::error_code ec;
  // The counts compare repo_root as plain text, so the path is made canonical first: a root
  // reached through a symbolic link is looked up by the directory it leads to. If that fails, the
  // discovered root is used as it stands.
  std::filesystem::path canonical = std::filesystem::canonical(project->paths.root, ec);
  const std::string root_text = util::path_text(ec ? project->paths.root : canonical);
  const std::uint64_t files =
      count_rows_for_root(project->conn, "SELECT COUNT(*) FROM repo_files WHERE repo_root = ?1", root_text);
  const std::uint64_t manifests =
      count_rows_for_root(project->conn, "SELECT COUNT(*) FROM repo_manifests WHERE repo_root = ?1", root_text);

  auto memories = or_empty([&] { return brain::list_memories(root); });
  auto runs = or_empty([&] { return brain::list_runs(root); });
  // Both the rows and the pending count in the answer come from this one list, so the limit
  // applies to both.
  brain::ProposalFilter pending;
  pending.status = "pending";
  pending.limit = 20;
  auto proposals = or_empty([&] { return brain::list_proposals(root, pending); });
  brain::MemoryTopQuery top_query;
  top_query.min_uses = 1;
  top_query.limit = 10;
  auto top = or_empty([&] { return brain::list_memories_top(root, top_query); });

  json top_json = json::array();
  for (const auto& m : top) top_json.push_back(json_memory_row(m));
  json pending_json = json::array();
  for (const auto& p : proposals) pending_json.push_back(json_proposal_row(p));

  return json{
      {"brain_db", util::path_text(project->paths.brain_db_path)},
      {"counts",
       {{"memories", memories.size()},
        {"pending_proposals", proposals.size()},
        {"repo_indexed_files_for_current_root", files},
        {"repo_indexed_manifests_for_current_root", manifests},
        {"runs", runs.size()}}},
      {"initialized", true},
      {"pending_proposals", std::move(pending_json)},
      {"project_id", project->config.morvane.project_id},
      {"repo_root", util::path_text(project->paths.root)},
      {"top_memories", std::move(top_json)},
      {"usage",
       {{"curation",
         "Use morvane_brain_memory_proposals plus accept/reject tools to manage new memories; use "
         "morvane_brain_memory_invalidate for stale or harmful memories."},
        {"primary_next_step",
         "For Terminal-Bench tasks, call morvane_benchmark_context with the task text and dataset. For other tasks, "
         "call morvane_brain_context with the current task query to retrieve broker-ranked memory and repo capsules."},
        {"repo_indexing",
         "If repo_indexed_files_for_current_root is 0, call morvane_brain_ingest_repo before expecting repo_file "
         "capsules. This matters across Windows, WSL, and container path roots."}}},
  };
}

json brain_config_show(const std::filesystem::path& root, const json&, const SkillConfig&) {
  std::string raw;
  try {
    raw = brain::config_text(root);
  } catch (const std::exception& e) {
    throw ToolError(std::string("morvane brain config show: ").append(error_text(e)));
  }
  // Text that does not parse gives a null "config" while "ok" stays true, since "ok" only says
  // that the text was read. "raw" still lets the caller see what is there.
  json config = toml_text_to_json(raw);
  return json{{"config", std::move(config)}, {"ok", true}, {"raw", raw}};
}

json brain_model_list(const std::filesystem::path& root, const json&, const SkillConfig&) {
  core::ProjectPaths paths = discover_workspace(root);
  std::optional<std::string> configured;
  try {
    configured = brain::load_config(paths).embedder.model;
  } catch (const std::exception&) {
  }
  // The view borrows from `configured`, which has to outlive the call. With no configured model
  // the resolver is still asked, so "active" is filled in even when "configured" is null.
  std::string active(embed::resolve_embedder_id(configured ? std::optional<std::string_view>(*configured)
                                                           : std::nullopt));
  json models = json::array();
  for (const EmbeddingModelRow& m : EMBEDDING_MODELS) {
    // Rows are marked by exact id, so when the active id is not in the table no row is marked;
    // "active" in the answer still names it.
    models.push_back(json{{"active", m.id == active}, {"description", m.description}, {"dim", m.dim}, {"id", m.id}});
  }
  return json{
      {"active", active},
      {"configured", configured ? json(*configured) : json(nullptr)},
      {"models", std::move(models)},
      {"ok", true},
      {"usage",
       "Call morvane_brain_model_set to change the model. Note: a switch only affects new embeddings; restart the MCP "
       "server and run morvane_brain_reindex (or `morvane brain reindex --force` from the CLI) to re-embed existing "
       "memories."},
  };
}

json brain_model_set(const std::filesystem::path& root, const json& args, const SkillConfig&) {
  const std::string requested = string_arg(args, "id");
  // Only whether the id is known matters here; the catalogue id itself is dropped. The check runs
  // before the environment override is looked at, so an unknown id is refused even when the
  // override would have won.
  if (!model_set_target(requested)) {
    throw ToolError("unknown embedder id `" + requested + "`. Call morvane_brain_model_list for options.");
  }
  // An embedder override in the environment wins over the requested id.
  const std::string model(embed::resolve_embedder_id(std::string_view(requested)));

  core::ProjectPaths paths = discover_workspace(root);
  core::ProjectConfig config;
  try {
    // The whole configuration is loaded, one field is changed and everything is written back. A
    // failed load must therefore end the call, or the save would replace the user's other settings
    // with defaults.
    config = brain::load_config(paths);
  } catch (const std::exception& e) {
    throw ToolError(std::string("load config: ").append(error_text(e)));
  }
  const std::string previous = config.embedder.model;
  config.embedder.model = model;
  try {
    core::save_project_config(paths.config_path, config);
  } catch (const std::exception& e) {
    throw ToolError(std::string("write project.toml: ").append(error_text(e)));
  }

  const json* reindex = arg(args, "reindex");
  // Only a JSON false skips the re-embedding. A missing argument, the string "false" or the number
  // 0 all go on to the reindex below.
  if (reindex != nullptr && reindex->is_boolean() && !reindex->get<bool>()) {
    return json{{"model", model},
                {"note",
                 "Recorded in project.toml. Passed reindex:false, so existing memories keep their old embeddings "
                 "until you run morvane_brain_reindex or `morvane brain reindex --force`."},
                {"ok", true},
                {"previous", previous},
                {"reindexed", false}};
  }

  // This sits outside the try block below, so anything thrown here leaves without the "reindex
  // after model set" prefix. project.toml has already been written by now.
  std::shared_ptr<embed::Embedder> embedder = embed::open_embedder_for_model(model);
  embed::ReindexReport report;
  try {
    report = embed::reindex_all_with_embedder(root, embed::ReindexOptions{}, *embedder);
  } catch (const std::exception& e) {
    throw ToolError(std::string("reindex after model set: ").append(error_text(e)));
  }
  const char* note =
      report.embedder_noop
          ? "Recorded, but this is a lean (no-embeddings) build so no vectors were produced. Reinstall a build with "
            "embeddings enabled to get semantic retrieval."
          : "Recorded and existing memories re-embedded with the new model. Restart the MCP server so its retrieval "
            "query embedder also switches (until then, retrieval falls back to FTS for the migrated rows).";
  // "updated" adds both stores: 12 project rows and 3 user rows give 15. A build without
  // embeddings still answers "ok" true, because the model was recorded, but with "reindexed"
  // false.
  return json{{"embedder_noop", report.embedder_noop},
              {"model", model},
              {"note", note},
              {"ok", true},
              {"previous", previous},
              {"reindexed", !report.embedder_noop},
              {"updated", report.project.updated + report.user.updated}};
}

}  // namespace morvane::mcp
