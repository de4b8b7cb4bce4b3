// Small helpers shared by the embedding tests: scoped environment variables,
// private temporary directories, stderr capture and fake embedders.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "embed/embedder.h"

namespace morvane::embed::testing {

// Sets (or unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = std::string(old);
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A fresh directory under the system temp dir, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "morvane-embed-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs `fn` with standard error captured and returns what was written.
inline std::string capture_stderr(const std::function<void()>& fn) {
  ::testing::internal::CaptureStderr();
  try {
    fn();
  } catch (...) {
    ::testing::internal::GetCapturedStderr();
    throw;
  }
  return ::testing::internal::GetCapturedStderr();
}

// A deterministic pseudo-random unit vector.
inline std::vector<float> random_unit_vector(std::size_t dim, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(dim);
  float norm = 0.0f;
  for (auto& x : v) {
    x = dist(gen);
    norm += x * x;
  }
  norm = std::sqrt(norm);
  for (auto& x : v) x /= norm;
  return v;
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
    else v = random_unit_vector(dim_, static_cast<std::uint32_t>(std::hash<std::string_view>{}(text)));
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
