// Brain sessions: the read-only view through which context queries are
// answered. A session holds the project's paths and configuration, its
// canonical root as text, a read-only connection to the project brain and,
// when the per-user brain is enabled and present, a read-only connection to
// it. Nothing here writes to a brain.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "brain/sqlite.h"
#include "core/config.h"
#include "core/paths.h"
#include "retrieval/benchmark.h"
#include "retrieval/records.h"

namespace morvane::brain {

// The threshold applied to a memory's cosine when the configuration asks for
// the automatic value and the embedding model is of the "bge" family.
inline constexpr float BGE_MIN_SEMANTIC_SCORE = 0.35f;

// One read-only retrieval session, owned by the operation that opened it;
// dropping it closes both connections. Move-only. Not shared between threads.
struct BrainSession {
  core::ProjectPaths paths;
  core::ProjectConfig config;
  std::string repo_root;  // canonical project root as text (invalid UTF-8 replaced)
  Connection conn;        // read-only, project brain
  std::optional<Connection> user_conn;  // read-only, per-user brain

  // load_project_readonly(start), then the per-user brain read-only (with
  // the configuration's use_user_brain as the switch's default; absent when
  // switched off, missing or not yet migrated), then from_parts. Such a
  // session serves one retrieval: both connections are opened for
  // ConnectionUse::OneRequest. Throws the errors of those steps
  // unchanged; creates nothing.
  static BrainSession open_readonly(const std::filesystem::path& start);

  // Canonicalises paths.root for repo_root. Throws morvane::Error with the
  // I/O error's text when that fails (both connections are then closed).
  static BrainSession from_parts(core::ProjectPaths paths, core::ProjectConfig config, Connection conn,
                                 std::optional<Connection> user_conn);

  // A request of `stage`, `query` and `budget_tokens` with empty lists, no
  // capsule cap and every threshold 0, through retrieve_context_with_request.
  retrieval::ContextBundle retrieve_context(std::string_view stage, std::string_view query,
                                            std::uint32_t budget_tokens);

  // Fills the unset thresholds (complete_request), chooses the embedder (the
  // process-wide default one when embedder_enabled_for_config of the
  // project's switch holds, else the no-op embedder, so a switched-off
  // project never creates a model) and runs retrieve_context_with_embedder
  // with the per-user brain as the extra source. Throws retrieval's errors.
  retrieval::ContextBundle retrieve_context_with_request(retrieval::ContextRequest request);
};

// The request with its unset (exactly 0.0) thresholds taken from the
// configuration: min_lexical_coverage from [broker]; min_semantic_score from
// [broker] when that is 0 or more, else 0.35 when the resolved embedder id
// begins with "bge" and 0.0 otherwise. Everything else passes unchanged.
retrieval::ContextRequest complete_request(const core::ProjectConfig& config, retrieval::ContextRequest request);

// open_readonly(start), then retrieve_context_with_request; the session is
// closed before returning. Throws the session's or retrieval's error.
retrieval::ContextBundle retrieve_context_readonly_with_request(const std::filesystem::path& start,
                                                                retrieval::ContextRequest request);

// The benchmark playbook of one task: the slug (from inputs.task_id when it
// yields one, else from the task text), the benchmark query plus the
// ambient suffix when that is not blank (appended as is), one read-only
// retrieval without a capsule cap (retrieve_context with `stage` and
// `budget_tokens`), then build_benchmark_context. Throws the session's or
// retrieval's error; the session is closed before returning.
retrieval::BenchmarkBrainContext retrieve_benchmark_context_readonly_with_ambient(
    const std::filesystem::path& start, const retrieval::BenchmarkContextInputs& inputs, std::string_view stage,
    std::uint32_t budget_tokens, const std::optional<std::string>& ambient_suffix);

}  // namespace morvane::brain
