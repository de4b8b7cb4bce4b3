// The project configuration document `.morvane/project.toml`: its tables as
// plain records, reading (toml++ underneath, with the document's own rules
// for unknown keys, defaults, value types and the positional array form of a
// table), writing in the fixed layout, and the new-project document.
//
// Records are plain values; every function here is pure (no I/O, no
// environment) and thread-safe. See config_file.h for reading and writing the
// file itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/util/error.h"

namespace morvane::core {

// Default-value functions (each returns a new string).
std::string default_embedder_id();             // "jina-v2-base-code"
std::string default_reranker_id();             // "ms-marco-tinybert-l-2-v2"
std::string default_distiller_provider();      // "anthropic"
std::string default_distiller_model();         // "claude-haiku-4-5"
std::string default_distiller_api_key_env();   // "ANTHROPIC_API_KEY"
std::string default_distiller_base_url_env();  // "ANTHROPIC_BASE_URL"
std::string default_region_env();              // "AWS_REGION"

// Fields are in declaration order: the order keys are written in, the order
// missing required keys are reported in, and the order of the positional
// (array) form of a table. Member initialisers hold the new-project values.

// [morvane]
struct MorvaneSection {
  std::string project_id;            // required
  std::int64_t schema_version = 1;   // required; any value loads
  bool use_user_brain = true;        // missing: true
  bool mcp_write_tools = true;       // missing: true
  friend bool operator==(const MorvaneSection&, const MorvaneSection&) = default;
};

// [model]; the default record holds the new-project values.
struct ModelSection {
  std::string provider = "anthropic";               // required
  std::string model = "claude-opus-4-7";            // required
  std::string api_key_env = "ANTHROPIC_API_KEY";    // required
  std::uint32_t max_output_tokens = 8192;           // required
  float temperature = 0.2f;                         // required
  std::uint64_t request_timeout_secs = 120;         // required
  std::optional<std::string> region;                // missing: absent
  std::string region_env = default_region_env();    // missing: "AWS_REGION"
  std::optional<double> price_per_mtok;             // missing: absent
  friend bool operator==(const ModelSection&, const ModelSection&) = default;
};

// [broker.weights.<stage>]; all four keys required.
struct StageWeights {
  float relevance = 0.0f;
  float confidence = 0.0f;
  float freshness = 0.0f;
  float scope = 0.0f;
  friend bool operator==(const StageWeights&, const StageWeights&) = default;
};

// [broker.weights]. A present stage table replaces the four top-level
// weights for a retrieval request of exactly that stage.
struct BrokerWeights {
  float relevance = 0.5f;                    // required
  float confidence = 0.2f;                   // required
  float freshness = 0.2f;                    // required
  float scope = 0.1f;                        // required
  std::optional<StageWeights> localization;  // missing: absent
  std::optional<StageWeights> patch_plan;    // missing: absent
  std::optional<StageWeights> verification;  // missing: absent
  std::optional<StageWeights> review;        // missing: absent
  float decay_half_life_days = 30.0f;        // missing: 30.0

  // The weights for a retrieval stage: the stage table when `stage` is
  // exactly "localization", "patch_plan", "verification" or "review" and that
  // table is present, else the four top-level weights.
  StageWeights for_stage(std::string_view stage) const;

