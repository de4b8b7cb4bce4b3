// The choosers: environment x configuration tables, their messages, the
// reranker chooser and the once-made default embedder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <set>
#include <thread>

#include "embed/catalogue.h"
#include "embed/embed_test_support.h"
#include "embed/engine_factory.h"
#include "embed/providers.h"

namespace morvane::embed {
namespace {

using testing::capture_stderr;
using testing::FakeEmbedder;
using testing::ScopedEnv;

constexpr const char* UNKNOWN_FOO = "morvane-brain: unknown embedder \"foo\", falling back to bge-small-en-v1.5\n";

TEST(EmbedderErrorTest, DisplayTextsAndKinds) {
  struct Case {
    EmbedderError error;
    EmbedderErrorKind kind;
    const char* text;
  } cases[] = {
      {EmbedderError::not_implemented(), EmbedderErrorKind::NotImplemented, "embedder not implemented"},
      {EmbedderError::load_failed("ort init: x"), EmbedderErrorKind::LoadFailed, "embedder load failed: ort init: x"},
      {EmbedderError::call_failed("ort embed: y"), EmbedderErrorKind::CallFailed, "embed call failed: ort embed: y"},
      {EmbedderError::dim_mismatch(384, 383), EmbedderErrorKind::DimMismatch,
       "embedding dim mismatch: expected 384, got 383"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_STREQ(c.error.what(), c.text);
  }
  EXPECT_EQ(EmbedderError::dim_mismatch(384, 383).expected(), 384u);
  EXPECT_EQ(EmbedderError::dim_mismatch(384, 383).got(), 383u);
}

TEST(NoopEmbedderTest, ProducesNoVectors) {
  NoopEmbedder noop;
  EXPECT_TRUE(noop.is_noop());
  EXPECT_EQ(noop.model_id(), "noop");
  EXPECT_EQ(noop.dim(), 0u);
  // An empty batch needs no vector and succeeds; the first real text is what makes the no-op
  // throw.
  EXPECT_TRUE(noop.embed_batch({}).empty());
  try {
    noop.embed_batch({"a"});
    FAIL() << "expected NotImplemented";
  } catch (const EmbedderError& e) {
    EXPECT_EQ(e.kind(), EmbedderErrorKind::NotImplemented);
    EXPECT_STREQ(e.what(), "embedder not implemented");
  }
}

TEST(EmbedderTest, DefaultBatchStopsAtFirstError) {
  FakeEmbedder fake("bge-small-en-v1.5", 4);
  fake.fail_on("b");
  EXPECT_THROW(fake.embed_batch({"a", "b", "c"}), EmbedderError);
  // The default embed_batch calls embed for one text after another and lets the first exception
  // out, so the count stops at a and b.
  EXPECT_EQ(fake.embed_calls.load(), 2);  // "c" never embedded
  auto out = fake.embed_batch({"x", "y"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], fake.embed("x"));
}

TEST(CatalogueTest, AliasesAndDisableWords) {
  struct Case {
    const char* input;
    const char* id;
  } cases[] = {
      {"bge-small-en-v1.5", "bge-small-en-v1.5"}, {"bge-small", "bge-small-en-v1.5"},
      {"default", "bge-small-en-v1.5"},          {"0", "bge-small-en-v1.5"},
      {"no", "bge-small-en-v1.5"},               {"off", "bge-small-en-v1.5"},
      {"noop", "bge-small-en-v1.5"},             {"none", "bge-small-en-v1.5"},
      {"false", "bge-small-en-v1.5"},            {"jina-v2-base-code", "jina-v2-base-code"},
      {"jina-code", "jina-v2-base-code"},        {"jina-embeddings-v2-base-code", "jina-v2-base-code"},
      {"bge-m3", "bge-m3"},                      {"m3", "bge-m3"},
  };
  // Disable words map to the default model without a warning: map_builtin_id treats them as known
  // input, and whether embedding is on is decided apart from it.
  for (const auto& c : cases) {
    std::string err = capture_stderr([&] { EXPECT_EQ(map_builtin_id(c.input), c.id) << c.input; });
    EXPECT_EQ(err, "") << c.input;
  }
  for (const char* w : {"0", "no", "off", "noop", "none", "false"}) EXPECT_TRUE(is_disable_value(w)) << w;
  // The check is on the raw text: " off" and "NO" are not disable words here. Trimming and
  // lower-casing happen before it is asked, as the " NOOP " rows of the chooser table show.
  for (const char* w : {"", "NO", " off", "disable", "1"}) EXPECT_FALSE(is_disable_value(w)) << w;

  EXPECT_EQ(embedding_model_for_id("bge-m3").dim, 1024u);
  EXPECT_EQ(embedding_model_for_id("jina-v2-base-code").dim, 768u);
  EXPECT_EQ(embedding_model_for_id("bge-small-en-v1.5").dim, 384u);
  EXPECT_EQ(embedding_model_for_id("BGE-M3").id, "bge-small-en-v1.5");  // exact match only
  EXPECT_EQ(builtin_reranker_for_name("whatever").name, "jina-reranker-v1-turbo-en");
}

TEST(CatalogueTest, UnknownEmbedderWarningQuotesOddInput) {
  struct Case {
    std::string input;
    std::string quoted;
  } cases[] = {
      {"foo", "\"foo\""},
      {"fo\"o\\", "\"fo\\\"o\\\\\""},
      {"a\tb\nc", "\"a\\tb\\nc\""},
      {std::string("x\x1b", 2), "\"x\\u{1b}\""},
      {"", "\"\""},
      {"bge-m3 ", "\"bge-m3 \""},
  };
  for (const auto& c : cases) {
    std::string err = capture_stderr([&] { EXPECT_EQ(map_builtin_id(c.input), "bge-small-en-v1.5"); });
    EXPECT_EQ(err, "morvane-brain: unknown embedder " + c.quoted + ", falling back to bge-small-en-v1.5\n")
        << c.input;
  }
}

// resolve_embedder_id and embedder_enabled_for_config over the environment
// (unset, blank, disable word, model) and the configuration.
TEST(ChooserTest, EnvironmentByConfigurationTable) {
  // A model named in the environment beats the configured one and turns embedding on even when the
  // configuration says false. A disable word turns it off in both columns but names no model, so
  // the configured one is still reported: " NOOP " with bge-m3 gives bge-m3, disabled. Blank text
  // counts as unset. In the configured value a disable word switches nothing off; it only resolves
  // to the default model.
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> configured;
    const char* id;
    bool enabled_if_config_true;
    bool enabled_if_config_false;
    const char* warning;
  } cases[] = {
      {std::nullopt, std::nullopt, "bge-small-en-v1.5", true, false, ""},
      {std::nullopt, "", "bge-small-en-v1.5", true, false, ""},
      {std::nullopt, "  Jina-Code\t", "jina-v2-base-code", true, false, ""},
      {std::nullopt, "bge-m3", "bge-m3", true, false, ""},
      {std::nullopt, "off", "bge-small-en-v1.5", true, false, ""},
      {std::nullopt, "foo", "bge-small-en-v1.5", true, false, UNKNOWN_FOO},
      {"", "bge-m3", "bge-m3", true, false, ""},
      {" \t ", "jina-code", "jina-v2-base-code", true, false, ""},
      {" NOOP ", std::nullopt, "bge-small-en-v1.5", false, false, ""},
      {" NOOP ", "bge-m3", "bge-m3", false, false, ""},
      {"false", "jina-code", "jina-v2-base-code", false, false, ""},
      {"0", std::nullopt, "bge-small-en-v1.5", false, false, ""},
      {"M3", "jina-code", "bge-m3", true, true, ""},
      {"M3", std::nullopt, "bge-m3", true, true, ""},
      {"Jina-Embeddings-V2-Base-Code", "bge-m3", "jina-v2-base-code", true, true, ""},
      {"foo", "bge-m3", "bge-small-en-v1.5", true, true, UNKNOWN_FOO},
      {"1", std::nullopt, "bge-small-en-v1.5", true, true,
       "morvane-brain: unknown embedder \"1\", falling back to bge-small-en-v1.5\n"},
      {std::string("\xff\xfe", 2), "bge-m3", "bge-m3", true, false, ""},  // not UTF-8: unset
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("env=" + c.env.value_or("<unset>") + " configured=" + c.configured.value_or("<none>"));
    ScopedEnv env(EMBEDDER_ENV, c.env);
    std::optional<std::string_view> configured;
    if (c.configured) configured = *c.configured;
    // Read after the call has returned, so the view must refer to text that outlives it, such as a
    // catalogue id.
    std::string_view id;
    std::string err = capture_stderr([&] { id = resolve_embedder_id(configured); });
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(err, c.warning);
    EXPECT_EQ(embedder_enabled_for_config(true), c.enabled_if_config_true);
    EXPECT_EQ(embedder_enabled_for_config(false), c.enabled_if_config_false);
  }
}

// A factory that records what it was asked to open.
struct RecordingFactory {
  // One entry per request, with a prefix for the function that was called:
  // "hub:Owner/Repo>owner/repo" is a download with its repository and model id. An entry is added
  // before the failure check, so failed attempts are recorded too.
  std::vector<std::string> calls;
  bool fail = false;

