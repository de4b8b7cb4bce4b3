// The server-facing choosers over the real engine. The default embedder is
// made once per process, so every case runs its body in a fresh child: this
// binary started again with a filter for the case and a variable naming it.
// The child reports a mismatch through its exit status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/util/fs.h"
#include "embed/engine_factory.h"
#include "embed/hub/hub_cache.h"
#include "embed/tokenizer/tokenizer.h"
#include "embed/onnx_engine_factory.h"
#include "embed/ort/model_cache.h"
#include "embed/ort/runtime.h"
#include "core/util/process.h"
#include "embed/providers.h"

namespace morvane::embed {
namespace {

using testing::capture_stderr;
using testing::EngineCache;

// The end of the default embedder's warning. It starts with the parenthesis that closes "(embedder
// load failed: ..." and ends with the newline, so head, reason and this tail joined make the
// complete line, and tests can compare the whole text.
const std::string FALLBACK_TAIL =
    "); falling back to NoopEmbedder. Retrieval will stay FTS-only this session. Re-run with "
    "MORVANE_BRAIN_EMBEDDER=noop to silence this warning.\n";

// Fails the child (exit 1) with a message on the real stderr.
void check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "CHECK FAILED: %s\n", what.c_str());
  // _exit does not flush stdio buffers or run destructors, so the message is pushed out by hand
  // before it.
  std::fflush(stderr);
  ::_exit(1);
}

constexpr const char* CHILD_VARIABLE = "MORVANE_ENGINE_FALLBACK_CASE";

// In the parent: runs this test again in a child process and expects it to
// exit 0. In that child: runs `body`, then exits 0.
void in_child(const std::function<void()>& body) {
  // Suite and case name joined by a dot is the form that --gtest_filter takes, for example
  // "EngineFallbackTest.EnvironmentChoosesBgeM3", so one string serves for both the filter and the
  // variable.
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  const char* which = std::getenv(CHILD_VARIABLE);
  // The child must take this branch: if it went on below, it would start a child of its own, and
  // so on without end.
  if (which != nullptr && name == which) {
    body();
    // The status is 0 whenever `body` returns, whatever gtest has recorded. A failed EXPECT inside
    // a body would therefore be lost; bodies have to report through check().
    std::fflush(stderr);
    ::_exit(0);
  }
  util::ProcessOptions options;
  // On Linux /proc/self/exe is the running binary, so the child does not depend on the working
  // directory or on how the test was started.
  options.argv = {"/proc/self/exe", "--gtest_filter=" + name};
  options.env_set = {std::string(CHILD_VARIABLE) + "=" + name};
  // A hanging child fails the case after five minutes instead of blocking the whole run.
  options.timeout = std::chrono::seconds(300);
  util::ProcessResult result = util::run_process(options);
  // The child's stderr is printed first because check() writes its "CHECK FAILED" line there; the
  // exit status alone would not tell which check failed.
  EXPECT_TRUE(result.success()) << "exit " << result.exit_code << (result.timed_out ? " (timed out)" : "") << "\n"
                                << result.err << result.out;
}

// rfind with position 0 can match only at the start, so the rest of a long text is not searched.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool ends_with(const std::string& s, const std::string& suffix) {
  // The size test comes first because the subtraction is unsigned and would wrap for a text
  // shorter than the suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(EngineFallbackTest, NoModelWarnsOnceAndFallsBackToNoop) {
  in_child([] {
    // The factory is set before the first open: the default embedder made by that call stays for
    // the rest of the process.
    set_engine_factory(onnx_engine_factory());
    EngineCache cache;  // empty, and the hub refuses connections
    std::shared_ptr<Embedder> e;
    std::string err = capture_stderr([&] { e = open_default_embedder(); });
    check(e->is_noop(), "default embedder is not the no-op embedder");
    // Head and tail are compared separately because the text between them is the transport's own
    // error, which is left open here. The head also fixes that tokenizer.json is the first file
    // whose download fails.
    check(starts_with(err,
                      "morvane-brain: ort init failed (embedder load failed: ort init: download "
                      "Xenova/bge-small-en-v1.5/tokenizer.json: http://127.0.0.1:9/Xenova/bge-small-en-v1.5/"
                      "resolve/main/tokenizer.json: "),
          "warning head: " + err);
    check(ends_with(err, FALLBACK_TAIL), "warning tail: " + err);
    // The first newline is the last character, so there is exactly one line. An empty text would
    // pass this too, since npos equals 0 - 1, but the head check has ended the child by then.
    check(err.find('\n') == err.size() - 1, "one line: " + err);
    // Comparing the pointers shows that the fallback object itself is kept, and the empty text
    // shows that the failed load is not announced again.
    std::string again = capture_stderr([&] {
      check(open_default_embedder() == e, "same default embedder");
      check(open_embedder_for(true) == e, "open_embedder_for(true) is the default");
    });
    check(again.empty(), "second call printed: " + again);

    std::string reranker_err;
    std::shared_ptr<Reranker> r;
    reranker_err = capture_stderr([&] { r = open_reranker_for_model("jina-reranker-v1-turbo-en"); });
    // Unlike the embedder, which falls back to a no-op object, a reranker that cannot load is a
    // null pointer, so callers have to test for it.
    check(r == nullptr && reranker_err.empty(), "reranker without a model: none, silently");
  });
}

