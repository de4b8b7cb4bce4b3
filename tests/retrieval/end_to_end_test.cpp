// One whole retrieval over a small brain with a deterministic embedder:
// full-text and vector hits mixed with files and manifests, gated, scored,
// diversified and packed; the bundle's JSON is compared with a golden file.
// Set MORVANE_UPDATE_GOLDEN=1 to rewrite the file after a deliberate change.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>

#include "core/util/json.h"
#include "core/util/time_text.h"
#include "embed/engine_factory.h"
#include "retrieval/query_tokens.h"
#include "retrieval/retrieval_test_support.h"
#include "retrieval/retrieve.h"

// A namespace of its own: the test binary compiles files in batches, where
// this file's helpers would clash with another file's.
namespace morvane::retrieval::end_to_end_test {
namespace {

using testing::FixtureBrain;

// Built from the source directory, so the test finds the file from any working directory and an
// update changes the copy in the source tree.
const std::filesystem::path GOLDEN =
    std::filesystem::path(MORVANE_SOURCE_DIR) / "tests/fixtures/retrieval/context_bundle.json";
// Passed to the retrieval as the current time, so results that depend on a memory's age do not
// drift from the golden file.
const util::SystemTime NOW = *util::parse_rfc3339("2025-06-01T12:00:00Z");

// Bag of words hashed into 8 dimensions (FNV-1a of each ASCII word): texts
// sharing words point in similar directions, on every platform alike.
class BagOfWordsEmbedder : public embed::Embedder {
 public:
  static constexpr std::size_t DIM = 8;
  std::vector<float> embed(std::string_view text) const override {
    std::vector<float> v(DIM, 0.0f);
    for (std::string_view word : ascii_words(text)) {
      std::uint32_t h = 2166136261u;
      // Setting bit 0x20 folds ASCII upper case to lower, so "SQLite" and "sqlite" get the same
      // hash. The multiplication wraps at 32 bits by definition of unsigned arithmetic, which
      // keeps the result equal on all platforms.
      for (char ch : word) h = (h ^ static_cast<unsigned char>(ch | 0x20)) * 16777619u;
      // With only 8 buckets, unrelated words can share one and look similar. Counts are never
      // negative, so no two texts point in opposite directions.
      v[h % DIM] += 1.0f;
    }
    return v;
  }
  // Must equal the model name stored with the rows below; "older-model" is the deliberate
  // exception.
  std::string model_id() const override { return "bag-of-words"; }
  std::size_t dim() const override { return DIM; }
};

util::Json bundle_json(const ContextBundle& b) {
  auto capsules = [](const std::vector<ContextCapsule>& cs) {
    util::Json arr = util::Json::array();
    for (const ContextCapsule& c : cs) {
      util::Json j = capsule_to_json(c);
      // The id differs on each run, so only its length, 26 characters for a ULID, is checked
      // before a fixed text replaces it.
      EXPECT_EQ(j["id"].get<std::string>().size(), 26u);
      j["id"] = "<ulid>";  // fresh on every retrieval
      arr.push_back(std::move(j));
    }
    return arr;
  };
  util::Json j = util::Json::object();
  j["stage"] = b.stage;
  j["capsules"] = capsules(b.capsules);
  j["excluded"] = capsules(b.excluded);
  j["budget_tokens"] = b.budget_tokens;
  j["used_tokens"] = b.used_tokens;
  j["top_score"] = static_cast<double>(b.top_score);
  j["skipped"] = b.skipped;
  return j;
}

TEST(EndToEnd, BundleMatchesTheGoldenFile) {
  // Installs an empty factory, so that one set by an earlier test cannot take part; the embedder
  // is handed over directly instead.
  embed::set_engine_factory(embed::EngineFactory{});
  FixtureBrain brain;
  BagOfWordsEmbedder embedder;
  const std::string root = "/work/app";
  struct Row {
    const char* id;
    const char* text;
    const char* scope;
    const char* kind;
    double confidence;
    const char* created;
    int uses;
    double usefulness;
    bool vector;
  };
  // The rows differ in how they can be found. m-cmd has no vector and depends on its text, while
  // m-vector-only shares no word with the query and depends on its vector.
  const Row rows[] = {
      {"m-wal", "Enable WAL mode before running the sqlite migration tests", "repo", "convention", 0.9,
       "2025-05-30T12:00:00Z", 4, 3.0, true},
      {"m-busy", "sqlite busy timeout must be 15 seconds for writers", "project", "fact", 0.8,
       "2025-04-01T00:00:00Z", 0, 0.0, true},
      {"m-flaky", "The migration tests are flaky when run in parallel; use --test-threads 1", "repo",
       "failure_pattern", 0.7, "2025-05-01T08:30:00Z", 2, -1.0, true},
      {"m-style", "Prefer early returns over nested conditionals", "global_user", "preference", 0.6,
       "2024-12-01T00:00:00Z", 0, 0.0, true},
      {"m-cmd", "Run cargo test -p brain to check the migration suite", "repo", "command", 0.85,
       "2025-05-31T00:00:00Z", 1, 1.0, false},
      {"m-old-model", "sqlite migration notes embedded by another model", "project", "fact", 0.5,
       "2025-03-01T00:00:00Z", 0, 0.0, true},
      {"m-vector-only", "writers wait on timeout seconds", "run", "fact", 0.75, "2025-05-15T00:00:00Z", 0, 0.0,
       true},
      {"m-unrelated", "Release notes live in CHANGELOG.md", "project", "convention", 0.9, "2025-02-01T00:00:00Z",
       0, 0.0, true},
  };
  for (const Row& r : rows) {
    testing::MemoryRow row{.id = r.id,
                                .text = r.text,
                                .scope = r.scope,
                                .kind = r.kind,
                                .confidence = r.confidence,
                                .created_at = r.created,
                                .use_count = r.uses,
                                .usefulness_score = r.usefulness};
    if (r.vector) row.vector = embedder.embed(r.text);
    // m-old-model has a vector under a model name that the embedder does not report. It contains
    // "sqlite" and "migration", so full-text search can still reach it.
    row.model = std::string(r.id) == "m-old-model" ? "older-model" : "bag-of-words";
    brain.add_memory(row);
  }
  // The text matches the query, so only its superseded state can keep it out of the bundle.
  brain.add_memory({.id = "m-gone", .text = "sqlite migration superseded", .superseded = true});
  brain.add_file(root, "src/migrate.rs", "pub fn run_migrations(conn: &Connection) -> Result<()> { sqlite }",
                 "rust");
  brain.add_file(root, "tests/migration_test.rs", "#[test] fn migration_is_idempotent() {}", "rust");
  // Filler files without any of the query's words, so that the matching files are a minority under
  // this root.
  for (const char* filler : {"README.md", "docs/usage.md", "src/lib.rs", "src/server.rs", "build.rs"}) {
    brain.add_file(root, filler, std::string("plain text of ") + filler, "text");
  }
  // The same relative path under another root. The handle check below could not tell it from the
  // root's own file, since the handle holds only the relative path.
  brain.add_file("/elsewhere", "src/migrate.rs", "sqlite migration elsewhere", "rust");
  brain.add_manifest(root, "Cargo.toml", "cargo", "{\"name\":\"brain\",\"dependencies\":[\"rusqlite\"]}");

  core::BrokerWeights weights;
  // Set here for the stage named in the request, so that changed default weights for it do not
  // alter the golden file. The four values add up to 1.
  weights.verification = core::StageWeights{0.6f, 0.2f, 0.1f, 0.1f};
  // The tag is in upper case while the stored texts say "sqlite". The small token budget and the
  // three minimums make retrieval leave candidates out, so the excluded list is covered as well.
  ContextRequest request{.stage = "verification",
                         .query = "Fix the flaky sqlite migration tests",
                         .tags = {"SQLITE"},
                         .prefer_roles = {"failure_pattern"},
                         .budget_tokens = 160,
                         .min_score = 0.15f,
                         .min_semantic_score = 0.1f,
                         .min_lexical_coverage = 0.3f};
  const ContextBundle bundle =
      retrieve_context_with_embedder_at(brain.conn(), root, weights, request, {}, embedder, NOW);
  const std::string actual = util::json_pretty(bundle_json(bundle)) + "\n";

  // The pool really mixes both searches, files and manifests.
  std::vector<std::string> all;
  // Packed and excluded capsules are searched together, so these checks ask what was found and do
  // not depend on how it was ranked.
  for (const auto* list : {&bundle.capsules, &bundle.excluded}) {
    for (const ContextCapsule& c : *list) all.push_back(c.expansion_handle);
  }
  for (const char* h : {"memory:m-wal", "memory:m-vector-only", "memory:m-old-model", "file:src/migrate.rs",
                        "file:Cargo.toml"}) {
    EXPECT_NE(std::find(all.begin(), all.end(), h), all.end()) << h;
  }
  EXPECT_EQ(std::find(all.begin(), all.end(), "memory:m-gone"), all.end());
  EXPECT_FALSE(bundle.capsules.empty());
  EXPECT_FALSE(bundle.excluded.empty());

  // Only the presence of the variable counts, so setting it to 0 also rewrites the file. The test
  // is then reported as skipped, because comparing the output with itself would prove nothing.
  if (std::getenv("MORVANE_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(GOLDEN, std::ios::binary | std::ios::trunc) << actual;
    GTEST_SKIP() << "golden file rewritten";
  }
  // Read in binary, as it is written, so the comparison is byte for byte, including the final
  // newline added above.
  std::ifstream in(GOLDEN, std::ios::binary);
  ASSERT_TRUE(in) << GOLDEN;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str());
}

}  // namespace
}  // namespace morvane::retrieval::end_to_end_test