  friend bool operator==(const BrokerWeights&, const BrokerWeights&) = default;
};

// [broker]
struct BrokerSection {
  std::uint32_t default_budget_tokens = 6000;  // required
  BrokerWeights weights;                       // required
  std::uint64_t max_capsules = 8;              // missing: 8
  float min_semantic_score = -1.0f;            // missing: -1.0 (negative: built-in threshold)
  float min_lexical_coverage = 0.5f;           // missing: 0.5
  std::uint32_t budget_floor_tokens = 1500;    // missing: 1500
  std::uint32_t budget_run_cap_tokens = 8000;  // missing: 8000
  bool ambient = true;                         // missing: true
  bool compress_capsules = true;               // missing: true
  bool session_dedupe = true;                  // missing: true
  friend bool operator==(const BrokerSection&, const BrokerSection&) = default;
};

// [shell]; the default record holds the new-project values.
struct ShellSection {
  std::uint64_t default_timeout_secs = 60;                                // required
  std::uint64_t max_timeout_secs = 600;                                   // required
  std::vector<std::string> env_allowlist_extra = {"RUSTFLAGS", "CARGO_HOME"};  // required
  bool redact_secrets = true;                                             // required
  friend bool operator==(const ShellSection&, const ShellSection&) = default;
};

// [ingestion]
struct IngestionSection {
  std::uint64_t max_file_bytes = 524288;       // required
  std::vector<std::string> extra_skip_dirs;    // required
  std::uint64_t max_total_files = 50000;       // required
  bool detect_conflicts = true;                // missing: true
  friend bool operator==(const IngestionSection&, const IngestionSection&) = default;
};

// [run]
struct RunSection {
  std::uint32_t max_total_tool_calls = 60;   // required
  std::uint32_t max_total_model_turns = 30;  // required
  float max_total_cost_usd = 250.0f;         // required
  friend bool operator==(const RunSection&, const RunSection&) = default;
};

// [embedder]; every key has a default; the default record is those defaults.
struct EmbedderSection {
  std::string model = default_embedder_id();
  bool enabled = true;
  bool daemon = true;
  bool warm_on_start = true;
  std::string reranker = default_reranker_id();
  friend bool operator==(const EmbedderSection&, const EmbedderSection&) = default;
};

// [learning.distiller]; every key has a default.
struct DistillerSection {
  bool enabled = false;
  std::string provider = default_distiller_provider();
  std::string model = default_distiller_model();
  std::string api_key_env = default_distiller_api_key_env();
  std::string base_url_env = default_distiller_base_url_env();
  std::optional<std::string> region;
  std::string region_env = default_region_env();
  friend bool operator==(const DistillerSection&, const DistillerSection&) = default;
};

// [learning]; every key has a default.
struct LearningSection {
  bool auto_harvest = true;
  bool store_queries = true;
  DistillerSection distiller;
  friend bool operator==(const LearningSection&, const LearningSection&) = default;
};

// Why a document did not load. what() is the full message: with a known
// place, "TOML parse error at line L, column C", the offending line with the
// faulty span marked, then the cause; otherwise the cause and the key path.
class ConfigError : public Error {
 public:
  ConfigError(std::string message, std::string cause, std::string key_path, int line, int column)
      : Error(std::move(message)),
        cause_(std::move(cause)),
        key_path_(std::move(key_path)),
        line_(line),
        column_(column) {}
  // The cause alone, e.g. "missing field `project_id`",
  // "invalid type: floating point `8192.0`, expected u32",
  // "invalid value: integer `-1`, expected u32",
  // "invalid length 2, expected struct RunSection with 3 elements", or the
  // TOML syntax / duplicate-key error.
  const std::string& cause() const { return cause_; }
  // Dotted path of the key at fault ("model.temperature", "run[1]" for a
  // positional element); empty for a syntax error.
  const std::string& key_path() const { return key_path_; }
  // 1-based place in the text; 0 when unknown.
  int line() const { return line_; }
  int column() const { return column_; }

 private:
  std::string cause_;
  std::string key_path_;
  int line_;
  int column_;
};

// The whole document, tables in declaration (and writing) order.
struct ProjectConfig {
  MorvaneSection morvane;      // required
  ModelSection model;          // required
  BrokerSection broker;        // required
  ShellSection shell;          // required
  IngestionSection ingestion;  // required
  RunSection run;              // required
  EmbedderSection embedder;    // missing: default record
  LearningSection learning;    // missing: default record

  // Loads a document. Checks types and presence only (no ranges between
  // keys, any schema_version). Unknown keys and tables are ignored at every
  // level. Throws ConfigError (a morvane::Error); never returns a partly
  // filled document.
  static ProjectConfig from_toml(std::string_view text);

  // The document's text in the fixed layout: tables depth first in
  // declaration order under [dotted.header] lines, plain keys first, absent
  // optional keys left out, one empty line between tables, floats in their
  // shortest round-trip form at the key's precision with ".0" when integral.
  // Never fails.
  std::string to_toml() const;

  // The new-project document for `project_id`. Never fails.
  static ProjectConfig default_for_project(std::string project_id);

  friend bool operator==(const ProjectConfig&, const ProjectConfig&) = default;
};

// The text of a project.toml read as TOML 1.1 by the same reader as
// ProjectConfig::from_toml and turned into JSON as it stands (tables as
// objects, arrays, strings, integers, floats and booleans as such, dates and
// times as their TOML text), whatever its keys; null when it is no valid
// TOML 1.1. Never throws.
nlohmann::json project_toml_to_json(std::string_view text);

}  // namespace morvane::core