TEST(EngineFallbackTest, NoLibraryWarnsWithTheLoaderText) {
  in_child([] {
    ort::set_library_candidates({"/nonexistent/libonnxruntime.so.1"});
    set_engine_factory(onnx_engine_factory());
    EngineCache cache;
    // The files of all three models are present, so the missing library is the failure that gets
    // reported and not a refused download.
    cache.seed("Xenova/bge-small-en-v1.5", "embed-lhs-tt-384", "onnx/model.onnx");
    // This model keeps tensor data outside model.onnx. Both data names are filled from the same
    // fixture file.
    cache.seed("BAAI/bge-m3", "embed-2d-1024", "onnx/model.onnx",
               {{"onnx/model.onnx_data", "model.onnx_data"}, {"onnx/Constant_7_attr__value", "model.onnx_data"}});
    cache.seed("jinaai/jina-reranker-v1-turbo-en", "rerank-logits", "onnx/model.onnx");
    // The words after the path are the dynamic loader's own, as glibc gives them. Both embedder
    // warnings below must carry this reason unchanged.
    const std::string why =
        "onnxruntime library not available (/nonexistent/libonnxruntime.so.1: cannot open shared object file: No "
        "such file or directory)";

    std::shared_ptr<Embedder> e;
    std::string err = capture_stderr([&] { e = open_default_embedder(); });
    check(e->is_noop(), "default embedder is not the no-op embedder");
    check(err == "morvane-brain: ort init failed (embedder load failed: ort init: " + why + FALLBACK_TAIL,
          "default warning: " + err);

    // Opening by model id tries a load of its own even though the default is already the no-op
    // embedder, and it prints its own wording, which ends without FALLBACK_TAIL.
    err = capture_stderr([&] { e = open_embedder_for_model("bge-m3"); });
    check(e->is_noop(), "open_embedder_for_model gave a model");
    check(err == "morvane-brain: failed to open embedder `bge-m3` (embedder load failed: ort init: " + why +
                     "); using NoopEmbedder (no vectors produced).\n",
          "model warning: " + err);

    std::shared_ptr<Reranker> r;
    err = capture_stderr([&] { r = open_reranker_for_model("jina-reranker-v1-turbo-en"); });
    check(r == nullptr && err.empty(), "reranker without the library: none, silently");
  });
}

TEST(EngineFallbackTest, DefaultEmbedderLoadsTheCachedModel) {
  in_child([] {
    set_engine_factory(onnx_engine_factory());
    EngineCache cache;
    cache.seed("Xenova/bge-small-en-v1.5", "embed-lhs-tt-384", "onnx/model.onnx");
    std::shared_ptr<Embedder> e;
    // No model is named here: EngineCache overrides MORVANE_BRAIN_EMBEDDER with no value, so the
    // built-in default, bge-small-en-v1.5, is what loads.
    std::string err = capture_stderr([&] { e = open_default_embedder(); });
    check(err.empty(), "printed: " + err);
    check(!e->is_noop() && e->model_id() == "bge-small-en-v1.5" && e->dim() == 384, "default model");
    check(e->embed("fox").size() == 384, "embeds");
    // A loaded default does not override the project's switch: with no choice in the environment,
    // false gives the no-op embedder.
    check(open_embedder_for(false)->is_noop(), "switched off by the project");
    std::shared_ptr<Reranker> none = open_reranker_for_model("off");
    check(none == nullptr, "off gives no reranker");
  });
}

