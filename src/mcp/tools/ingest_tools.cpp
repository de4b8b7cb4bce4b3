/*
 * Runs the two bulk operations that fill the brain: re-embedding stored memories and indexing a
 * repository's files. Each handler turns loose JSON arguments into typed options or a path, makes
 * one call and reduces its report to a few fields. Failures are rethrown as ToolError, so a
 * returned object means the operation finished.
 */
#include "mcp/tools/ingest_tools.h"

#include <optional>
#include <string>

#include "brain/ingest.h"
#include "core/util/fs.h"
#include "embed/reindex.h"
#include "mcp/args.h"

namespace morvane::mcp {
namespace {

using nlohmann::json;

constexpr std::string_view DEFAULT_REINDEX_SCOPE = "all";
constexpr std::string_view INGEST_USAGE =
    "After ingest, call morvane_brain_context with the task query to retrieve repo-aware capsules.";

// A non-negative JSON integer; anything else (fractions, strings, negative
// numbers) gives no limit.
std::optional<std::size_t> limit_arg(const json& args) {
  const json* v = arg(args, "limit");
  if (v == nullptr) return std::nullopt;
  // Parsed non-negative integers are held as unsigned; the signed check below covers values built
  // from signed C++ integers. A limit of 0 is passed on as 0, not as "no limit", whereas 5.0 is a
  // fraction type and gives no limit.
  if (v->is_number_unsigned()) return static_cast<std::size_t>(v->get<std::uint64_t>());
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::size_t>(v->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

json brain_reindex(const std::filesystem::path& root, const json& args, const SkillConfig&) {
  const std::string scope_text = optional_string_arg(args, "scope").value_or(std::string(DEFAULT_REINDEX_SCOPE));
  embed::ReindexOptions options;
  try {
    // Parsed in its own try block, before any reindexing starts, so a bad scope is reported in the
    // parser's words without the reindex prefix.
    options.scope = embed::parse_reindex_scope(scope_text);
  } catch (const std::exception& e) {
    throw ToolError(std::string(error_text(e)));
  }
  options.dry_run = json_flag_arg(args, "dry_run");
  options.force = json_flag_arg(args, "force");
  options.limit = limit_arg(args);

  embed::ReindexReport report;
  try {
    report = embed::reindex_all(root, options);
  } catch (const std::exception& e) {
    throw ToolError(std::string("morvane brain reindex: ").append(error_text(e)));
  }
  // Project and user brains are reported as one figure: 4 project and 2 user candidates give 6.
  return json{{"candidates", report.project.candidates + report.user.candidates},
              {"embedder_noop", report.embedder_noop},
              {"model", report.model},
              {"ok", true},
              {"updated", report.project.updated + report.user.updated}};
}

json brain_ingest_repo(const std::filesystem::path& root, const json& args, const SkillConfig&) {
  std::filesystem::path target = root;
  if (std::optional<std::string> path = optional_string_arg(args, "path")) {
    const std::filesystem::path given(*path);
    // A relative path is resolved against the workspace root rather than the process's current
    // directory.
    target = given.is_absolute() ? given : root / given;
  }
  brain::RepoIngestSummary summary;
  try {
    summary = brain::ingest_repo(target);
  } catch (const std::exception& e) {
    throw ToolError(std::string("morvane brain ingest repo: ").append(error_text(e)));
  }
  // The repository root comes from the ingest summary, so it names what was indexed and not
  // necessarily the path that was sent.
  return json{{"indexed_files", summary.indexed_files},
              {"manifests", summary.manifests},
              {"repo_root", util::path_text(summary.repo_root)},
              {"skipped_files", summary.skipped_files},
              {"usage", INGEST_USAGE}};
}

}  // namespace morvane::mcp
