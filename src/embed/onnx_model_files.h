// Fetching the files of one model through the hub client: the four
// tokenizer files (read into memory), the ONNX graph and the external data
// files that must sit beside it.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "embed/hub/hub_client.h"
#include "embed/tokenizer/tokenizer.h"

namespace morvane::embed {

struct ModelFiles {
  std::filesystem::path model;  // the graph's path in the cache
  TokenizerFiles tokenizer;
};

// Fetches (or finds in the cache) tokenizer.json, config.json,
// special_tokens_map.json and tokenizer_config.json, then the model file and
// its data files. Throws morvane::Error on the first failure.
ModelFiles fetch_model_files(const hub::HubClient& client, std::string_view repo, std::string_view model_file,
                             std::span<const std::string_view> data_files);

// The four tokenizer files by name, read into memory after fetching each.
// `order` gives the fetch order. Throws morvane::Error.
TokenizerFiles fetch_tokenizer_files(const hub::HubClient& client, std::string_view repo,
                                     std::span<const std::string_view> order);

}  // namespace morvane::embed
