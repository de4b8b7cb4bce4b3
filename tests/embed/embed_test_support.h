// A fake embedder for the embedding tests, beside the shared temporary
// directory, environment, stderr-capture and vector helpers.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "embed/embedder.h"
#include "support/capture_stderr.h"
#include "support/temp_dir.h"
#include "support/unit_vectors.h"

namespace morvane::embed::testing {

// The shared helpers (temporary folders, environment, error text) are found
// through this namespace too: `testing::TempDir` means the same thing here
// as in a file that sees only the shared namespace.
using namespace morvane::testing;

using morvane::testing::capture_stderr;
using morvane::testing::random_unit_vector;
using morvane::testing::ScopedEnv;
using morvane::testing::TempDir;

// The message of the exception `fn` throws; "<no error>" when it returns.
inline std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// An embedder whose answers the test chooses: a table of texts to vectors,
// else a vector derived from the text's hash; optional failure modes.
class FakeEmbedder : public Embedder {
 public:
  enum class Mode { Normal, CallFails, NotImplemented, WrongLength, BatchFails, ShortBatch };

  FakeEmbedder(std::string model, std::size_t dim, Mode mode = Mode::Normal)
      : model_(std::move(model)), dim_(dim), mode_(mode) {}

  void set(const std::string& text, std::vector<float> v) { table_[text] = std::move(v); }
  // Texts for which embed() fails with CallFailed (single calls only).
  void fail_on(const std::string& text) { failing_.push_back(text); }

  std::vector<float> embed(std::string_view text) const override {
    ++embed_calls;
    switch (mode_) {
      case Mode::CallFails: throw EmbedderError::call_failed("fake embed: boom");
      case Mode::NotImplemented: throw EmbedderError::not_implemented();
      default: break;
    }
    for (const auto& f : failing_) {
      if (f == text) throw EmbedderError::call_failed("fake embed: refused " + f);
    }
    std::vector<float> v;
    auto it = table_.find(std::string(text));
    if (it != table_.end()) v = it->second;
    else v = morvane::testing::text_unit_vector(text, dim_);
    if (mode_ == Mode::WrongLength) v.resize(dim_ > 0 ? dim_ - 1 : 1);
    return v;
  }
  std::vector<std::vector<float>> embed_batch(const std::vector<std::string>& texts) const override {
    ++batch_calls;
    {
      std::lock_guard lock(mu_);
      batch_sizes.push_back(texts.size());
    }
    if (mode_ == Mode::BatchFails && !texts.empty()) throw EmbedderError::call_failed("fake embed_batch: boom");
    auto out = Embedder::embed_batch(texts);
    if (mode_ == Mode::ShortBatch && !out.empty()) out.pop_back();  // one vector too few
    return out;
  }
  std::string model_id() const override { return model_; }
  std::size_t dim() const override { return dim_; }

  mutable std::atomic<int> embed_calls{0};
  mutable std::atomic<int> batch_calls{0};
  mutable std::vector<std::size_t> batch_sizes;  // guarded by mu_ while in use

 private:
  std::string model_;
  std::size_t dim_;
  Mode mode_;
  std::map<std::string, std::vector<float>> table_;
  std::vector<std::string> failing_;
  mutable std::mutex mu_;
};

}  // namespace morvane::embed::testing
