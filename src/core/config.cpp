/*
 * Supplies the default strings, the stage weight lookup and the new-project record.
 * default_for_project takes most values from the sections' member initialisers and adds the four
 * stage tables, which a default BrokerWeights leaves absent and for_stage looks up.
 */
#include "core/config.h"

#include <utility>

namespace morvane::core {

std::string default_embedder_id() { return "jina-v2-base-code"; }
std::string default_reranker_id() { return "ms-marco-tinybert-l-2-v2"; }
std::string default_distiller_provider() { return "anthropic"; }
std::string default_distiller_model() { return "claude-haiku-4-5"; }
std::string default_distiller_api_key_env() { return "ANTHROPIC_API_KEY"; }
std::string default_distiller_base_url_env() { return "ANTHROPIC_BASE_URL"; }
std::string default_region_env() { return "AWS_REGION"; }

StageWeights BrokerWeights::for_stage(std::string_view stage) const {
  const std::optional<StageWeights>* table = nullptr;
  if (stage == "localization") {
    table = &localization;
  } else if (stage == "patch_plan") {
    table = &patch_plan;
  } else if (stage == "verification") {
    table = &verification;
  } else if (stage == "review") {
    table = &review;
  }
  // A present table is used whole, never mixed with the top-level weights. In a new project
  // "localization" gives 0.7, 0.1, 0.1, 0.1, while "Localization" matches no stage and gives 0.5,
  // 0.2, 0.2, 0.1.
  if (table != nullptr && table->has_value()) return **table;
  return StageWeights{relevance, confidence, freshness, scope};
}

ProjectConfig ProjectConfig::default_for_project(std::string project_id) {
  ProjectConfig c;
  c.morvane = MorvaneSection{std::move(project_id), 1, true, true};
  c.model = ModelSection{};
  c.broker = BrokerSection{};
  // Values go by position: relevance, confidence, freshness, scope; each row adds up to 1.
  c.broker.weights.localization = StageWeights{0.7f, 0.1f, 0.1f, 0.1f};
  c.broker.weights.patch_plan = StageWeights{0.4f, 0.3f, 0.1f, 0.2f};
  c.broker.weights.verification = StageWeights{0.4f, 0.1f, 0.4f, 0.1f};
  c.broker.weights.review = StageWeights{0.5f, 0.2f, 0.2f, 0.1f};
  c.shell = ShellSection{};
  c.ingestion = IngestionSection{};
  c.run = RunSection{60, 30, 250.0f};
  c.embedder = EmbedderSection{};
  c.learning = LearningSection{};
  return c;
}

}  // namespace morvane::core