  // The three functions keep a pointer to this recorder, so it must outlive their last use and
  // must not be moved. In return, fail can be flipped after the factory is installed.
  EngineFactory make() {
    EngineFactory f;
    f.open_embedder = [this](const EmbeddingModelInfo& m) -> std::shared_ptr<Embedder> {
      calls.push_back("embedder:" + std::string(m.id));
      if (fail) throw EmbedderError::load_failed("ort init: no runtime");
      return std::make_shared<FakeEmbedder>(std::string(m.id), m.dim);
    };
    f.open_reranker = [this](const RerankerModelInfo& m) -> std::shared_ptr<Reranker> {
      calls.push_back("builtin:" + std::string(m.name));
      if (fail) throw EmbedderError::load_failed("ort reranker init: no runtime");
      return std::make_shared<NamedReranker>(std::string(m.name));
    };
    f.download_reranker = [this](std::string_view repo, std::string_view id) -> std::shared_ptr<Reranker> {
      calls.push_back("hub:" + std::string(repo) + ">" + std::string(id));
      if (fail) throw morvane::Error("download failed");
      return std::make_shared<NamedReranker>(std::string(id));
    };
    return f;
  }

  struct NamedReranker : Reranker {
    explicit NamedReranker(std::string n) : name(std::move(n)) {}
    std::vector<float> rerank(std::string_view, const std::vector<std::string>& docs) const override {
      return std::vector<float>(docs.size(), 0.5f);
    }
    std::string model_id() const override { return name; }
    std::string name;
  };
};

class FactoryTest : public ::testing::Test {
 protected:
  // The factory is shared by the whole process. Without this, later tests would run with the
  // functions of a recorder that no longer exists.
  void TearDown() override { set_engine_factory(builtin_engine_factory()); }
};

TEST_F(FactoryTest, RerankerChooserTable) {
  // Names are trimmed and lower-cased before the lookup. A blank or a disable word gives no
  // reranker. A name with a slash is taken as a repository: it keeps its case for the download and
  // only the model id is lower-cased. Some short names lead to a repository spelled differently,
  // as with L-2 and L2 in the TinyBERT row. Anything else opens the default built-in.
  struct Case {
    const char* name;
    const char* call;      // "" when the engine must not be asked
    const char* model_id;  // "" for no reranker
  } cases[] = {
      {"", "", ""},
      {"   ", "", ""},
      {"OFF", "", ""},
      {"None", "", ""},
      {"noop", "", ""},
      {" Jina-Reranker-V1-Turbo-EN ", "builtin:jina-reranker-v1-turbo-en", "jina-reranker-v1-turbo-en"},
      {"bge-reranker-base", "builtin:bge-reranker-base", "bge-reranker-base"},
      {"BGE-Reranker-V2-M3", "builtin:bge-reranker-v2-m3", "bge-reranker-v2-m3"},
      {"jina-reranker-v2-base-multilingual", "builtin:jina-reranker-v2-base-multilingual",
       "jina-reranker-v2-base-multilingual"},
      {"something-else", "builtin:jina-reranker-v1-turbo-en", "jina-reranker-v1-turbo-en"},
      {"Owner/Repo", "hub:Owner/Repo>owner/repo", "owner/repo"},
      {"MS-MARCO-TinyBERT-L-2-v2", "hub:cross-encoder/ms-marco-TinyBERT-L2-v2>ms-marco-tinybert-l-2-v2",
       "ms-marco-tinybert-l-2-v2"},
      {"jina-reranker-v1-tiny-en", "hub:jinaai/jina-reranker-v1-tiny-en>jina-reranker-v1-tiny-en",
       "jina-reranker-v1-tiny-en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingFactory rec;
    set_engine_factory(rec.make());
    std::shared_ptr<Reranker> r;
    std::string err = capture_stderr([&] { r = open_reranker_for_model(c.name); });
    // Unlike an unknown embedder name, an unknown reranker name prints nothing.
    EXPECT_EQ(err, "");
    if (*c.call == '\0') {
      EXPECT_TRUE(rec.calls.empty());
    } else {
      ASSERT_EQ(rec.calls.size(), 1u);
      EXPECT_EQ(rec.calls[0], c.call);
    }
    if (*c.model_id == '\0') {
      EXPECT_EQ(r, nullptr);
    } else {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->model_id(), c.model_id);
    }
  }
}

TEST_F(FactoryTest, RerankerFailuresGiveNoneSilently) {
  // Built-in, repository and fallback names are all tried, because the functions behind them throw
  // different types.
  for (const char* name : {"bge-reranker-base", "owner/repo", "other", "ms-marco-minilm-l-4-v2"}) {
    RecordingFactory rec;
    rec.fail = true;
    set_engine_factory(rec.make());
    std::shared_ptr<Reranker> r;
    std::string err = capture_stderr([&] { r = open_reranker_for_model(name); });
    EXPECT_EQ(r, nullptr) << name;
    EXPECT_EQ(err, "") << name;
  }
  set_engine_factory(EngineFactory{});  // no engine at all
  EXPECT_EQ(open_reranker_for_model("bge-reranker-base"), nullptr);
  EXPECT_EQ(open_reranker_for_model("owner/repo"), nullptr);
  EXPECT_EQ(open_reranker_for_model("other"), nullptr);
}

TEST_F(FactoryTest, OpenEmbedderForModel) {
  RecordingFactory rec;
  set_engine_factory(rec.make());
  auto m3 = open_embedder_for_model("bge-m3");
  EXPECT_EQ(m3->model_id(), "bge-m3");
  EXPECT_EQ(m3->dim(), 1024u);
  auto other = open_embedder_for_model("not-a-model");
  EXPECT_EQ(other->model_id(), "bge-small-en-v1.5");
  EXPECT_EQ(other->dim(), 384u);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"embedder:bge-m3", "embedder:bge-small-en-v1.5"}));

  rec.fail = true;
  std::shared_ptr<Embedder> e;
  std::string err = capture_stderr([&] { e = open_embedder_for_model("jina-v2-base-code"); });
  // A failed embedder gives a no-op object and a printed reason, so the result can be used without
  // a null check; a failed reranker gives null in silence.
  EXPECT_TRUE(e->is_noop());
  EXPECT_EQ(err,
            "morvane-brain: failed to open embedder `jina-v2-base-code` (embedder load failed: ort init: no "
            "runtime); using NoopEmbedder (no vectors produced).\n");
}

