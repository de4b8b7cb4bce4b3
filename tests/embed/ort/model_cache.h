// Test helpers of the ONNX engine: an engine cache (HF_HOME) seeded with the
// tiny fixture models exactly as the hub client lays out a download, the
// formulas of the fixture tensors, and the expected vectors computed from
// them.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "embed/embed_test_support.h"
#include "embed/hub/hub_cache.h"
#include "embed/tokenizer/tokenizer.h"
#include "fixtures/models/model_fixtures.h"

namespace morvane::embed::testing {

inline const std::string FIXTURE_COMMIT = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";

// An engine cache in a fresh HF_HOME, with HF_ENDPOINT on a closed loopback
// port, so any download attempt fails at once instead of reaching out.
class EngineCache {
 public:
  EngineCache()
      : home_(HF_HOME_NAME, dir_.path().string()),
        endpoint_(HF_ENDPOINT_NAME, std::string("http://127.0.0.1:9")),
        own_(MODEL_CACHE_NAME, std::nullopt),
        choice_("MORVANE_BRAIN_EMBEDDER", std::nullopt) {}

  const std::filesystem::path& root() const { return dir_.path(); }

  // Stores the fixture `model_dir` (its model.onnx as `model_file`, each of
  // `data_files` as the file of that name beside it) and the fixture
  // tokenizer files into repository `repo`, as a download would.
  void seed(const std::string& repo, const std::string& model_dir, const std::string& model_file,
            const std::vector<std::pair<std::string, std::string>>& data_files = {},
            const std::filesystem::path& cache_root = {}) {
    hub::HubCache cache(cache_root.empty() ? root() : cache_root);
    const auto& fx = morvane::test::model_fixtures();
    for (const char* name : {"tokenizer.json", "config.json", "tokenizer_config.json", "special_tokens_map.json"}) {
      cache.store_file(repo, FIXTURE_COMMIT, name, next_etag(), fx / "tokenizer" / name);
    }
    cache.store_file(repo, FIXTURE_COMMIT, model_file, next_etag(), fx / model_dir / "model.onnx");
    for (const auto& [repo_file, fixture_file] : data_files) {
      cache.store_file(repo, FIXTURE_COMMIT, repo_file, next_etag(), fx / model_dir / fixture_file);
    }
  }

 private:
  static constexpr const char* HF_HOME_NAME = "HF_HOME";
  static constexpr const char* HF_ENDPOINT_NAME = "HF_ENDPOINT";
  static constexpr const char* MODEL_CACHE_NAME = "MORVANE_MODEL_CACHE_DIR";
  std::string next_etag() { return "etag" + std::to_string(counter_++); }

  TempDir dir_;
  ScopedEnv home_;
  ScopedEnv endpoint_;
  ScopedEnv own_;
  ScopedEnv choice_;
  int counter_ = 0;
};

// The fixture tokenizer (a small BERT WordPiece), cut at 512 tokens.
inline const Tokenizer& fixture_tokenizer() {
  static const Tokenizer t = Tokenizer::from_files(morvane::test::model_fixtures() / "tokenizer", 512);
  return t;
}

// The tensors of make_models.py.
inline float table_e(std::int64_t t, std::int64_t d) { return static_cast<float>((7 * t + 3 * d) % 11 - 5) / 5.0f; }
inline float table_t(std::int64_t k, std::int64_t d) { return k == 0 ? 0.25f * static_cast<float>(d % 3) : -1.0f; }
inline float table_w(std::int64_t t) { return static_cast<float>(t % 7 - 3) * 0.25f; }

inline std::vector<float> normalized(std::vector<float> v) {
  double sq = 0.0;
  for (float x : v) sq += static_cast<double>(x) * x;
  double norm = std::sqrt(sq);
  for (float& x : v) x = static_cast<float>(x / norm);
  return v;
}

// Expected vectors of the three embedding fixtures for one text.
inline std::vector<float> expected_cls_with_types(const std::string& text, std::size_t dim) {
  Encoding e = fixture_tokenizer().encode(text);
  std::vector<float> v(dim);
  for (std::size_t d = 0; d < dim; ++d) v[d] = table_e(e.ids[0], d) + table_t(e.type_ids[0], d);
  return normalized(v);
}

inline std::vector<float> expected_masked_sum(const std::string& text, std::size_t dim, bool mean) {
  Encoding e = fixture_tokenizer().encode(text);
  std::vector<double> acc(dim, 0.0);
  double count = 0.0;
  for (std::size_t s = 0; s < e.size(); ++s) {
    if (!e.attention_mask[s]) continue;
    count += 1.0;
    for (std::size_t d = 0; d < dim; ++d) acc[d] += table_e(e.ids[s], d);
  }
  std::vector<float> v(dim);
  for (std::size_t d = 0; d < dim; ++d) v[d] = static_cast<float>(mean ? acc[d] / count : acc[d]);
  return normalized(v);
}

inline float expected_rerank_logit(const std::string& query, const std::string& doc) {
  Encoding e = fixture_tokenizer().encode_pair(query, doc);
  float sum = 0.0f;
  for (std::size_t s = 0; s < e.size(); ++s) {
    if (e.attention_mask[s]) sum += table_w(e.ids[s]) + 0.5f * static_cast<float>(e.type_ids[s]);
  }
  return sum;
}

inline void expect_near_vectors(const std::vector<float>& got, const std::vector<float>& want, float tolerance = 1e-5f) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], tolerance) << "at " << i;
  }
}

}  // namespace morvane::embed::testing