TEST(EngineFallbackTest, EnvironmentChoosesBgeM3) {
  in_child([] {
    set_engine_factory(onnx_engine_factory());
    EngineCache cache;
    // This must come after the cache, whose constructor overrides the same variable and would undo
    // the choice. The spaces and the capital show that the value is trimmed and compared without
    // regard to case, and that "m3" is accepted for bge-m3.
    testing::ScopedEnv choice("MORVANE_BRAIN_EMBEDDER", std::string(" M3 "));
    cache.seed("BAAI/bge-m3", "embed-2d-1024", "onnx/model.onnx",
               {{"onnx/model.onnx_data", "model.onnx_data"}, {"onnx/Constant_7_attr__value", "model.onnx_data"}});
    std::shared_ptr<Embedder> e = open_default_embedder();
    check(e->model_id() == "bge-m3" && e->dim() == 1024, "bge-m3 loaded: " + e->model_id());
    // With no choice in the environment the same call gives the no-op embedder; here the explicit
    // choice outranks the project's false and the shared default comes back.
    check(open_embedder_for(false) == e, "a non-disable choice forces embeddings on");
  });
}

TEST(EngineFallbackTest, ServerRerankerOptionLoadsTheBuiltIn) {
  in_child([] {
    set_engine_factory(onnx_engine_factory());
    EngineCache cache;
    cache.seed("jinaai/jina-reranker-v1-turbo-en", "rerank-logits", "onnx/model.onnx");
    // The first name must match after trimming and lower-casing. The second is unknown and still
    // yields the built-in reranker, so a name that is not recognised does not switch reranking
    // off.
    for (const char* name : {" Jina-Reranker-V1-Turbo-EN ", "something-else"}) {
      std::shared_ptr<Reranker> r = open_reranker_for_model(name);
      check(r != nullptr && r->model_id() == "jina-reranker-v1-turbo-en", std::string("reranker for ") + name);
      std::vector<float> s = r->rerank("fox", {"fox", "dog"});
      // One score comes back for each document, strictly between 0 and 1.
      check(s.size() == 2 && s[0] > 0.0f && s[0] < 1.0f, "scores");
    }
  });
}

