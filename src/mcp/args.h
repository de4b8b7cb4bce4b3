// The shared readers of tool arguments, the in-band answer for an unusable
// brain, and the JSON forms of memory and proposal rows. Every reader looks
// keys up only in a JSON object; any other arguments value makes every key
// absent. None keeps state; all are thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brain/memory_rows.h"
#include "brain/proposals.h"
#include "core/util/error.h"
#include "retrieval/ambient.h"

namespace morvane::mcp {

using nlohmann::json;

// A failure of a tool call; its message travels up unchanged as the error
// text of the call (and of `dispatch`).
class ToolError : public morvane::Error {
 public:
  explicit ToolError(const std::string& message) : morvane::Error(message) {}
};

// The member `key` of `args`, or nullptr when `args` is not an object or has
// no such member.
const json* arg(const json& args, std::string_view key);

// A required text: a string that is not blank after trimming, returned
// untrimmed. Throws ToolError("missing `<key>`") otherwise.
std::string string_arg(const json& args, std::string_view key);

// An optional text: a string that is not blank after trimming, returned
// trimmed; nullopt otherwise.
std::optional<std::string> optional_string_arg(const json& args, std::string_view key);

// true/false for a JSON boolean, or for the texts "1", "true", "yes", "on" /
// "0", "false", "no", "off" (trimmed, ASCII case-insensitive); else nullopt.
std::optional<bool> optional_bool_arg(const json& args, std::string_view key);

// A JSON boolean; false for anything else.
bool json_flag_arg(const json& args, std::string_view key);

// An unsigned value from a non-negative JSON integer or a text of decimal
// digits with one optional leading '+'; the default when absent or unusable;
// the result clamped into [lower, upper].
std::uint32_t u32_arg(const json& args, std::string_view key, std::uint32_t default_value, std::uint32_t lower,
                      std::uint32_t upper);

// An optional real: any JSON number converted to the nearest 32-bit float,
// or a string in the float grammar (read untrimmed); nullopt otherwise.
std::optional<float> optional_f32_arg(const json& args, std::string_view key);

// optional_f32_arg for a number that is stored (a confidence, a score): a
// value that is not finite after the conversion (nan, inf, 1e300) counts as
// absent, so it can never reach the brain.
std::optional<float> optional_stored_f32_arg(const json& args, std::string_view key);

// A page offset: a non-negative JSON integer taken as its lowest 32 bits;
// 0 for anything else.
std::uint32_t page_offset_arg(const json& args, std::string_view key);

// Splits a text into trimmed, non-empty lines ("\r\n" and "\n" break lines;
// a lone "\r" stays inside its line).
std::vector<std::string> split_lines_trimmed(std::string_view text);

// For each alias key in turn: a string is split into lines, an array gives
// its string elements trimmed; the first non-empty list wins.
std::vector<std::string> first_string_list_arg(const json& args, std::initializer_list<std::string_view> keys);

struct SharedRetrievalArgs {
  std::string stage;  // "localization" unless a non-blank "stage" was given (kept untrimmed)
  std::uint32_t budget_tokens;
  std::uint32_t max_capsules;
};
SharedRetrievalArgs parse_shared_retrieval_args(const json& args, std::uint32_t default_budget,
                                                std::uint32_t default_max_capsules);

// The project's [broker] ambient setting; true when the project cannot be
// discovered or its configuration cannot be read.
bool load_config_ambient(const std::filesystem::path& root);

// The workspace hints a retrieval tool asked for: collected unless
// "include_ambient" is false or the project's setting, as overridden by the
// MORVANE_BRAIN_AMBIENT switch, turns them off ("include_ambient": true
// cannot switch on what those switch off). nullopt when not collected. May
// run git, bounded in time.
std::optional<retrieval::AmbientContext> ambient_hints(const std::filesystem::path& root, const json& args);

// The "ambient" member of a tool result: the hints' JSON form, or null when
// none were collected or a recent path is not UTF-8 (it has no JSON text).
json ambient_hints_json(const std::optional<retrieval::AmbientContext>& hints);

// The in-band answer for a brain that cannot be used:
// {"error", "initialized": false, "setup_hints": [three texts], "workspace"}.
json brain_unavailable_json(const std::filesystem::path& root, std::string_view error);

// {"confidence", "kind", "memory_id", "scope", "text", "use_count",
// "usefulness_ratio" (score / use_count in 32-bit floats, null when
// use_count is 0), "usefulness_score"}.
json json_memory_row(const brain::MemoryRow& row);

// {"decided_reason" (null when none), "kind", "proposal_id",
// "proposed_confidence", "rationale", "run_id", "scope", "status", "text"}.
json json_proposal_row(const brain::ProposalRow& row);

// The text the status tool reports for a brain it cannot open.
inline constexpr std::string_view BRAIN_NOT_INITIALIZED =
    "Morvane brain is not initialized for this workspace or project.toml/brain.db could not be opened.";

}  // namespace morvane::mcp
