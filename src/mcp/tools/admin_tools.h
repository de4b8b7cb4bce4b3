// Configuration and embedding-model tools: config show, model list, model
// set, and the status tool.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "mcp/tool_types.h"

namespace morvane::mcp {

struct EmbeddingModelRow {
  std::string_view id;
  std::size_t dim;
  std::string_view description;
};

// The models the model tools offer, in this order.
inline constexpr std::array<EmbeddingModelRow, 3> EMBEDDING_MODELS = {{
    {"bge-small-en-v1.5", 384, "English, default, ~67 MB int8"},
    {"bge-m3", 1024, "Multilingual, ~600 MB int8"},
    {"jina-v2-base-code", 768, "English + code-tuned, ~165 MB int8"},
}};

nlohmann::json brain_status(const std::filesystem::path& root, const nlohmann::json& args,
                            const SkillConfig& skills);
nlohmann::json brain_config_show(const std::filesystem::path& root, const nlohmann::json& args,
                                 const SkillConfig& skills);
nlohmann::json brain_model_list(const std::filesystem::path& root, const nlohmann::json& args,
                                const SkillConfig& skills);
nlohmann::json brain_model_set(const std::filesystem::path& root, const nlohmann::json& args,
                               const SkillConfig& skills);

// project.toml text (TOML 1.1) as the equivalent JSON value; null when it
// does not parse.
nlohmann::json toml_text_to_json(std::string_view text);

}  // namespace morvane::mcp
