/*
 * Gathers one model's files through the hub client, reading the tokenizer files into memory but
 * returning the graph as a path. Tokenizer files are fetched first, so a failure there ends the
 * call before the graph is requested.
 */
#include "embed/onnx_model_files.h"

#include "core/util/error.h"
#include "core/util/fs.h"
#include "embed/onnx_models.h"

namespace morvane::embed {

TokenizerFiles fetch_tokenizer_files(const hub::HubClient& client, std::string_view repo,
                                     std::span<const std::string_view> order) {
  TokenizerFiles files;
  for (std::string_view name : order) {
    std::string content = read_tokenizer_file(client.get(repo, name));
    // Contents are placed by name, so `order` affects the sequence of requests and not the result.
    // A name outside these four is still fetched and read, then dropped; a name left out leaves
    // its field as constructed.
    if (name == "tokenizer.json") {
      files.tokenizer_json = std::move(content);
    } else if (name == "config.json") {
      files.config_json = std::move(content);
    } else if (name == "tokenizer_config.json") {
      files.tokenizer_config_json = std::move(content);
    } else if (name == "special_tokens_map.json") {
      files.special_tokens_map_json = std::move(content);
    }
  }
  return files;
}

ModelFiles fetch_model_files(const hub::HubClient& client, std::string_view repo, std::string_view model_file,
                             std::span<const std::string_view> data_files) {
  ModelFiles out;
  out.tokenizer = fetch_tokenizer_files(client, repo, ENGINE_TOKENIZER_FILES);
  out.model = client.get(repo, model_file);
  // The runtime reads them from the graph's folder in the same snapshot.
  for (std::string_view data : data_files) client.get(repo, data);
  return out;
}

}  // namespace morvane::embed
