/*
 * Lets the model record lessons, add and list memories, reject proposals and look through
 * conflicts. Handlers validate or default their arguments, call one brain function and shape the
 * outcome as JSON. Recording answers a missing lesson or a brain failure in band, while the other
 * handlers throw ToolError with a prefix naming the command. Recording also goes through the
 * propose-or-merge path, so its answer depends on what the brain decided, whereas adding calls the
 * brain's add function directly.
 */
#include "mcp/tools/memory_tools.h"

#include <algorithm>
#include <string>
#include <vector>

#include "brain/listing.h"
#include "brain/memory_add.h"
#include "brain/proposals.h"
#include "brain/review_listing.h"
#include "core/memory.h"
#include "core/util/text.h"
#include "mcp/args.h"

namespace morvane::mcp {
namespace {

using nlohmann::json;

// Called from catch blocks. Being noreturn, it tells the compiler that code after the try block
// runs only when the brain call succeeded.
[[noreturn]] void fail_with_prefix(const char* prefix, const std::exception& e) {
  throw ToolError(std::string(prefix) + std::string(error_text(e)));
}

const char* RECORD_USAGE =
    "Pass a concrete, actionable rule, e.g. {\"lesson\":\"Never open a SQLite WAL DB before fixing the WAL \u2014 it "
    "deletes the WAL on close\",\"tags\":[\"sqlite\",\"wal\",\"recovery\"]}.";

}  // namespace

// Builds one text from the lesson, tags and context, then lets the brain add, propose, merge or
// recognise it. The result field names that outcome, and callers should read it before looking for
// an id.
json morvane_brain_record(const std::filesystem::path& root, const json& args, const SkillConfig&) {
  std::optional<std::string> lesson = optional_string_arg(args, "lesson");
  if (!lesson) return json{{"error", "missing `lesson`"}, {"ok", false}, {"usage", RECORD_USAGE}};

  std::vector<std::string> tags;
  if (const json* t = arg(args, "tags"); t != nullptr && t->is_array()) {
    for (const json& e : *t) {
      // Elements that are not strings are skipped, so one bad tag does not lose the lesson.
      if (e.is_string()) tags.push_back(e.get<std::string>());
    }
  }
  std::optional<std::string> context = optional_string_arg(args, "context");

  float confidence = 0.8f;
  if (const json* c = arg(args, "confidence"); c != nullptr && c->is_number()) {
    double v = c->get<double>();
    // A confidence of 1.5 is stored as 1.0 and -1 as 0.0; a missing or non-numeric one stays at
    // 0.8. The value matters to the outcome, since low confidence can leave the lesson as a
    // proposal.
    confidence = static_cast<float>(std::clamp(v, 0.0, 1.0));
  }

  std::string kind_text = "semantic_operator";
  if (const json* k = arg(args, "kind"); k != nullptr && k->is_string()) kind_text = k->get<std::string>();
  // Words other than the two tested below, the default included, are stored as Fact without an
  // error. The answer still echoes the word that was sent, so it can differ from the stored kind.
  core::MemoryKind kind = core::MemoryKind::Fact;
  if (kind_text == "convention") kind = core::MemoryKind::Convention;
  if (kind_text == "anti_pattern") kind = core::MemoryKind::FailurePattern;

  std::string stored;
  // Tags and context travel inside the memory text, because the brain call has no separate
  // parameters for them. Tags "sqlite" and "wal", lesson "Fix the WAL" and context "recovery" give
  // "[tags: sqlite wal] Fix the WAL (context: recovery)". Without tags or context the matching
  // part is left out entirely.
  if (!tags.empty()) {
    stored += "[tags: ";
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (i > 0) stored += ' ';
      stored += tags[i];
    }
    stored += "] ";
  }
  stored += *lesson;
  if (context) stored += " (context: " + *context + ")";

  brain::ProposeOrMergeOutcome outcome;
  try {
    // Lessons recorded here go to the project scope; there is no argument to choose another.
    outcome = brain::propose_or_merge_memory(root, core::MemoryScope::Project, kind, stored, confidence,
                                             "lesson from morvane_brain_record");
  } catch (const std::exception& e) {
    return json{{"error", std::string(error_text(e))}, {"ok", false}};
  }

  // Returns the bare lesson, not the decorated text that was handed to the brain. The outcome's
  // own fields are added below.
  json out{{"kind", kind_text}, {"lesson", *lesson}, {"ok", true}, {"tags", tags}};
  switch (outcome.kind) {
    case brain::ProposeOrMergeKind::Added:
      out["memory_id"] = outcome.id;
      out["result"] = "added";
      out["usage"] = "Memory accepted into brain. Future morvane_brain_context calls with matching queries will "
                     "retrieve it.";
      break;
    case brain::ProposeOrMergeKind::Proposed:
      // A proposal is not yet a memory, so its id goes under a different key; this is the kind of
      // id the reject tool expects.
      out["proposal_id"] = outcome.id;
      out["result"] = "proposed";
      out["usage"] = "Memory proposed for review (low confidence). Run `morvane brain memory review` to accept or "
                     "reject.";
      break;
    case brain::ProposeOrMergeKind::Merged:
      out["memory_id"] = outcome.id;
      out["result"] = "merged";
      out["usage"] = "Similar memory already exists and was updated with this lesson. No duplicate created.";
      break;
    case brain::ProposeOrMergeKind::Duplicate:
      out["memory_id"] = outcome.id;
      out["result"] = "duplicate";
      out["usage"] = "Identical memory already in brain. No write needed.";
      break;
  }
  return out;
}

