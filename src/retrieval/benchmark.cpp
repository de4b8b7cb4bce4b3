/*
 * Handles benchmark knowledge in both directions: it writes outcomes and proposals as memory
 * texts, and it recognises such texts in retrieved capsules to rank them into a playbook. The two
 * halves are tied together by plain text. Markers such as "memory_role=", "status=" and the task
 * slug are written by one and searched for, in lower case, by the other, so their wording has to
 * change on both sides together. build_benchmark_context joins the reading half: it sorts,
 * filters, counts and finally renders the capsules.
 */
#include "retrieval/benchmark.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/util/blake3_hash.h"
#include "core/util/numbers.h"
#include "core/util/text.h"
#include "core/util/utf8.h"

namespace morvane::retrieval {
namespace {

// Known Terminal-Bench task names; the first one found in a text wins, so
// the order matters.
constexpr std::array<std::string_view, 16> KNOWN_TASK_SLUGS = {
    "make-mips-interpreter",   "circuit-fibsqrt",         "build-pov-ray",  "overfull-hbox",
    "distribution-search",     "break-filter-js-from-html", "video-processing", "protein-assembly",
    "path-tracing",            "compile-compcert",        "log-summary-date-ranges", "openssl-selfsigned-cert",
    "dna-assembly",            "caffe-cifar-10",          "install-windows-3-11", "vulnerable-secret",
};

// Hyphenated words of the benchmark tooling itself, which name no task.
constexpr std::array<std::string_view, 12> NON_SLUG_WORDS = {
    "full-warm",     "task-slug",     "cold-brain",    "morvane-mcp",   "warm-policy",    "morvane-brain",
    "codex-morvane", "reactive-warm", "brain-context", "terminal-bench", "terminal-bench-2", "benchmark-context",
};

// Measured after the outer hyphens are gone: "gcc-9" has 5 bytes and is refused, "gcc-12" has 6
// and passes.
constexpr std::size_t MIN_DERIVED_SLUG_BYTES = 6;
constexpr std::string_view UNKNOWN_SLUG = "unknown";
// A slug-less outcome names its task by its first words and a digest.
constexpr std::size_t OUTCOME_TASK_CHARS = 200;
// 16 hex digits keep 64 bits of the digest, enough to tell tasks apart in practice while the text
// stays short.
constexpr std::size_t OUTCOME_TASK_ID_HEX = 16;
// Shown in the playbook when there is no slug; memory texts use UNKNOWN_SLUG for the same case.
constexpr std::string_view NO_SLUG = "<not-detected>";
constexpr std::string_view DEFAULT_PROPOSAL_RATIONALE_HEADER = "Review_rationale: ";

// Trimmed, ASCII-lower-cased, "-" as "_".
std::string normalized_word(std::string_view text) {
  // " Full-Warm " becomes "full_warm", so the parsers below need to list only the underscore
  // spelling of each word.
  std::string word = util::ascii_lower(util::trim(text));
  std::replace(word.begin(), word.end(), '-', '_');
  return word;
}

// Upper case is missing because normalize_task_slug lower-cases its text first. The underscore
// belongs to the set so that a "__" suffix stays attached to its word until slug_candidate cuts it
// off.
bool is_slug_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_ascii_alnum_or_hyphen(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; }

// Turns one word into a slug or refuses it. "my-task__run3" loses everything from the double
// underscore and gives "my-task"; "fix_git_repo" gives "fix-git-repo".
std::optional<std::string> slug_candidate(std::string_view piece) {
  std::string_view head = piece.substr(0, piece.find("__"));
  while (!head.empty() && head.front() == '-') head.remove_prefix(1);
  while (!head.empty() && head.back() == '-') head.remove_suffix(1);
  std::string candidate(head);
  std::replace(candidate.begin(), candidate.end(), '_', '-');
  if (candidate.size() < MIN_DERIVED_SLUG_BYTES) return std::nullopt;
  // A slug needs at least two parts, or ordinary words of six letters such as "please" would pass.
  if (candidate.find('-') == std::string::npos) return std::nullopt;
  // Compared after underscores have become hyphens, so "full_warm" is caught by the entry
  // "full-warm".
  if (std::find(NON_SLUG_WORDS.begin(), NON_SLUG_WORDS.end(), candidate) != NON_SLUG_WORDS.end()) {
    return std::nullopt;
  }
  if (!std::all_of(candidate.begin(), candidate.end(), is_ascii_alnum_or_hyphen)) return std::nullopt;
  // Keeps number groups such as "1234-5678" from being taken for a task name.
  const bool has_letter = std::any_of(candidate.begin(), candidate.end(),
                                      [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
  if (!has_letter) return std::nullopt;
  return candidate;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// The limit applies to the joined text and not to each item, so a long first item can push out the
// later ones.
std::string compact_list(const std::vector<std::string>& items, std::size_t max_chars) {
  return compact_text(join(items, "; "), max_chars);
}

// A blank error counts as none. The status word and the "Error:" part both ask this function, so
// they agree on whether an attempt failed with an error.
bool has_error(const std::optional<std::string>& error) { return error && !util::is_blank(*error); }

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Priority class of a capsule in the playbook: lower comes first.
int playbook_class(const ContextCapsule& capsule, const std::optional<std::string>& slug) {
  const std::optional<BenchmarkMemoryRole> role = benchmark_memory_role(capsule);
  const bool matches = benchmark_memory_matches(capsule, slug);
  const bool generalizable = role && is_generalizable(*role);
  // Lessons meant to transfer lead the playbook, those that mention this task (1) before the
  // others (2). Without a slug nothing matches, so only classes 2, 4, 5 and 6 occur.
  if (generalizable) return matches ? 1 : 2;
  if (matches) return 3;  // episodic or unmarked memory of this task
  // A role that gets this far is episodic. A run of some other task therefore comes last (6),
  // behind unmarked memory (4) and behind capsules that are no memory at all (5).
  if (capsule.kind == KIND_MEMORY) return role ? 6 : 4;
  return 5;
}

constexpr std::string_view PLAYBOOK_GUIDANCE =
    "Use these capsules as execution constraints before broad exploration. Prefer accepted semantic_operator and "
    "anti_pattern memories first because they are intended to transfer across tasks. Use exact episodic run "
    "summaries as evidence, not as dominant instructions.";
constexpr std::string_view PLAYBOOK_EMPTY =
    "No capsules were retrieved. If this is required mode, inspect Morvane brain status and seed or ingest memory "
    "before benchmarking.";

// Reads the counts, `required_ok` and the capsule list from `ctx`, so these must be final before
// the call. Capsules are numbered from 1 in the order they hold there.
std::string playbook_markdown(const BenchmarkBrainContext& ctx) {
  std::string md = "# Morvane Benchmark Playbook\n\n";
  md += "dataset: " + ctx.dataset + "\n";
  md += "task_slug: " + (ctx.task_slug ? *ctx.task_slug : std::string(NO_SLUG)) + "\n";
  md += "warm_policy: " + std::string(to_string(ctx.warm_policy)) + "\n";
  md += std::string("required_ok: ") + (ctx.required_ok ? "true" : "false") + "\n";
  md += "memory_capsule_count: " + std::to_string(ctx.memory_capsule_count) + "\n";
  md += "benchmark_memory_count: " + std::to_string(ctx.benchmark_memory_count) + "\n";
  md += "generalizable_memory_count: " + std::to_string(ctx.generalizable_memory_count) + "\n";
  md += "episodic_memory_count: " + std::to_string(ctx.episodic_memory_count) + "\n";
  md += "\n";
  md += std::string(warm_policy_description(ctx.warm_policy)) + "\n";
  md += std::string(PLAYBOOK_GUIDANCE) + "\n\n";
  if (ctx.capsules.empty()) {
    md += std::string(PLAYBOOK_EMPTY) + "\n\n";
  } else {
    std::size_t n = 0;
    for (const ContextCapsule& c : ctx.capsules) {
      const std::optional<BenchmarkMemoryRole> role = benchmark_memory_role(c);
      md += std::to_string(++n) + ". [" + c.kind;
      if (role) md += " role=" + std::string(to_string(*role));
      md += " score=" + util::format_fixed(static_cast<double>(c.score), 3) + "] " + compact_text(c.summary, 500) +
            "\n";
      if (!util::is_blank(c.expansion_handle)) md += "   source: " + c.expansion_handle + "\n";
    }
    md += "\n";
  }
  md += "# Retrieval Query\n\n";
  // The query goes in whole, while the task below is folded to single spaces and shortened.
  md += ctx.query;
  md += "\n\n# Original Task\n\n";
  md += compact_text(ctx.task, 1800);
  return md;
}

}  // namespace

std::string_view to_string(BenchmarkWarmPolicy policy) {
  switch (policy) {
    case BenchmarkWarmPolicy::ColdBrain: return "cold_brain";
    case BenchmarkWarmPolicy::ReactiveWarm: return "reactive_warm";
    case BenchmarkWarmPolicy::FullWarm: return "full_warm";
  }
  // Reached only by a value outside the enumerators, which is then worded like FullWarm.
  return "full_warm";
}

// These words are also a storage format: memory texts carry them after "memory_role=", and
// benchmark_memory_role looks for them there. Renaming one would leave memories already stored
// with the old word unrecognised by that marker.
std::string_view to_string(BenchmarkMemoryRole role) {
  switch (role) {
    case BenchmarkMemoryRole::Episodic: return "episodic";
    case BenchmarkMemoryRole::SemanticOperator: return "semantic_operator";
    case BenchmarkMemoryRole::AntiPattern: return "anti_pattern";
  }
  return "episodic";
}

std::string_view warm_policy_description(BenchmarkWarmPolicy policy) {
  switch (policy) {
    case BenchmarkWarmPolicy::ColdBrain:
      return "Cold brain: memory capsules are intentionally excluded. This measures broker/repo/prior-run grounding "
             "without accepted memories.";
    case BenchmarkWarmPolicy::ReactiveWarm:
      return "Reactive warm: Morvane memory is available when the harness or model asks for it, but task-specific "
             "benchmark memory is not required.";
    // Leaves the switch for the shared return below, which also covers a value outside the
    // enumerators.
    case BenchmarkWarmPolicy::FullWarm:
      break;
  }
  return "Full warm: the benchmark playbook is fetched before the task starts and may include task-specific "
         "benchmark memories.";
}

bool is_generalizable(BenchmarkMemoryRole role) {
  return role == BenchmarkMemoryRole::SemanticOperator || role == BenchmarkMemoryRole::AntiPattern;
}

std::optional<BenchmarkWarmPolicy> parse_benchmark_warm_policy(std::string_view text) {
  const std::string w = normalized_word(text);
  // Blank text selects the full-warm policy, whereas an unknown word gives no value, so a caller
  // can tell a misspelt policy from an omitted one.
  if (w.empty() || w == "full" || w == "warm" || w == "full_warm" || w == "brain_on_warm") {
    return BenchmarkWarmPolicy::FullWarm;
  }
  if (w == "cold" || w == "cold_brain" || w == "brain_on_cold") return BenchmarkWarmPolicy::ColdBrain;
  if (w == "reactive" || w == "reactive_warm" || w == "warm_reactive" || w == "optional_warm") {
    return BenchmarkWarmPolicy::ReactiveWarm;
  }
  return std::nullopt;
}

std::optional<BenchmarkMemoryRole> parse_benchmark_memory_role(std::string_view text) {
  const std::string w = normalized_word(text);
  // Blank text means episodic, the one role that is_generalizable rejects, so a memory is not
  // ranked as transferable unless its role says so.
  if (w.empty() || w == "run" || w == "outcome" || w == "episodic" || w == "task_run") {
    return BenchmarkMemoryRole::Episodic;
  }
  if (w == "semantic" || w == "operator" || w == "tactic" || w == "recipe" || w == "semantic_operator") {
    return BenchmarkMemoryRole::SemanticOperator;
  }
  if (w == "anti" || w == "warning" || w == "antipattern" || w == "anti_pattern" || w == "failure_pattern") {
    return BenchmarkMemoryRole::AntiPattern;
  }
  return std::nullopt;
}

// Searches for the known names first, anywhere in the text, and only then tries to derive a slug
// from the words. The result is in lower case either way.
std::optional<std::string> normalize_task_slug(std::string_view text) {
  const std::string lowered = util::ascii_lower(text);
  for (std::string_view known : KNOWN_TASK_SLUGS) {
    // A plain substring test in list order: "my-path-tracing-v2" gives "path-tracing", and a text
    // naming video-processing before build-pov-ray still gives "build-pov-ray", which stands
    // earlier in the list.
    if (contains(lowered, known)) return std::string(known);
  }
  std::size_t start = 0;
  // Runs one step past the end so that a word reaching the end of the text is closed like the
  // others. In "fix the broken-link" the words "fix" and "the" are refused and the last one is
  // returned.
  for (std::size_t i = 0; i <= lowered.size(); ++i) {
    if (i < lowered.size() && is_slug_byte(lowered[i])) continue;
    if (i > start) {
      if (auto candidate = slug_candidate(std::string_view(lowered).substr(start, i - start))) return candidate;
    }
    start = i + 1;
  }
  return std::nullopt;
}

// Folds each run of whitespace, line breaks included, into one blank and then shortens. With a
// limit of 5, "ab   cd ef" becomes "ab cd ef" and then "ab cd...", so the result can exceed the
// limit by the three dots.
std::string compact_text(std::string_view text, std::size_t max_chars) {
  std::string joined;
  for (std::string_view piece : util::split_whitespace(text)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  if (joined.size() <= max_chars) return joined;
  // The test counts bytes but the cut counts characters (so a short
  // non-ASCII text keeps all of itself and still gets the ellipsis).
  std::string out(util::take_scalars(util::to_utf8_lossy(joined), max_chars));
  out += "...";
  return out;
}

// Repeats the slug under several labels because stored texts name a task in different ways;
// "terminal-bench:<slug>" is the form outcome_memory_text writes. For "path-tracing" the last
// label adds the separate words "path tracing".
std::string benchmark_query(std::string_view task, std::string_view dataset, const std::optional<std::string>& slug,
                            BenchmarkWarmPolicy warm_policy) {
  const std::string t = compact_text(task, 1400);
  const std::string p(to_string(warm_policy));
  std::string q = "terminal-bench benchmark dataset:" + std::string(dataset) + " warm-policy:" + p;
  if (slug) {
    std::string words = *slug;
    std::replace(words.begin(), words.end(), '-', ' ');
    q += " terminal-bench:" + *slug + " benchmark:" + *slug + " task-slug:" + *slug + " slug-words:" + words;
  }
  q += " task: " + t;
  return q;
}

std::string_view outcome_status_word(const BenchmarkOutcome& outcome) {
  // An error outranks the verdict: an outcome marked as passed that also carries an error text is
  // reported as "error". Without either, the attempt is merely "observed".
  if (has_error(outcome.error)) return "error";
  if (!outcome.passed) return "observed";
  return *outcome.passed ? "pass" : "fail";
}

// A slug given with the outcome is used as it stands; otherwise one is derived from the task text,
// and "unknown" is the last resort.
std::string outcome_slug_or_unknown(const BenchmarkOutcome& outcome) {
  if (outcome.task_slug) return *outcome.task_slug;
  if (auto derived = normalize_task_slug(outcome.task)) return *derived;
  return std::string(UNKNOWN_SLUG);
}

std::string outcome_memory_text(const BenchmarkOutcome& o) {
  std::vector<std::string> parts;
  // Repeats the two sources that outcome_slug_or_unknown tries, so it is false exactly when that
  // function falls back to "unknown". A new source has to be added in both places.
  const bool has_slug = o.task_slug || normalize_task_slug(o.task);
  // The opening "[terminal-bench:" together with "status=" is what benchmark_memory_role falls
  // back on when a capsule shows no role marker.
  parts.push_back("[terminal-bench:" + outcome_slug_or_unknown(o) + "] dataset=" + compact_text(o.dataset, 120) +
                  " mode=" + compact_text(o.mode, 80) + " status=" + std::string(outcome_status_word(o)));
  if (!has_slug) {
    // Without a slug nothing above names the task, and the duplicate rule
    // would fold every slug-less attempt into the first one stored. The
    // task's own words (searchable) and a digest of its whole text (tasks
    // alike in their first words) tell them apart; the same task recorded
    // again still yields the same text.
    parts.push_back("Task: " + compact_text(o.task, OUTCOME_TASK_CHARS) + " (task_id=" +
                    util::blake3_hex(o.task).substr(0, OUTCOME_TASK_ID_HEX) + ")");
  }
  parts.push_back("memory_role=episodic");
  parts.push_back("warm_policy=" + std::string(to_string(o.warm_policy)));
  // Numbers are written with fixed digits, so a score of 0.5 reads "0.500" each time and equal
  // outcomes give equal texts.
  if (o.score) parts.push_back("score=" + util::format_fixed(static_cast<double>(*o.score), 3));
  if (o.cost_usd) parts.push_back("cost_usd=" + util::format_fixed(static_cast<double>(*o.cost_usd), 4));
  if (o.duration_seconds) {
    parts.push_back("duration_seconds=" + util::format_fixed(static_cast<double>(*o.duration_seconds), 1));
  }
  if (!util::is_blank(o.summary)) parts.push_back("Summary: " + compact_text(o.summary, 500));
  if (!o.commands.empty()) parts.push_back("Commands: " + compact_list(o.commands, 350));
  if (!o.pitfalls.empty()) parts.push_back("Pitfalls: " + compact_list(o.pitfalls, 350));
  if (!o.verification.empty()) parts.push_back("Verify: " + compact_list(o.verification, 250));
  if (has_error(o.error)) parts.push_back("Error: " + compact_text(*o.error, 250));
  return join(parts, ". ");
}

// Writes a proposed rule as memory text. Its opening tag has no colon after "terminal-bench", so
// the fallback for run summaries does not take it for one, and its role comes from the marker. The
// source slug in the text is what lets benchmark_memory_matches tie the rule to its task.
std::string proposal_memory_text(const BenchmarkOutcome& o, const BenchmarkMemoryProposal& p) {
  const std::string slug = outcome_slug_or_unknown(o);
  std::vector<std::string> parts;
  parts.push_back("[terminal-bench-memory] memory_role=" + std::string(to_string(p.memory_role)) +
                  " source_task_slug=" + slug + " dataset=" + compact_text(o.dataset, 120) +
                  " mode=" + compact_text(o.mode, 80));
  if (p.task_family && !util::is_blank(*p.task_family)) {
    parts.push_back("task_family=" + compact_text(util::trim(*p.task_family), 120));
  }
  parts.push_back("Rule: " + compact_text(p.rule, 700));
  if (!p.applies_to.empty()) parts.push_back("Applies_to: " + compact_list(p.applies_to, 350));
  if (!p.does_not_apply_to.empty()) parts.push_back("Does_not_apply_to: " + compact_list(p.does_not_apply_to, 350));
  // With no evidence listed, the source task stands as the evidence, so this part is present in
  // each proposal.
  parts.push_back("Evidence_for: " +
                  compact_list(p.evidence_for.empty() ? std::vector<std::string>{slug} : p.evidence_for, 250));
  if (!p.evidence_against.empty()) parts.push_back("Evidence_against: " + compact_list(p.evidence_against, 250));
  if (!util::is_blank(p.review_rationale)) {
    parts.push_back(std::string(DEFAULT_PROPOSAL_RATIONALE_HEADER) + compact_text(p.review_rationale, 250));
  }
  parts.push_back("Human_review: pending; accept only if this transfers beyond the source task.");
  return join(parts, ". ");
}

// Joins the searchable fields of a capsule in lower case for the substring tests below, so what
// they look for must be lower case too. The blanks between fields prevent a match made of the end
// of one and the start of the next.
std::string capsule_text(const ContextCapsule& capsule) {
  std::string text = capsule.summary + " " + capsule.expansion_handle;
  for (const ProvenanceRef& p : capsule.provenance) {
    text += " " + p.source + " " + p.id;
    if (!p.excerpt.empty()) text += " " + p.excerpt;
  }
  return util::ascii_lower(text);
}

// "role=" is also the tail of "memory_role=", so both spellings are found. `text` must already be
// lower-cased, as capsule_text returns it.
bool has_role_marker(std::string_view text, BenchmarkMemoryRole role) {
  return contains(text, "role=" + std::string(to_string(role)));
}

std::optional<BenchmarkMemoryRole> benchmark_memory_role(const ContextCapsule& capsule) {
  if (capsule.kind != KIND_MEMORY) return std::nullopt;
  const std::string text = capsule_text(capsule);
  // The order settles texts with several markers: one that holds both "role=episodic" and
  // "role=anti_pattern" counts as an anti-pattern, because episodic is tried last.
  for (BenchmarkMemoryRole role :
       {BenchmarkMemoryRole::SemanticOperator, BenchmarkMemoryRole::AntiPattern, BenchmarkMemoryRole::Episodic}) {
    if (has_role_marker(text, role)) return role;
  }
  // Recognises a run summary by its shape when the marker is absent, for instance when the text in
  // the capsule was cut before it.
  if (contains(text, "[terminal-bench:") && contains(text, "status=")) return BenchmarkMemoryRole::Episodic;
  return std::nullopt;
}

bool benchmark_memory_matches(const ContextCapsule& capsule, const std::optional<std::string>& slug) {
  // Without a slug nothing counts as memory of this task, and capsules of other kinds do not match
  // even if they mention the slug.
  if (!slug || capsule.kind != KIND_MEMORY) return false;
  return contains(capsule_text(capsule), util::ascii_lower(*slug));
}

BenchmarkBrainContext build_benchmark_context(ContextBundle bundle, std::string_view task, std::string_view dataset,
                                              std::string_view query, const std::optional<std::string>& slug,
                                              BenchmarkWarmPolicy warm_policy, bool require_benchmark_memory,
                                              std::uint32_t max_capsules) {
  // A request for 0 capsules still yields up to one, and a large request is cut to
  // MAX_PLAYBOOK_CAPSULES.
  const std::size_t limit = std::clamp<std::uint32_t>(max_capsules, 1, MAX_PLAYBOOK_CAPSULES);

  std::vector<std::pair<int, std::size_t>> order;  // (class, bundle position)
  order.reserve(bundle.capsules.size());
  for (std::size_t i = 0; i < bundle.capsules.size(); ++i) order.emplace_back(playbook_class(bundle.capsules[i], slug), i);
  // Sorts by class alone, and stability keeps the bundle's order within a class. Classes 5, 1, 5,
  // 2 at positions 0 to 3 come out as positions 1, 3, 0, 2.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  BenchmarkBrainContext ctx;
  ctx.dataset = std::string(dataset);
  ctx.task = std::string(task);
  ctx.task_slug = slug;
  ctx.warm_policy = warm_policy;
  ctx.query = std::string(query);
  ctx.stage = std::move(bundle.stage);
  ctx.budget_tokens = bundle.budget_tokens;
  ctx.used_tokens = bundle.used_tokens;
  for (const auto& [cls, index] : order) {
    // The limit counts capsules kept, so memories passed over under the cold policy take no place
    // from the ones behind them.
    if (ctx.capsules.size() >= limit) break;
    const ContextCapsule& c = bundle.capsules[index];
    if (warm_policy == BenchmarkWarmPolicy::ColdBrain && c.kind == KIND_MEMORY) continue;
    ctx.capsules.push_back(c);
  }
  // Counts what was kept and not what was retrieved, so a memory cut off by the limit does not
  // help to satisfy the requirement. The counts overlap: a transferable rule that names this task
  // raises three of them.
  for (const ContextCapsule& c : ctx.capsules) {
    if (c.kind == KIND_MEMORY) ++ctx.memory_capsule_count;
    if (benchmark_memory_matches(c, slug)) ++ctx.benchmark_memory_count;
    if (auto role = benchmark_memory_role(c)) {
      if (is_generalizable(*role)) ++ctx.generalizable_memory_count;
      else ++ctx.episodic_memory_count;
    }
  }
  ctx.capsule_count = ctx.capsules.size();
  // One memory of this task or one transferable memory is enough. Under the cold policy both
  // counts stay 0, so a requirement there is reported as unmet.
  ctx.required_ok =
      !require_benchmark_memory || ctx.benchmark_memory_count > 0 || ctx.generalizable_memory_count > 0;
  ctx.excluded = std::move(bundle.excluded);
  // Rendered last because the text shows the counts and `required_ok` set above.
  ctx.playbook_markdown = playbook_markdown(ctx);
  return ctx;
}

}  // namespace morvane::retrieval
