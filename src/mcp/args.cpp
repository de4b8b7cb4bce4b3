/*
 * Turns loosely typed tool arguments into C++ values and builds pieces of the JSON that goes back
 * to the caller. The readers all look keys up through arg() and then test the JSON type, so a
 * value of the wrong type is mostly treated like an absent one. Only string_arg reports that as an
 * error; the others fall back to nullopt, false, a default or an empty list. For ambient hints,
 * the call's own argument is checked first, then the project setting, and only then are hints
 * collected.
 */
#include "mcp/args.h"

#include <charconv>
#include <cmath>

#include "core/config.h"
#include "core/config_file.h"
#include "core/paths.h"
#include "core/util/fs.h"
#include "core/util/numbers.h"
#include "core/util/text.h"

namespace morvane::mcp {

// The pointer refers into `args` and is valid only while that object lives unchanged. A key whose
// value is JSON null still gives a non-null pointer, so callers must check the type as well.
const json* arg(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end()) return nullptr;
  return &*it;
}

// A number, a null or a blank string gives the same "missing" message as an absent key.
std::string string_arg(const json& args, std::string_view key) {
  const json* v = arg(args, key);
  if (v != nullptr && v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    if (!util::is_blank(s)) return s;
  }
  throw ToolError("missing `" + std::string(key) + "`");
}