// Stores the text as given, without the tag and context decoration used when recording a lesson.
json morvane_brain_memory_add(const std::filesystem::path& root, const json& args, const SkillConfig&) {
  const std::string scope_text = string_arg(args, "scope");
  // Scope, kind and text are all read before the try block, so their errors come out without the
  // prefix and nothing has been written yet.
  core::MemoryScope scope = core::parse_memory_scope(scope_text);
  std::string kind_text = "fact";
  // Only a missing or non-string kind falls back to "fact". Any string goes to the parser, unlike
  // in the recording tool, which maps unfamiliar words to Fact.
  if (const json* k = arg(args, "kind"); k != nullptr && k->is_string()) kind_text = k->get<std::string>();
  core::MemoryKind kind = core::parse_memory_kind(kind_text);
  const std::string text = string_arg(args, "text");
  std::string memory_id;
  try {
    memory_id = brain::add_memory(root, scope, kind, text);
  } catch (const std::exception& e) {
    fail_with_prefix("morvane brain memory add: ", e);
  }
  // Kind and scope are rendered from the parsed values, so the answer shows what was passed to the
  // brain.
  return json{{"kind", core::to_string(kind)},
              {"memory_id", memory_id},
              {"scope", core::to_string(scope)},
              {"text", text}};
}

json morvane_brain_memory_list(const std::filesystem::path& root, const json& args, const SkillConfig&) {
  brain::MemoryListQuery query;
  // The default page is 50 rows, within a range of 1 to 100.
  query.limit = u32_arg(args, "limit", 50, 1, 100);
  query.offset = page_offset_arg(args, "offset");
  query.scope = optional_string_arg(args, "scope");
  std::vector<brain::MemoryRow> rows;
  try {
    rows = brain::list_memories_with(root, query);
  } catch (const std::exception& e) {
    fail_with_prefix("morvane brain memory list: ", e);
  }
  json memories = json::array();
  for (const auto& r : rows) memories.push_back(json_memory_row(r));
  // The count covers the rows on this page, not the whole brain. Limit and offset are the values
  // actually used in the query, so the next page starts at offset plus limit.
  return json{{"count", rows.size()},
              {"limit", query.limit},
              {"memories", std::move(memories)},
              {"offset", query.offset},
              {"usage",
               "Page with limit+offset. Use morvane_brain_memory_search to find by text, morvane_brain_memory_top for "
               "outcome-ranked trust signals, and morvane_brain_memory_invalidate to retire stale memories."}};
}

json morvane_brain_memory_reject(const std::filesystem::path& root, const json& args, const SkillConfig&) {
  const std::string proposal_id = string_arg(args, "proposal_id");
  // The reason is optional: a missing one is passed on as absent and does not block the rejection.
  std::optional<std::string> reason = optional_string_arg(args, "reason");
  try {
    brain::reject_proposal(root, proposal_id, reason);
  } catch (const std::exception& e) {
    fail_with_prefix("morvane brain memory reject: ", e);
  }
  // The reason key is present in every successful answer, as null when none was given.
  return json{{"proposal_id", proposal_id},
              {"reason", reason ? json(*reason) : json(nullptr)},
              {"status", "rejected"}};
}

// Lists conflicts without settling them; the usage text sends the operator to the command line for
// that.
json morvane_brain_memory_conflicts(const std::filesystem::path& root, const json& args, const SkillConfig&) {
  std::uint32_t limit = 50;
  if (const json* l = arg(args, "limit")) {
    // A negative, fractional or non-numeric limit is ignored and leaves 50 in place, while 0 is
    // passed through.
    if (l->is_number_unsigned()) {
      limit = static_cast<std::uint32_t>(l->get<std::uint64_t>());
    } else if (l->is_number_integer() && l->get<std::int64_t>() >= 0) {
      limit = static_cast<std::uint32_t>(l->get<std::int64_t>());
    }
  }
  std::vector<brain::ScopedConflict> conflicts;
  try {
    conflicts = brain::list_conflicts(root, limit);
  } catch (const std::exception& e) {
    fail_with_prefix("morvane brain memory conflicts: ", e);
  }
  json list = json::array();
  for (const auto& c : conflicts) list.push_back(brain::scoped_conflict_json(c));
  // Here open_count is the length of the returned list, and limit shows the bound given to the
  // brain call.
  return json{
      {"conflicts", std::move(list)},
      {"limit", limit},
      {"ok", true},
      {"open_count", conflicts.size()},
      {"usage",
       {{"how_to_use",
         "Walk the list and look for pairs whose new_text directly contradicts existing_text (for example 'use tabs "
         "for indentation' vs 'use spaces for indentation'). For each true contradiction, the operator settles it "
         "from the CLI with `morvane brain memory conflicts --resolve <conflict_id> "
         "<kept_new|kept_existing|kept_both>`. Resolution happens off this read-only MCP tool to keep the audit "
         "trail centralized."},
        {"next_steps",
         json::array({"If both memories are correct in different contexts, choose kept_both \u2014 neither is "
                      "invalidated.",
                      "If the new memory supersedes the existing one, choose kept_new \u2014 the existing memory is "
                      "invalidated.",
                      "If the existing memory is the authoritative version, choose kept_existing \u2014 the new "
                      "memory is invalidated.",
                      "If the list looks suspiciously empty: a) you may be on the lean build where conflict "
                      "detection is a no-op, or b) no contradictory writes have happened yet."})}}},
  };
}

}  // namespace morvane::mcp