// Damaged model files in the cache: each leaves the server on full-text
// retrieval with the load's reason in the one warning, and no reranker.
TEST(EngineFallbackTest, DamagedModelFilesLeaveFullTextRetrieval) {
  in_child([] {
    set_engine_factory(onnx_engine_factory());
    // Each case damages one file in both repositories and gives the reason that must stand in the
    // embedder's warning between the fixed head and tail.
    struct Case {
      const char* name;
      const char* file;  // the tokenizer file damaged
      std::function<void(const std::filesystem::path& file)> damage;
      std::string reason;
    } cases[] = {
        {"a tokenizer file past the size limit", "tokenizer.json",
         // Sparse: the size is there, the bytes are not.
         [](const std::filesystem::path& p) { std::filesystem::resize_file(p, MAX_TOKENIZER_FILE_BYTES + 1); },
         "tokenizer: tokenizer.json has 134217729 bytes; a tokenizer file may have at most 134217728 (128 MiB)"},
        {"a tokenizer file that is not JSON", "tokenizer.json",
         [](const std::filesystem::path& p) { std::ofstream(p, std::ios::trunc) << "{\"model\": "; },
         "tokenizer: tokenizer.json is not JSON (or nests too deeply)"},
        {"a vocabulary id outside 32 bits", "tokenizer.json",
         [](const std::filesystem::path& p) {
           // Parsing and writing back keeps the rest of the file valid, so the load gets as far as
           // the vocabulary and fails on this one id.
           nlohmann::json doc = nlohmann::json::parse(util::read_file(p));
           // This is 2^32, one more than 4294967295, the largest id that fits 32 bits.
           doc["model"]["vocab"]["[UNK]"] = 4294967296;
           std::ofstream(p, std::ios::trunc) << doc.dump();
         },
         "tokenizer: WordPiece vocabulary id of [UNK] is not an integer from 0 to 4294967295"},
        // The template puts [CLS] and [SEP] around one text (and a second
        // [SEP] after a pair): no text fits a limit of one token.
        {"special tokens past the length limit", "tokenizer_config.json",
         [](const std::filesystem::path& p) { std::ofstream(p, std::ios::trunc) << "{\"model_max_length\": 1}"; },
         "tokenizer: the special tokens (2) do not fit the length limit (1)"},
    };
    for (const Case& c : cases) {
      // A new cache for each case keeps the damage of one from reaching the next.
      EngineCache cache;
      cache.seed("Xenova/bge-small-en-v1.5", "embed-lhs-tt-384", "onnx/model.onnx");
      cache.seed("jinaai/jina-reranker-v1-turbo-en", "rerank-logits", "onnx/model.onnx");
      for (const char* repo : {"Xenova/bge-small-en-v1.5", "jinaai/jina-reranker-v1-turbo-en"}) {
        auto path = hub::HubCache(cache.root()).lookup(repo, c.file);
        check(path.has_value(), std::string(c.name) + ": seeded");
        // canonical resolves links in the cache layout, so the damage changes the stored content
        // and leaves the layout as it was.
        c.damage(std::filesystem::canonical(*path));
      }
      std::shared_ptr<Embedder> e;
      // The model is opened by id because the loop needs a new load for each case, while the
      // default embedder is made only once in a process.
      std::string err = capture_stderr([&] { e = open_embedder_for_model("bge-small-en-v1.5"); });
      check(e->is_noop(), std::string(c.name) + ": a model was loaded");
      check(err == "morvane-brain: failed to open embedder `bge-small-en-v1.5` (embedder load failed: ort init: " +
                       c.reason + "); using NoopEmbedder (no vectors produced).\n",
            std::string(c.name) + ": warning: " + err);
      std::shared_ptr<Reranker> r;
      err = capture_stderr([&] { r = open_reranker_for_model("jina-reranker-v1-turbo-en"); });
      check(r == nullptr && err.empty(), std::string(c.name) + ": reranker: none, silently");
    }
    {
      // Two tokens fit one text but not a pair: the embedder loads (and
      // embeds), the reranker does not.
      EngineCache cache;
      // One text needs [CLS] and [SEP], 2 tokens, which just fits the limit of 2. A pair needs a
      // second [SEP], 3 tokens, which does not.
      cache.seed("Xenova/bge-small-en-v1.5", "embed-lhs-tt-384", "onnx/model.onnx");
      cache.seed("jinaai/jina-reranker-v1-turbo-en", "rerank-logits", "onnx/model.onnx");
      for (const char* repo : {"Xenova/bge-small-en-v1.5", "jinaai/jina-reranker-v1-turbo-en"}) {
        auto path = hub::HubCache(cache.root()).lookup(repo, "tokenizer_config.json");
        // The temporary stream is destroyed at the end of the statement, so the new content is
        // written and closed before the model is opened.
        std::ofstream(std::filesystem::canonical(*path), std::ios::trunc) << "{\"model_max_length\": 2}";
      }
      std::shared_ptr<Embedder> e;
      std::string err = capture_stderr([&] { e = open_embedder_for_model("bge-small-en-v1.5"); });
      check(!e->is_noop() && err.empty(), "two tokens: the embedder loads: " + err);
      // The two special tokens use up the whole limit, so no token of "fox" is left in the input;
      // the vector still has its full width.
      check(e->embed("fox").size() == 384, "two tokens: the embedder embeds");
      check(open_reranker_for_model("jina-reranker-v1-turbo-en") == nullptr, "two tokens: the reranker loads");
    }
    // The process-wide default goes the same way, once.
    EngineCache cache;
    cache.seed("Xenova/bge-small-en-v1.5", "embed-lhs-tt-384", "onnx/model.onnx");
    auto path = hub::HubCache(cache.root()).lookup("Xenova/bge-small-en-v1.5", "tokenizer.json");
    std::filesystem::resize_file(std::filesystem::canonical(*path), MAX_TOKENIZER_FILE_BYTES + 1);
    std::shared_ptr<Embedder> e;
    // The opens above were by model id, so this is the first request for the default and the one
    // that performs its load.
    std::string err = capture_stderr([&] { e = open_default_embedder(); });
    check(e->is_noop(), "default embedder is not the no-op embedder");
    // The reason is the same as in the first case of the table, but the head and tail are those of
    // the default embedder.
    check(err == "morvane-brain: ort init failed (embedder load failed: ort init: tokenizer: tokenizer.json has "
                 "134217729 bytes; a tokenizer file may have at most 134217728 (128 MiB)" +
                     FALLBACK_TAIL,
          "default warning: " + err);
  });
}

}  // namespace
}  // namespace morvane::embed