std::optional<std::string> optional_string_arg(const json& args, std::string_view key) {
  const json* v = arg(args, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string_view t = util::trim(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<bool> optional_bool_arg(const json& args, std::string_view key) {
  const json* v = arg(args, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>();
  // JSON numbers end here: the text "1" means true, but the number 1 is nullopt.
  if (!v->is_string()) return std::nullopt;
  std::string word = util::ascii_lower(util::trim(v->get_ref<const std::string&>()));
  if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
  if (word == "0" || word == "false" || word == "no" || word == "off") return false;
  return std::nullopt;
}

// Stricter than optional_bool_arg: the text "true" gives false here.
bool json_flag_arg(const json& args, std::string_view key) {
  const json* v = arg(args, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

namespace {

// Leaves the choice of a fallback to the caller: negative numbers, JSON floats such as 5.0 and
// unusable texts all give nullopt.
std::optional<std::uint64_t> u64_candidate(const json& v) {
  // Tested first because is_number_integer() is also true for unsigned values, and one above the
  // signed 64-bit maximum would turn negative in the branch below.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    std::int64_t i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return std::nullopt;
  }
  if (v.is_string()) {
    std::string_view s = v.get_ref<const std::string&>();
    // from_chars does not accept a leading '+', so it is removed by hand. The digit loop then
    // refuses a second sign, spaces and an empty rest.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t out = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // Digits alone can still overflow: "18446744073709551616" is one past the 64-bit maximum and
    // gives nullopt.
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::uint32_t u32_arg(const json& args, std::string_view key, std::uint32_t default_value, std::uint32_t lower,
                      std::uint32_t upper) {
  // Kept in 64 bits until after the clamp, so 4294967297 becomes `upper` instead of wrapping to 1.
  // An unusable value such as -5 takes the default, not `lower`, and the default is clamped too.
  std::uint64_t candidate = default_value;
  if (const json* v = arg(args, key)) {
    if (auto c = u64_candidate(*v)) candidate = *c;
  }
  if (candidate < lower) candidate = lower;
  if (candidate > upper) candidate = upper;
  return static_cast<std::uint32_t>(candidate);
}

std::optional<float> optional_f32_arg(const json& args, std::string_view key) {
  const json* v = arg(args, key);
  if (v == nullptr) return std::nullopt;
  // Integers go straight to float; a detour through double could round twice and miss the nearest
  // value.
  if (v->is_number_unsigned()) return static_cast<float>(v->get<std::uint64_t>());
  if (v->is_number_integer()) return static_cast<float>(v->get<std::int64_t>());
  if (v->is_number_float()) return static_cast<float>(v->get<double>());
  if (v->is_string()) return util::parse_f32(v->get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<float> optional_stored_f32_arg(const json& args, std::string_view key) {
  std::optional<float> v = optional_f32_arg(args, key);
  if (v && !std::isfinite(*v)) return std::nullopt;
  return v;
}

// Wraps where u32_arg clamps: 4294967297 gives 1. Texts are not read, so "5" gives 0.
std::uint32_t page_offset_arg(const json& args, std::string_view key) {
  const json* v = arg(args, key);
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  if (v->is_number_integer()) {
    std::int64_t i = v->get<std::int64_t>();
    return i >= 0 ? static_cast<std::uint32_t>(i) : 0;
  }
  return 0;
}

std::vector<std::string> split_lines_trimmed(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    line = util::trim(line);
    if (!line.empty()) out.emplace_back(line);
    // Needed for termination: npos + 1 is 0, so the scan would start again from the beginning.
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> first_string_list_arg(const json& args, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const json* v = arg(args, key);
    if (v == nullptr) continue;
    std::vector<std::string> list;
    if (v->is_string()) {
      list = split_lines_trimmed(v->get_ref<const std::string&>());
    } else if (v->is_array()) {
      // Elements that are not strings are skipped without an error, and a line break inside an
      // element does not split it.
      for (const json& e : *v) {
        if (!e.is_string()) continue;
        std::string_view t = util::trim(e.get_ref<const std::string&>());
        if (!t.empty()) list.emplace_back(t);
      }
    }
    // A key that is present but yields nothing does not end the search, so a later alias can still
    // supply the list. Lists of different keys are never merged.
    if (!list.empty()) return list;
  }
  return {};
}

// The caller's defaults pass through the same clamps as given values: a budget of 100 becomes 500
// and one of 50000 becomes 30000.
SharedRetrievalArgs parse_shared_retrieval_args(const json& args, std::uint32_t default_budget,
                                                std::uint32_t default_max_capsules) {
  SharedRetrievalArgs out;
  out.stage = "localization";
  if (const json* v = arg(args, "stage"); v != nullptr && v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    if (!util::is_blank(s)) out.stage = s;
  }
  out.budget_tokens = u32_arg(args, "budget_tokens", default_budget, 500, 30000);
  out.max_capsules = u32_arg(args, "max_capsules", default_max_capsules, 1, 20);
  return out;
}

bool load_config_ambient(const std::filesystem::path& root) {
  try {
    core::ProjectPaths paths = core::ProjectPaths::discover(root);
    return core::load_project_config(paths.config_path).broker.ambient;
  } catch (const std::exception&) {
    return true;
  }
}

std::optional<retrieval::AmbientContext> ambient_hints(const std::filesystem::path& root, const json& args) {
  // Only an explicit false matches; an absent or unusable value is nullopt and goes on. Testing
  // this first avoids reading the project configuration for a call that declined hints.
  if (optional_bool_arg(args, "include_ambient") == std::optional<bool>(false)) return std::nullopt;
  if (!retrieval::ambient_enabled_with(load_config_ambient(root))) return std::nullopt;
  return retrieval::collect(root);
}

json ambient_hints_json(const std::optional<retrieval::AmbientContext>& hints) {
  // nullptr converts to a JSON null here, so the caller always has a value to place in its result.
  if (!hints) return nullptr;
  try {
    return retrieval::ambient_to_json(*hints);
  } catch (const std::exception&) {
    return nullptr;
  }
}

json brain_unavailable_json(const std::filesystem::path& root, std::string_view error) {
  return json{
      {"error", error},
      {"initialized", false},
      {"setup_hints",
       json::array({"Run `morvane init` in the workspace to create .morvane/project.toml and brain.db.",
                    "Run `morvane brain ingest-repo .` or call morvane_brain_ingest_repo after init to index repo "
                    "files.",
                    "Add or accept memories before expecting memory capsules from morvane_brain_context or benchmark "
                    "memories from morvane_benchmark_context."})},
      {"workspace", util::path_text(root)},
  };
}

json json_memory_row(const brain::MemoryRow& row) {
  json ratio = nullptr;
  // The division is done in float and widened afterwards, so 1 / 3 appears as about 0.33333334
  // rather than with the digits of a double quotient.
  if (row.use_count != 0) ratio = static_cast<double>(row.usefulness_score / static_cast<float>(row.use_count));
  return json{{"confidence", static_cast<double>(row.confidence)},
              {"kind", row.kind},
              {"memory_id", row.memory_id},
              {"scope", row.scope},
              {"text", row.text},
              {"use_count", row.use_count},
              {"usefulness_ratio", std::move(ratio)},
              {"usefulness_score", static_cast<double>(row.usefulness_score)}};
}

json json_proposal_row(const brain::ProposalRow& row) {
  // Both branches are wrapped in json because the conditional operator needs a common type for
  // text and null.
  return json{{"decided_reason", row.decided_reason ? json(*row.decided_reason) : json(nullptr)},
              {"kind", row.kind},
              {"proposal_id", row.proposal_id},
              {"proposed_confidence", static_cast<double>(row.proposed_confidence)},
              {"rationale", row.rationale},
              {"run_id", row.run_id},
              {"scope", row.scope},
              {"status", row.status},
              {"text", row.text}};
}

}  // namespace morvane::mcp