TEST_F(FactoryTest, EngineThatCannotStartIsALoadFailure) {
  struct Case {
    EngineFactory factory;
    const char* message;
  } cases[2];
  // The first factory is left as constructed, with no open_embedder set; the second throws a
  // standard exception instead of an EmbedderError. Both have to come out as LoadFailed with the
  // "ort init: " prefix.
  cases[0].message = "embedder load failed: ort init: no engine installed";
  cases[1].factory.open_embedder = [](const EmbeddingModelInfo&) -> std::shared_ptr<Embedder> {
    throw std::runtime_error("libonnxruntime.so.1: cannot open shared object file");
  };
  cases[1].message = "embedder load failed: ort init: libonnxruntime.so.1: cannot open shared object file";
  for (auto& c : cases) {
    set_engine_factory(c.factory);
    try {
      try_open_embedder("bge-small-en-v1.5");
      ADD_FAILURE() << "expected LoadFailed";
    } catch (const EmbedderError& e) {
      EXPECT_EQ(e.kind(), EmbedderErrorKind::LoadFailed);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(ChooserTest, OpenEmbedderForDisabledIsNoop) {
  ScopedEnv env(EMBEDDER_ENV, "off");
  EXPECT_TRUE(open_embedder_for(true)->is_noop());
  EXPECT_TRUE(open_embedder_for(false)->is_noop());
}

// ---------------------------------------------------------------------------
// The default embedder is made once per process; each case runs in its own
// child process so the once-made value starts unmade.

// Runs `body` with fd 2 sent to a file; returns what was written.
std::string stderr_of(const std::function<void()>& body) {
  // mkstemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char path[] = "/tmp/morvane-embed-stderr-XXXXXX";
  int fd = ::mkstemp(path);
  int saved = ::dup(2);
  ::dup2(fd, 2);
  // fd 2 is shared by all threads, so body must join the ones it starts before it returns, or
  // their late output would miss the file.
  body();
  ::dup2(saved, 2);
  ::close(saved);
  // The writes moved the file offset to the end, so it goes back to 0 before reading.
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  ::unlink(path);
  return out;
}

// 8 threads ask for the default embedder at once; returns the distinct
// objects they got.
std::set<const Embedder*> eight_first_callers() {
  // The count must equal the number of threads: with fewer arrivals, each would wait forever. It
  // lets them reach open_default_embedder as closely together as possible.
  std::barrier start(8);
  // Sized beforehand, so each thread writes its own slot and the vector never reallocates under
  // the others.
  std::vector<std::shared_ptr<Embedder>> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = open_default_embedder();
    });
  }
  for (auto& t : threads) t.join();
  // Addresses are compared while got still holds the objects, so none can be reused for another.
  // The callers dereference these pointers after got is gone, which relies on the default embedder
  // being kept alive elsewhere.
  std::set<const Embedder*> distinct;
  for (auto& e : got) distinct.insert(e.get());
  return distinct;
}

