/*
 * Checks that a project configuration written as TOML text has a fixed layout and reads back as an
 * equal value. Most cases start from default_for_project, change a few fields, call to_toml, and
 * then compare a line of the text, the result of from_toml, or both. The later cases pass the same
 * values through the file functions inside a temporary directory, where they look at exclusive
 * creation, replacement and error reporting. There the text on disk is compared with to_toml, so
 * the layout rules of the earlier cases hold for files too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/config_file.h"
#include "support/temp_dir.h"

namespace morvane::core {
namespace {

using morvane::testing::TempDir;

// The exact expected output for a default project named my-repo, down to blank lines and the final
// newline. A changed default, key order or list layout must be mirrored here. Optional keys
// without a value, such as region and price_per_mtok, have no line at all.
const char* const NEW_PROJECT_TEXT = R"([morvane]
project_id = "my-repo"
schema_version = 1
use_user_brain = true
mcp_write_tools = true

[model]
provider = "anthropic"
model = "claude-opus-4-7"
api_key_env = "ANTHROPIC_API_KEY"
max_output_tokens = 8192
temperature = 0.2
request_timeout_secs = 120
region_env = "AWS_REGION"

[broker]
default_budget_tokens = 6000
max_capsules = 8
min_semantic_score = -1.0
min_lexical_coverage = 0.5
budget_floor_tokens = 1500
budget_run_cap_tokens = 8000
ambient = true
compress_capsules = true
session_dedupe = true

[broker.weights]
relevance = 0.5
confidence = 0.2
freshness = 0.2
scope = 0.1
decay_half_life_days = 30.0

[broker.weights.localization]
relevance = 0.7
confidence = 0.1
freshness = 0.1
scope = 0.1

[broker.weights.patch_plan]
relevance = 0.4
confidence = 0.3
freshness = 0.1
scope = 0.2

[broker.weights.verification]
relevance = 0.4
confidence = 0.1
freshness = 0.4
scope = 0.1

[broker.weights.review]
relevance = 0.5
confidence = 0.2
freshness = 0.2
scope = 0.1

[shell]
default_timeout_secs = 60
max_timeout_secs = 600
env_allowlist_extra = [
    "RUSTFLAGS",
    "CARGO_HOME",
]
redact_secrets = true

[ingestion]
max_file_bytes = 524288
extra_skip_dirs = []
max_total_files = 50000
detect_conflicts = true

[run]
max_total_tool_calls = 60
max_total_model_turns = 30
max_total_cost_usd = 250.0

[embedder]
model = "jina-v2-base-code"
enabled = true
daemon = true
warm_on_start = true
reranker = "ms-marco-tinybert-l-2-v2"

[learning]
auto_harvest = true
store_queries = true

[learning.distiller]
enabled = false
provider = "anthropic"
model = "claude-haiku-4-5"
api_key_env = "ANTHROPIC_API_KEY"
base_url_env = "ANTHROPIC_BASE_URL"
region_env = "AWS_REGION"
)";

// Writing and reading are each held against the fixed text. A round trip alone would still pass if
// both sides shared the same wrong key name.
TEST(ConfigWrite, NewProjectGoldenText) {
  ProjectConfig c = ProjectConfig::default_for_project("my-repo");
  EXPECT_EQ(c.to_toml(), NEW_PROJECT_TEXT);
  EXPECT_EQ(ProjectConfig::from_toml(NEW_PROJECT_TEXT), c);
}

TEST(ConfigWrite, NewProjectValues) {
  ProjectConfig c = ProjectConfig::default_for_project("x");
  EXPECT_EQ(c.morvane, (MorvaneSection{"x", 1, true, true}));
  EXPECT_EQ(c.run, (RunSection{60, 30, 250.0f}));
  EXPECT_EQ(c.broker.weights.localization, (StageWeights{0.7f, 0.1f, 0.1f, 0.1f}));
  // The localization table has relevance 0.7 and the general weights have 0.5, so this one number
  // shows which set was picked. An unknown or empty stage name gets the general set.
  EXPECT_EQ(c.broker.weights.for_stage("localization").relevance, 0.7f);
  EXPECT_EQ(c.broker.weights.for_stage("Localization").relevance, 0.5f);  // exact stage names only
  EXPECT_EQ(c.broker.weights.for_stage("").relevance, 0.5f);
  // The default review table holds the same numbers as the general weights, so removing it must
  // leave the answer of the lookup as it was.
  c.broker.weights.review.reset();
  EXPECT_EQ(c.broker.weights.for_stage("review"), (StageWeights{0.5f, 0.2f, 0.2f, 0.1f}));
}

// Finds the first matching line in the whole text, whatever table it stands in. For a key that
// occurs twice, such as region_env in [model] and [learning.distiller], that is the earlier one.
// For a list spread over several lines only the opening line comes back.
std::string line_of(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // With position 0, rfind tests only the start of the line. The " = " after the key keeps
    // "region" from matching a region_env line.
    if (line.rfind(key + " = ", 0) == 0) return line;
  }
  // A matching line contains the key and " = ", so it cannot be mistaken for this marker, not even
  // when the value is empty.
  return "<absent>";
}

// Digits are chosen at float precision: 0.7f must come out as 0.7, while widening it to double
// first would give 0.699999988079071. Whole numbers keep a ".0", so they stay TOML floats, and
// even the largest and smallest values are written without an exponent.
TEST(ConfigWrite, FloatsUseTheShortestFormAtTheKeysPrecision) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {0.7f, "0.7"},
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {-1.0f, "-1.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {250.0f, "250.0"},
      {1.5f, "1.5"},
      {1e-7f, "0.0000001"},
      {123456.79f, "123456.79"},
      {1e20f, "100000000000000000000.0"},
      {3.4028235e38f, "340282350000000000000000000000000000000.0"},
      {1.4e-45f, "0.000000000000000000000000000000000000000000001"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "nan"},
  };
  for (const Case& c : cases) {
    ProjectConfig cfg = ProjectConfig::default_for_project("p");
    cfg.model.temperature = c.value;
    std::string text = cfg.to_toml();
    EXPECT_EQ(line_of(text, "temperature"), std::string("temperature = ") + c.text);
    float back = ProjectConfig::from_toml(text).model.temperature;
    // NaN compares unequal to itself, so the equality check below would fail even after a correct
    // round trip.
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(back));
    } else {
      // -0.0f == 0.0f is true, so only the sign bit shows whether the minus sign survived.
      EXPECT_EQ(std::signbit(back), std::signbit(c.value)) << c.text;
      EXPECT_EQ(back, c.value) << c.text;
    }
  }
}

// This field is a double, so its digits are chosen at double precision. 0.30000000000000004 needs
// all 17 digits; shortened as a float it would become 0.3 and load back as a different number.
TEST(ConfigWrite, DoublePriceUsesTheDoublesShortestForm) {
  ProjectConfig cfg = ProjectConfig::default_for_project("p");
  cfg.model.price_per_mtok = 0.1;
  EXPECT_EQ(line_of(cfg.to_toml(), "price_per_mtok"), "price_per_mtok = 0.1");
  cfg.model.price_per_mtok = 15.0;
  EXPECT_EQ(line_of(cfg.to_toml(), "price_per_mtok"), "price_per_mtok = 15.0");
  cfg.model.price_per_mtok = 0.30000000000000004;
  std::string text = cfg.to_toml();
  EXPECT_EQ(line_of(text, "price_per_mtok"), "price_per_mtok = 0.30000000000000004");
  EXPECT_EQ(ProjectConfig::from_toml(text).model.price_per_mtok, cfg.model.price_per_mtok);
  // The key follows region_env.
  EXPECT_NE(text.find("region_env = \"AWS_REGION\"\nprice_per_mtok = "), std::string::npos);
}

// Covers the double range, where the notation depends on size. The table brackets the switch: 1e61
// is written in plain digits and 1e62 with an exponent, and on the small side 1e-60 is plain while
// 1e-63 is not.
TEST(ConfigWrite, EveryFiniteDoubleLoadsBackAsItself) {
  const double max = std::numeric_limits<double>::max();
  // For floating-point types min() is the smallest positive normal value, not the most negative
  // one; denorm_min() below goes further down into the subnormals.
  const double min_normal = std::numeric_limits<double>::min();
  const double min_sub = std::numeric_limits<double>::denorm_min();
  struct Case {
    double value;
    const char* text;  // nullptr: only the round trip is checked
  };
  std::vector<Case> cases = {
      {1e300, "1e300"},
      {-1e300, "-1e300"},
      {max, "1.7976931348623157e308"},
      {min_normal, "2.2250738585072014e-308"},
      {min_sub, "5e-324"},
      {-min_sub, "-5e-324"},
      {1.5e-310, "1.5e-310"},
      {1e61, "10000000000000000000000000000000000000000000000000000000000000.0"},
      {1e62, "1e62"},
      {1e-60, "0.000000000000000000000000000000000000000000000000000000000001"},
      {1e-63, "1e-63"},
      {123456.789, "123456.789"},
  };
  // Bit patterns spread over every exponent, signs and mantissas.
  std::mt19937_64 rng(17);
  // The fixed seed yields the same patterns on every run. Random bits reach very large and very
  // small exponents alike, which random values from a range would not. About one pattern in 2048
  // has all exponent bits set, meaning infinity or NaN, and is skipped.
  for (int i = 0; i < 4000; ++i) {
    std::uint64_t bits = rng();
    double v;
    // Copies the bits unchanged; a cast would convert the integer's numeric value instead.
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) cases.push_back({v, nullptr});
  }
  for (const Case& c : cases) {
    ProjectConfig cfg = ProjectConfig::default_for_project("p");
    cfg.model.price_per_mtok = c.value;
    const std::string text = cfg.to_toml();
    if (c.text != nullptr) {
      EXPECT_EQ(line_of(text, "price_per_mtok"), std::string("price_per_mtok = ") + c.text);
    }
    // Declared outside the macro because ASSERT_NO_THROW runs its statement in an inner block. The
    // ASSERT forms end the test at the first bad value instead of reporting thousands.
    ProjectConfig back;
    ASSERT_NO_THROW(back = ProjectConfig::from_toml(text)) << line_of(text, "price_per_mtok");
    ASSERT_TRUE(back.model.price_per_mtok.has_value());
    // Comparing bytes is stricter than ==, which would accept a zero of the other sign.
    EXPECT_EQ(std::memcmp(&*back.model.price_per_mtok, &c.value, sizeof c.value), 0) << line_of(text, "price_per_mtok");
    EXPECT_EQ(back, cfg) << line_of(text, "price_per_mtok");
  }
}

TEST(ConfigWrite, OptionalKeysAndLists) {
  ProjectConfig cfg = ProjectConfig::default_for_project("p");
  EXPECT_EQ(line_of(cfg.to_toml(), "region"), "<absent>");
  // An empty string is a value, unlike an unset optional, so it gets a line and must load back as
  // a present, empty string.
  cfg.model.region = "";
  EXPECT_EQ(line_of(cfg.to_toml(), "region"), "region = \"\"");
  EXPECT_EQ(ProjectConfig::from_toml(cfg.to_toml()).model.region, std::optional<std::string>(""));

  cfg.learning.distiller.region = "eu-west-1";
  std::string text = cfg.to_toml();
  // Matching three neighbouring lines checks the position of the key as well. The base_url_env
  // line ties the match to the distiller table, since [model] has no such key.
  EXPECT_NE(text.find("base_url_env = \"ANTHROPIC_BASE_URL\"\nregion = \"eu-west-1\"\nregion_env = \"AWS_REGION\"\n"),
            std::string::npos)
      << text;

  // Empty and one-element lists stay on a single line. The three-element list further down takes
  // one indented line per element, each with a trailing comma.
  cfg.shell.env_allowlist_extra = {};
  EXPECT_EQ(line_of(cfg.to_toml(), "env_allowlist_extra"), "env_allowlist_extra = []");
  cfg.shell.env_allowlist_extra = {"ONE"};
  EXPECT_EQ(line_of(cfg.to_toml(), "env_allowlist_extra"), "env_allowlist_extra = [\"ONE\"]");
  cfg.ingestion.extra_skip_dirs = {"a", "b", "c"};
  EXPECT_NE(cfg.to_toml().find("extra_skip_dirs = [\n    \"a\",\n    \"b\",\n    \"c\",\n]\nmax_total_files"),
            std::string::npos);
  EXPECT_EQ(ProjectConfig::from_toml(cfg.to_toml()), cfg);
}

TEST(ConfigWrite, AbsentStageTablesWriteNothing) {
  ProjectConfig cfg = ProjectConfig::default_for_project("p");
  cfg.broker.weights.localization.reset();
  cfg.broker.weights.verification.reset();
  std::string text = cfg.to_toml();
  // In the default text these words occur only in their table headers, so a plain search of the
  // whole text is enough.
  EXPECT_EQ(text.find("localization"), std::string::npos);
  EXPECT_EQ(text.find("verification"), std::string::npos);
  EXPECT_NE(text.find("decay_half_life_days = 30.0\n\n[broker.weights.patch_plan]\n"), std::string::npos);
  // Equality also shows that reading leaves a missing stage table empty and does not fill in its
  // default numbers.
  EXPECT_EQ(ProjectConfig::from_toml(text), cfg);

  cfg.broker.weights.patch_plan.reset();
  cfg.broker.weights.review.reset();
  EXPECT_EQ(ProjectConfig::from_toml(cfg.to_toml()), cfg);
}

TEST(ConfigWrite, TextsAreQuotedSoTheyReadBack) {
  // The text with a NUL gives its length of 8 explicitly, because construction from a plain C
  // string would stop after "nul".
  const std::string texts[] = {
      "plain",
      "with \"quotes\" and \\backslashes\\",
      "line\nbreak\ttab\rreturn\bback\fform",
      std::string("nul\0byte", 8),
      "\x01\x1f\x7f",
      "ünïcode ✓ 😀",
      "'single' and '''triple'''",
      "trailing \\",
  };
  for (const std::string& t : texts) {
    // Each text is tried as a required string, an optional string and a list element. Two list
    // entries force the multi-line list form.
    ProjectConfig cfg = ProjectConfig::default_for_project(t);
    cfg.model.region = t;
    cfg.ingestion.extra_skip_dirs = {t, t + "2"};
    std::string text = cfg.to_toml();
    ProjectConfig back;
    ASSERT_NO_THROW(back = ProjectConfig::from_toml(text)) << text;
    EXPECT_EQ(back, cfg) << text;
  }
}

TEST(ConfigWrite, ExtremeIntegersRoundTrip) {
  ProjectConfig cfg = ProjectConfig::default_for_project("p");
  cfg.morvane.schema_version = std::numeric_limits<std::int64_t>::min();
  cfg.model.max_output_tokens = std::numeric_limits<std::uint32_t>::max();
  // TOML integers are signed 64-bit, so the largest value tried for this unsigned field is the
  // signed maximum.
  cfg.shell.max_timeout_secs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  cfg.ingestion.max_file_bytes = 0;
  EXPECT_EQ(ProjectConfig::from_toml(cfg.to_toml()), cfg);
}

TEST(ConfigWrite, SavingALoadedDocumentDropsCommentsAndKeyOrder) {
  std::string text = std::string(NEW_PROJECT_TEXT);
  text.insert(0, "# my notes\n");
  // 17 is the length of "temperature = 0.2". The replacement is an integer with a trailing
  // comment, so the load must accept 1 for a float key, and saving turns it into 1.0.
  text.replace(text.find("temperature = 0.2"), 17, "temperature = 1 # warm");
  ProjectConfig c = ProjectConfig::from_toml(text);
  EXPECT_EQ(c.model.temperature, 1.0f);
  std::string saved = c.to_toml();
  EXPECT_EQ(saved.find('#'), std::string::npos);
  EXPECT_EQ(line_of(saved, "temperature"), "temperature = 1.0");
  EXPECT_EQ(ProjectConfig::from_toml(saved), c);
}

class ConfigFile : public ::testing::Test {
 protected:
  TempDir tmp;
  // Initialised from tmp, so it must stay declared after it.
  std::filesystem::path path = tmp / "project.toml";
  // Counts everything in the directory, so a result of 1 means the configuration file has no
  // leftovers beside it.
  int entries() const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
      (void)e;
      ++n;
    }
    return n;
  }
  // Binary mode keeps line endings as they are on disk, so the result can be compared with to_toml
  // byte for byte.
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// Losing to an existing file is reported by false, not by an exception, and the first content
// stays.
TEST_F(ConfigFile, CreateIsExclusive) {
  ProjectConfig first = ProjectConfig::default_for_project("first");
  ProjectConfig second = ProjectConfig::default_for_project("second");
  EXPECT_TRUE(create_project_config(path, first));
  EXPECT_FALSE(create_project_config(path, second));
  EXPECT_EQ(load_project_config(path), first);
}

TEST_F(ConfigFile, ConcurrentCreatorsLeaveOneWholeFile) {
  constexpr int CREATORS = 8;
  std::vector<std::thread> threads;
  std::atomic<int> winners{0};
  for (int i = 0; i < CREATORS; ++i) {
    threads.emplace_back([&, i] {
      if (create_project_config(path, ProjectConfig::default_for_project("p" + std::to_string(i)))) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  ProjectConfig loaded = load_project_config(path);
  // The winner may be any of the eight. Writing the loaded value again must give the same bytes,
  // which a cut-off or mixed file would not.
  EXPECT_EQ(loaded.to_toml(), read(path));
  EXPECT_EQ(entries(), 1);  // no temporary file of a loser is left behind
}

TEST_F(ConfigFile, SaveReplacesTheFileWhole) {
  ProjectConfig c = ProjectConfig::default_for_project("p");
  save_project_config(path, c);
  c.embedder.model = "bge-small-en-v1.5";
  // Unlike create_project_config, a save over an existing file succeeds and the new content takes
  // its place.
  save_project_config(path, c);
  EXPECT_EQ(read(path), c.to_toml());
  EXPECT_EQ(load_project_config(path), c);
  EXPECT_EQ(entries(), 1);  // no temporary file is left beside it
}

TEST_F(ConfigFile, WritingIntoAMissingDirectoryFails) {
  EXPECT_THROW(save_project_config(tmp / "missing" / "project.toml", ProjectConfig::default_for_project("p")),
               Error);
  // Caught by hand because the message is checked too. Only its beginning, "create <path>: ", is
  // fixed; the reason after it is left open.
  try {
    create_project_config(tmp / "missing" / "project.toml", ProjectConfig::default_for_project("p"));
    ADD_FAILURE() << "created";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("create " + (tmp / "missing" / "project.toml").string() + ": ", 0), 0u)
        << e.what();
  }
}

TEST_F(ConfigFile, LoadReportsUnreadableAndInvalidFiles) {
  EXPECT_THROW(load_project_config(path), Error);
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // load. The file can be read but lacks its keys, hence ConfigError.
  std::ofstream(path) << "[morvane]\n";
  EXPECT_THROW(load_project_config(path), ConfigError);
}

}  // namespace
}  // namespace morvane::core