// Runs in the child process, where the parent sees only the exit status and stderr: code 1 fails
// the ExitedWithCode(0) check. _Exit ends at once, without static destructors or exit handlers.
void check_or_exit(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "check failed: %s\n", what);
    std::_Exit(1);
  }
}

// The child's stderr is matched with `_`, not a regular expression: libonig,
// linked into this binary, exports its own regcomp/regexec, which shadow the
// C library's that gtest's regex matching calls.
class DefaultEmbedderDeathTest : public ::testing::Test {
 protected:
  // This style runs the test binary again for the child instead of only forking, so the child
  // doesn't inherit threads or a default embedder already made by earlier tests.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// One of the eight callers makes the load, and its failure settles on a no-op that the others get
// as well. So the factory is asked once, the warning appears once, and a ninth call doesn't try
// the load again.
TEST_F(DefaultEmbedderDeathTest, FailedLoadWarnsOnceAndSharesOneNoop) {
  EXPECT_EXIT(
      {
        ::unsetenv(EMBEDDER_ENV);
        std::atomic<int> loads{0};
        EngineFactory f;
        f.open_embedder = [&](const EmbeddingModelInfo&) -> std::shared_ptr<Embedder> {
          ++loads;
          // Keeps the first load open long enough for the other threads to arrive, so a missing
          // guard would show as a second load.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          throw EmbedderError::load_failed("ort init: libonnxruntime.so.1 not found");
        };
        set_engine_factory(f);
        std::set<const Embedder*> distinct;
        std::string err = stderr_of([&] {
          distinct = eight_first_callers();
          open_default_embedder();  // a later call prints nothing more
        });
        check_or_exit(distinct.size() == 1, "one object");
        check_or_exit((*distinct.begin())->is_noop(), "no-op");
        check_or_exit(loads == 1, "one load");
        check_or_exit(err ==
                          "morvane-brain: ort init failed (embedder load failed: ort init: libonnxruntime.so.1 not "
                          "found); falling back to NoopEmbedder. Retrieval will stay FTS-only this session. Re-run "
                          "with MORVANE_BRAIN_EMBEDDER=noop to silence this warning.\n",
                      "one warning");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::_);
}

// "M3" is lower-cased to the alias of bge-m3. No configuration is passed to the default embedder,
// so the environment alone picks the model. The object is fixed by the first call, while
// open_embedder_for reads the variable each time, so after the switch to off the two give
// different answers.
TEST_F(DefaultEmbedderDeathTest, LoadedModelIsSharedAndChosenByEnvironmentOnly) {
  EXPECT_EXIT(
      {
        ::setenv(EMBEDDER_ENV, "M3", 1);
        std::atomic<int> loads{0};
        EngineFactory f;
        f.open_embedder = [&](const EmbeddingModelInfo& m) -> std::shared_ptr<Embedder> {
          ++loads;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          return std::make_shared<FakeEmbedder>(std::string(m.id), m.dim);
        };
        set_engine_factory(f);
        std::set<const Embedder*> distinct;
        std::string err = stderr_of([&] { distinct = eight_first_callers(); });
        check_or_exit(distinct.size() == 1, "one object");
        check_or_exit((*distinct.begin())->model_id() == "bge-m3", "bge-m3");
        check_or_exit((*distinct.begin())->dim() == 1024, "dim 1024");
        check_or_exit(loads == 1, "one load");
        check_or_exit(err.empty(), "silent");
        ::setenv(EMBEDDER_ENV, "off", 1);  // too late: the default is made
        check_or_exit(open_default_embedder().get() == *distinct.begin(), "kept");
        check_or_exit(open_embedder_for(true)->is_noop(), "switch still read per call");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::_);
}

// This factory would succeed and return a working model, so a no-op result together with a count
// of 0 shows that the disable word was read before the engine was asked.
TEST_F(DefaultEmbedderDeathTest, DisableWordLoadsNothingAndPrintsNothing) {
  EXPECT_EXIT(
      {
        ::setenv(EMBEDDER_ENV, " NOOP ", 1);
        std::atomic<int> loads{0};
        EngineFactory f;
        f.open_embedder = [&](const EmbeddingModelInfo& m) -> std::shared_ptr<Embedder> {
          ++loads;
          return std::make_shared<FakeEmbedder>(std::string(m.id), m.dim);
        };
        set_engine_factory(f);
        std::set<const Embedder*> distinct;
        std::string err = stderr_of([&] { distinct = eight_first_callers(); });
        check_or_exit(distinct.size() == 1 && (*distinct.begin())->is_noop(), "one no-op");
        check_or_exit(loads == 0, "nothing loaded");
        check_or_exit(err.empty(), "silent");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::_);
}

// A factory with no open_embedder is handled like a failed load: same warning, with "no engine
// installed" as the cause. One caller is enough here, since the sharing is checked above.
TEST_F(DefaultEmbedderDeathTest, NoEngineFallsBackToNoop) {
  EXPECT_EXIT(
      {
        ::unsetenv(EMBEDDER_ENV);
        set_engine_factory(EngineFactory{});
        std::shared_ptr<Embedder> e;
        std::string err = stderr_of([&] { e = open_default_embedder(); });
        check_or_exit(e->is_noop(), "no-op");
        check_or_exit(err ==
                          "morvane-brain: ort init failed (embedder load failed: ort init: no engine installed); "
                          "falling back to NoopEmbedder. Retrieval will stay FTS-only this session. Re-run with "
                          "MORVANE_BRAIN_EMBEDDER=noop to silence this warning.\n",
                      "warning");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::_);
}

}  // namespace
}  // namespace morvane::embed
