/*
 * Builds small TOML texts, loads them through ProjectConfig::from_toml and compares the resulting
 * fields, or the cause, key path, line and column of the ConfigError, with expected values. Many
 * cases start from a fresh Doc, edit a piece of it and join the pieces with text(); expected
 * failures pass through load_error, which turns the exception into a value. Several tests also
 * save a loaded config and read it again, to show that the round trip loses nothing. The nesting,
 * whitespace and JSON tests run project_toml_to_json on their texts too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/util/toml_scan.h"
#include "core/util/utf8.h"

namespace morvane::core {
namespace {

// A document holding only the required keys, one field per table so that a
// test can replace or drop one table. `root` holds root-level keys, which
// TOML requires before the first table header.
struct Doc {
  // Comes first in text(), so a byte-order mark put here becomes the first bytes of the document.
  // Lines added here push all later line numbers down.
  std::string root;
  std::string morvane = "[morvane]\nproject_id = \"p\"\nschema_version = 1\n";
  // Text appended to this field still belongs to [model], because that is its last header. Edits
  // find values by their text, such as `8192` or `0.2`, so those must stay unique or come first
  // here.
  std::string model =
      "[model]\nprovider = \"anthropic\"\nmodel = \"m\"\napi_key_env = \"KEY\"\n"
      "max_output_tokens = 8192\ntemperature = 0.2\nrequest_timeout_secs = 120\n";
  // Ends inside [broker.weights], so appended keys become weights keys. A key meant for [broker]
  // itself is inserted at offset 9, the length of `[broker]` and its line break.
  std::string broker =
      "[broker]\ndefault_budget_tokens = 6000\n"
      "[broker.weights]\nrelevance = 0.5\nconfidence = 0.2\nfreshness = 0.2\nscope = 0.1\n";
  // Edits replace the first `60` found, which is the default timeout and not the 600 after it. The
  // `[]` and `true` occur once each.
  std::string shell =
      "[shell]\ndefault_timeout_secs = 60\nmax_timeout_secs = 600\nenv_allowlist_extra = []\n"
      "redact_secrets = true\n";
  std::string ingestion = "[ingestion]\nmax_file_bytes = 524288\nextra_skip_dirs = []\nmax_total_files = 50000\n";
  std::string run = "[run]\nmax_total_tool_calls = 60\nmax_total_model_turns = 30\nmax_total_cost_usd = 250.0\n";
  std::string rest;

  std::string text() const { return root + morvane + model + broker + shell + ingestion + run + rest; }
};

// Loads and returns the error, or fails the test when the text loads.
ConfigError load_error(const std::string& text) {
  // Only ConfigError is caught. Any other exception leaves the helper and fails the calling test,
  // so a wrong error type is not mistaken for a refusal.
  try {
    ProjectConfig::from_toml(text);
  } catch (const ConfigError& e) {
    return e;
  }
  ADD_FAILURE() << "loaded:\n" << text;
  // ADD_FAILURE records the failure but does not stop the test, so callers still need an object to
  // inspect. Its empty texts and zero positions then fail their further checks as well.
  return ConfigError("", "", "", 0, 0);
}

// Joins n copies of the piece, and gives an empty string for n = 0. dotted() relies on that when a
// single part is wanted.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ConfigRead, OnlyRequiredKeysTakeTheDefaults) {
  ProjectConfig c = ProjectConfig::from_toml(Doc{}.text());
  EXPECT_EQ(c.morvane.project_id, "p");
  EXPECT_TRUE(c.morvane.use_user_brain);
  EXPECT_TRUE(c.morvane.mcp_write_tools);
  EXPECT_EQ(c.model.region_env, "AWS_REGION");
  EXPECT_FALSE(c.model.region.has_value());
  EXPECT_FALSE(c.model.price_per_mtok.has_value());
  // Exact comparison with a float literal works because the text 0.2, narrowed to float, gives the
  // same nearest value as 0.2f.
  EXPECT_EQ(c.model.temperature, 0.2f);
  EXPECT_EQ(c.broker.max_capsules, 8u);
  EXPECT_EQ(c.broker.min_semantic_score, -1.0f);
  EXPECT_EQ(c.broker.min_lexical_coverage, 0.5f);
  EXPECT_EQ(c.broker.budget_floor_tokens, 1500u);
  EXPECT_EQ(c.broker.budget_run_cap_tokens, 8000u);
  EXPECT_TRUE(c.broker.ambient && c.broker.compress_capsules && c.broker.session_dedupe);
  // The stage weights are optionals, tested here for presence and not for value. A stage that was
  // given with all zeros would still count as present.
  EXPECT_FALSE(c.broker.weights.localization || c.broker.weights.patch_plan || c.broker.weights.verification ||
               c.broker.weights.review);
  EXPECT_EQ(c.broker.weights.decay_half_life_days, 30.0f);
  EXPECT_TRUE(c.ingestion.detect_conflicts);
  // A section whose table is absent must equal the value-initialised struct, so the defaults in
  // the struct and those used by the reader have to agree.
  EXPECT_EQ(c.embedder, EmbedderSection{});
  EXPECT_EQ(c.learning, LearningSection{});
  EXPECT_FALSE(c.learning.distiller.enabled);

  // Saving writes the defaults out, switches and region_env included.
  std::string saved = c.to_toml();
  EXPECT_NE(saved.find("use_user_brain = true\nmcp_write_tools = true\n"), std::string::npos);
  // The blank line and [broker] follow region_env directly, which shows that no price is written
  // after it when none is set.
  EXPECT_NE(saved.find("region_env = \"AWS_REGION\"\n\n[broker]"), std::string::npos);
  EXPECT_NE(saved.find("[embedder]\nmodel = \"jina-v2-base-code\""), std::string::npos);
  // Compares the whole config, so a field that is not written, or a float printed with too few
  // digits to read back unchanged, makes this fail.
  EXPECT_EQ(ProjectConfig::from_toml(saved), c);
}

TEST(ConfigRead, UnknownKeysAndTablesAreIgnoredAndNotWrittenBack) {
  Doc d;
  d.root = "stray_root_key = { any = [1, \"x\"] }\n";
  // Keys are matched by exact case. `Temperature` is therefore an unknown key, and its string
  // value raises no type error while the real temperature keeps 0.2.
  d.model += "colour = \"blue\"\nTemperature = \"not a number\"\n";
  d.run += "[run.extra]\nwhatever = 1\n";
  d.rest = "[unknown_table]\nx = 1979-05-27\n[learning]\nmax_capsule = 3\n";
  ProjectConfig c = ProjectConfig::from_toml(d.text());
  EXPECT_EQ(c.model.temperature, 0.2f);
  std::string saved = c.to_toml();
  // The blank and equals sign in `max_capsule =` matter: without them the search would hit the
  // valid key max_capsules, which is saved with its default.
  for (const char* gone : {"stray_root_key", "colour", "Temperature", "run.extra", "unknown_table", "max_capsule ="}) {
    EXPECT_EQ(saved.find(gone), std::string::npos) << gone;
  }
}

TEST(ConfigRead, ValueFormsThatLoad) {
  struct Case {
    const char* name;
    std::function<void(Doc&)> edit;
    // Runs on the config loaded from the edited document, before the round trip is checked.
    std::function<void(const ProjectConfig&)> check;
  };
  // A section may be given as an array whose elements fill the fields in order. Elements at the
  // end may be left out where defaults exist: `["q", 1]` leaves both switches of MorvaneSection at
  // true. Surplus elements are ignored, as with the `"x"` after three run values. Integers are
  // accepted for float fields, and negative numbers for the signed schema version.
  const Case cases[] = {
      {"integer temperature becomes a float",
       [](Doc& d) { d.model = "[model]\nprovider=\"a\"\nmodel=\"m\"\napi_key_env=\"K\"\nmax_output_tokens=1\n"
                              "temperature=1\nrequest_timeout_secs=2\n"; },
       [](const ProjectConfig& c) { EXPECT_EQ(c.model.temperature, 1.0f); }},
      {"any schema version loads", [](Doc& d) { d.morvane = "[morvane]\nproject_id=\"p\"\nschema_version=2\n"; },
       [](const ProjectConfig& c) { EXPECT_EQ(c.morvane.schema_version, 2); }},
      {"negative schema version loads", [](Doc& d) { d.morvane = "[morvane]\nproject_id=\"p\"\nschema_version=-7\n"; },
       [](const ProjectConfig& c) { EXPECT_EQ(c.morvane.schema_version, -7); }},
      {"empty region is present", [](Doc& d) { d.model += "region = \"\"\n"; },
       [](const ProjectConfig& c) { EXPECT_EQ(c.model.region, std::optional<std::string>("")); }},
      {"integer price is converted", [](Doc& d) { d.model += "price_per_mtok = 3\n"; },
       [](const ProjectConfig& c) { EXPECT_EQ(c.model.price_per_mtok, std::optional<double>(3.0)); }},
      {"floats narrow to the nearest f32", [](Doc& d) { d.run = "[run]\nmax_total_tool_calls=1\nmax_total_model_turns=2\n"
                                                          "max_total_cost_usd=0.7\n"; },
       [](const ProjectConfig& c) { EXPECT_EQ(c.run.max_total_cost_usd, 0.7f); }},
      {"run as a positional array", [](Doc& d) { d.run = ""; d.root = "run = [10, 5, 1.5]\n"; },
       [](const ProjectConfig& c) { EXPECT_EQ(c.run, (RunSection{10, 5, 1.5f})); }},
      {"extra positional elements are ignored", [](Doc& d) { d.run = ""; d.root = "run = [10, 5, 1.5, \"x\"]\n"; },
       [](const ProjectConfig& c) { EXPECT_EQ(c.run, (RunSection{10, 5, 1.5f})); }},
      {"morvane as a positional array of two", [](Doc& d) { d.morvane = ""; d.root = "morvane = [\"q\", 1]\n"; },
       [](const ProjectConfig& c) { EXPECT_EQ(c.morvane, (MorvaneSection{"q", 1, true, true})); }},
      {"model positional array without the optional tail",
       [](Doc& d) { d.model = ""; d.root = "model = [\"a\", \"m\", \"K\", 1, 0.5, 2]\n"; },
       [](const ProjectConfig& c) {
         // The six elements end just before the optional tail, so region stays absent while
         // region_env gets its default. The fifth element, 0.5, is the temperature.
         EXPECT_FALSE(c.model.region.has_value());
         EXPECT_EQ(c.model.region_env, "AWS_REGION");
         EXPECT_EQ(c.model.temperature, 0.5f);
       }},
      {"tables as inline tables and dotted keys",
       [](Doc& d) {
         // Both sections must be emptied before they are defined again at the root; otherwise the
         // document would define the same tables twice and be refused. The root form also has to
         // precede the first header, or its keys would belong to that table.
         d.run = "";
         d.ingestion = "";
         d.root = "run = { max_total_tool_calls = 1, max_total_model_turns = 2, max_total_cost_usd = 3 }\n"
                  "ingestion.max_file_bytes = 4\ningestion.extra_skip_dirs = [\"target\", \"node_modules\"]\n"
                  "ingestion.max_total_files = 5\n";
       },
       [](const ProjectConfig& c) {
         EXPECT_EQ(c.run, (RunSection{1, 2, 3.0f}));
         EXPECT_EQ(c.ingestion.extra_skip_dirs, (std::vector<std::string>{"target", "node_modules"}));
         EXPECT_EQ(c.ingestion.max_total_files, 5u);
       }},
      {"weights with only the four weights", [](Doc&) {},
       [](const ProjectConfig& c) {
         // The edit does nothing because the base document already gives just the four weights. As
         // keys, the stages and the half-life are optional.
         EXPECT_EQ(c.broker.weights.decay_half_life_days, 30.0f);
         EXPECT_FALSE(c.broker.weights.review.has_value());
       }},
      {"weights as an array of eight",
       [](Doc& d) {
         // Eight elements fill the four weights and then the four stages, and the missing ninth,
         // decay_half_life_days, falls back to 30. A stage may itself be an array or an inline
         // table, as the last one shows. Unlike in the table form, the stages cannot be left out
         // here: ErrorsTable refuses an array of the four weights alone.
         d.broker = "[broker]\ndefault_budget_tokens = 1\n"
                    "weights = [1, 0.5, 0.25, 0, [1,2,3,4], [0.1,0.2,0.3,0.4], [0,0,0,0], {relevance=1, "
                    "confidence=1, freshness=1, scope=1}]\n";
       },
       [](const ProjectConfig& c) {
         const BrokerWeights& w = c.broker.weights;
         EXPECT_EQ(w.relevance, 1.0f);
         EXPECT_EQ(w.localization, (StageWeights{1.0f, 2.0f, 3.0f, 4.0f}));
         EXPECT_EQ(w.patch_plan, (StageWeights{0.1f, 0.2f, 0.3f, 0.4f}));
         EXPECT_EQ(w.review, (StageWeights{1.0f, 1.0f, 1.0f, 1.0f}));
         EXPECT_EQ(w.decay_half_life_days, 30.0f);
       }},
      {"a misspelt optional broker key is skipped", [](Doc& d) { d.broker.insert(9, "max_capsule = 3\n"); },
       [](const ProjectConfig& c) { EXPECT_EQ(c.broker.max_capsules, 8u); }},
      {"embedder as an empty array is the default record", [](Doc& d) { d.root = "embedder = []\n"; },
       [](const ProjectConfig& c) { EXPECT_EQ(c.embedder, EmbedderSection{}); }},
      {"embedder as a short array keeps the rest default", [](Doc& d) { d.root = "embedder = [\"bge-small\", false]\n"; },
       [](const ProjectConfig& c) {
         // Two elements set model and enabled; reranker and the fields after them come from the
         // default record.
         EXPECT_EQ(c.embedder.model, "bge-small");
         EXPECT_FALSE(c.embedder.enabled);
         EXPECT_EQ(c.embedder.reranker, "ms-marco-tinybert-l-2-v2");
       }},
      {"a date-time for a table of defaults is the default record",
       [](Doc& d) { d.root = "learning = 1979-05-27T07:32:00Z\n"; },
       [](const ProjectConfig& c) { EXPECT_EQ(c.learning, LearningSection{}); }},
      {"learning without distiller", [](Doc& d) { d.rest = "[learning]\nstore_queries = false\n"; },
       [](const ProjectConfig& c) {
         // A [learning] table without a distiller gives the default DistillerSection, so having
         // the outer table does not make the inner one required.
         EXPECT_FALSE(c.learning.store_queries);
         EXPECT_EQ(c.learning.distiller, DistillerSection{});
       }},
      {"distiller region", [](Doc& d) { d.rest = "[learning.distiller]\nregion = \"eu-west-1\"\nenabled = true\n"; },
       [](const ProjectConfig& c) {
         // The header [learning.distiller] creates its parent table implicitly, so no [learning]
         // header is needed.
         EXPECT_EQ(c.learning.distiller.region, std::optional<std::string>("eu-west-1"));
         EXPECT_TRUE(c.learning.distiller.enabled);
       }},
      {"largest unsigned 32-bit value", [](Doc& d) { d.broker.insert(9, "budget_floor_tokens = 4294967295\n"); },
       [](const ProjectConfig& c) { EXPECT_EQ(c.broker.budget_floor_tokens, 4294967295u); }},
      {"a leading byte order mark", [](Doc& d) { d.root = "\xEF\xBB\xBF"; },
       [](const ProjectConfig& c) { EXPECT_EQ(c.morvane.project_id, "p"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Doc d;
    c.edit(d);
    // Declared outside the try block so that the checks below can use it. They stay outside so
    // that an exception there is not reported as a failed load.
    ProjectConfig config;
    try {
      config = ProjectConfig::from_toml(d.text());
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      // Skips the checks, which would otherwise judge a default-built config, and goes on with the
      // next case.
      continue;
    }
    c.check(config);
    // Arrays, inline tables and dotted keys need not be saved in the form they were read in; the
    // values have to come back equal.
    EXPECT_EQ(ProjectConfig::from_toml(config.to_toml()), config);
  }
}

TEST(ConfigRead, ErrorsTable) {
  struct Case {
    const char* name;
    std::function<void(Doc&)> edit;
    const char* cause;
    // Dots separate keys and brackets hold a zero-based index, so `run[1]` is the second element.
    // A missing field is named at the end of the path although it is absent, whereas an array that
    // is too short is reported at the section itself.
    const char* key_path;
  };
  // Integers out of range are an invalid value, while another kind of value is an invalid type: -1
  // for a u32 is the first, 8192.0 the second. The upper bound is exact, since 4294967296 is
  // refused here and 4294967295 loads in ValueFormsThatLoad. Edits use find() without a check;
  // where a replaced text no longer occurs, replace() throws std::out_of_range instead of leaving
  // the document unchanged.
  const Case cases[] = {
      {"project_id with a capital P is unknown",
       [](Doc& d) { d.morvane = "[morvane]\nProject_id = \"p\"\nschema_version = 1\n"; },
       "missing field `project_id`", "morvane.project_id"},
      {"max_output_tokens as a float",
       [](Doc& d) { d.model.replace(d.model.find("8192"), 4, "8192.0"); },
       "invalid type: floating point `8192.0`, expected u32", "model.max_output_tokens"},
      {"max_output_tokens negative", [](Doc& d) { d.model.replace(d.model.find("8192"), 4, "-1"); },
       "invalid value: integer `-1`, expected u32", "model.max_output_tokens"},
      {"schema_version as a string", [](Doc& d) { d.morvane = "[morvane]\nproject_id=\"p\"\nschema_version=\"1\"\n"; },
       "invalid type: string \"1\", expected i64", "morvane.schema_version"},
      {"run array too short", [](Doc& d) { d.run = ""; d.root = "run = [10, 5]\n"; },
       "invalid length 2, expected struct RunSection with 3 elements", "run"},
      {"morvane array of the id alone", [](Doc& d) { d.morvane = ""; d.root = "morvane = [\"p\"]\n"; },
       "invalid length 1, expected struct MorvaneSection with 4 elements", "morvane"},
      {"model as a string", [](Doc& d) { d.model = ""; d.root = "model = \"claude\"\n"; },
       "invalid type: string \"claude\", expected struct ModelSection", "model"},
      {"model array stopping inside the optional tail",
       [](Doc& d) { d.model = ""; d.root = "model = [\"a\", \"m\", \"K\", 1, 0.5]\n"; },
       "invalid length 5, expected struct ModelSection with 9 elements", "model"},
      {"stage table with three weights",
       [](Doc& d) { d.broker += "[broker.weights.review]\nrelevance = 1\nconfidence = 1\nscope = 1\n"; },
       "missing field `freshness`", "broker.weights.review.freshness"},
      {"Relevance spelt with a capital",
       [](Doc& d) { d.broker.replace(d.broker.find("relevance"), 1, "R"); },
       "missing field `relevance`", "broker.weights.relevance"},
      {"empty ingestion table", [](Doc& d) { d.ingestion = "[ingestion]\n"; },
       "missing field `max_file_bytes`", "ingestion.max_file_bytes"},
      {"weights header without a broker header",
       [](Doc& d) { d.broker.erase(0, d.broker.find("[broker.weights]")); },
       "missing field `default_budget_tokens`", "broker.default_budget_tokens"},
      {"default_budget_tokens as a float", [](Doc& d) { d.broker.replace(d.broker.find("6000"), 4, "6000.0"); },
       "invalid type: floating point `6000.0`, expected u32", "broker.default_budget_tokens"},
      {"max_capsules negative", [](Doc& d) { d.broker.insert(9, "max_capsules = -1\n"); },
       "invalid value: integer `-1`, expected u64", "broker.max_capsules"},
      {"budget_floor_tokens above u32", [](Doc& d) { d.broker.insert(9, "budget_floor_tokens = 4294967296\n"); },
       "invalid value: integer `4294967296`, expected u32", "broker.budget_floor_tokens"},
      {"weights as an array of the four weights",
       [](Doc& d) { d.broker = "[broker]\ndefault_budget_tokens = 1\nweights = [0.5, 0.2, 0.2, 0.1]\n"; },
       "invalid length 4, expected struct BrokerWeights with 9 elements", "broker.weights"},
      {"stage table as an integer", [](Doc& d) { d.broker += "review = 3\n"; },
       "invalid type: integer `3`, expected struct StageWeights", "broker.weights.review"},
      {"embedder as a string", [](Doc& d) { d.root = "embedder = \"jina\"\n"; },
       "invalid type: string \"jina\", expected struct EmbedderSection", "embedder"},
      {"distiller as a boolean", [](Doc& d) { d.rest = "[learning]\ndistiller = true\n"; },
       "invalid type: boolean `true`, expected struct DistillerSection", "learning.distiller"},
      {"a date-time for a table with required keys", [](Doc& d) { d.run = ""; d.root = "run = 1979-05-27\n"; },
       "missing field `max_total_tool_calls`", "run.max_total_tool_calls"},
      {"boolean given as a string", [](Doc& d) { d.shell.replace(d.shell.find("true"), 4, "\"true\""); },
       "invalid type: string \"true\", expected a boolean", "shell.redact_secrets"},
      {"list with a number in it", [](Doc& d) { d.shell.replace(d.shell.find("[]"), 2, "[\"A\", 2]"); },
       "invalid type: integer `2`, expected a string", "shell.env_allowlist_extra[1]"},
      {"list given as a string", [](Doc& d) { d.shell.replace(d.shell.find("[]"), 2, "\"A\""); },
       "invalid type: string \"A\", expected a sequence", "shell.env_allowlist_extra"},
      {"string given as a table", [](Doc& d) { d.model.replace(d.model.find("\"m\""), 3, "{ x = 1 }"); },
       "invalid type: map, expected a string", "model.model"},
      {"float given as a boolean", [](Doc& d) { d.model.replace(d.model.find("0.2"), 3, "false"); },
       "invalid type: boolean `false`, expected f32", "model.temperature"},
      {"a missing required table", [](Doc& d) { d.shell = ""; }, "missing field `shell`", "shell"},
      {"a positional element of the wrong type", [](Doc& d) { d.run = ""; d.root = "run = [10, \"5\", 1.5]\n"; },
       "invalid type: string \"5\", expected u32", "run[1]"},
      // Precedence: keys are read in byte order, missing keys settled last.
      {"of two bad values the key sorting first wins",
       [](Doc& d) {
         // temperature is written first and is also bad, but max_output_tokens sorts before it, so
         // the order of lines in the file does not decide which error is shown.
         d.model = "[model]\ntemperature = \"hot\"\nprovider=\"a\"\nmodel=\"m\"\napi_key_env=\"K\"\n"
                   "max_output_tokens = true\nrequest_timeout_secs = 1\n";
       },
       "invalid type: boolean `true`, expected u32", "model.max_output_tokens"},
      {"a bad value is reported before a missing key",
       [](Doc& d) { d.run = "[run]\nmax_total_cost_usd = \"free\"\n"; },
       "invalid type: string \"free\", expected f32", "run.max_total_cost_usd"},
      {"tables are read in byte order of their keys",
       [](Doc& d) {
         // [model] sorts before [shell], so its -2 is reported and the -60 is not reached.
         d.shell.replace(d.shell.find("60"), 2, "-60");
         d.model.replace(d.model.find("8192"), 4, "-2");
       },
       "invalid value: integer `-2`, expected u32", "model.max_output_tokens"},
      {"a missing key inside an earlier table beats a bad value in a later one",
       [](Doc& d) {
         // A table is finished, missing keys included, before the next one is read. The absent
         // project_id in morvane therefore comes ahead of the -60 in shell.
         d.morvane = "[morvane]\nschema_version = 1\n";
         d.shell.replace(d.shell.find("60"), 2, "-60");
       },
       "missing field `project_id`", "morvane.project_id"},
      {"a missing root table is settled after every present one",
       [](Doc& d) {
         // Although ingestion sorts before shell, its absence is noticed after the present tables
         // have been read, so the -60 in shell is reported.
         d.ingestion = "";
         d.shell.replace(d.shell.find("60"), 2, "-60");
       },
       "invalid value: integer `-60`, expected u64", "shell.default_timeout_secs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Doc d;
    c.edit(d);
    ConfigError e = load_error(d.text());
    // Cause and path are compared in full. The message from what() needs to contain the cause,
    // since the place and source excerpt surround it.
    EXPECT_EQ(e.cause(), c.cause);
    EXPECT_EQ(e.key_path(), c.key_path);
    EXPECT_NE(std::string(e.what()).find(c.cause), std::string::npos) << e.what();
  }
}

TEST(ConfigRead, DuplicateKeysAreRejectedByTheReader) {
  Doc d;
  d.shell += "redact_secrets = true\n";  // the same value twice
  ConfigError e = load_error(d.text());
  EXPECT_NE(e.cause().find("redact_secrets"), std::string::npos) << e.what();
  EXPECT_NE(e.cause().find("redefine"), std::string::npos) << e.what();
  EXPECT_GT(e.line(), 0);

  // A second [run] header is refused as well, even though this one holds a single key; repeated
  // tables are not merged.
  Doc twice;
  twice.rest = "[run]\nmax_total_tool_calls = 1\n";
  EXPECT_NE(load_error(twice.text()).cause().find("redefine"), std::string::npos);
}

TEST(ConfigRead, MessagesShowThePlaceAndMarkTheSpan) {
  Doc d;
  d.model.replace(d.model.find("0.2"), 3, "\"hot\"");
  std::string text = d.text();
  ConfigError e = load_error(text);
  // [morvane] takes lines 1-3; temperature is line 5 of [model].
  EXPECT_EQ(e.line(), 9);
  // `temperature = ` takes 14 columns, so the value starts in column 15. The five carets cover
  // `"hot"` with its quotes.
  EXPECT_EQ(e.column(), 15);
  EXPECT_EQ(std::string(e.what()),
            "TOML parse error at line 9, column 15\n"
            "  |\n"
            "9 | temperature = \"hot\"\n"
            "  |               ^^^^^\n"
            "invalid type: string \"hot\", expected f32\n");
}

TEST(ConfigRead, MissingKeysPointAtTheTableThatLacksThem) {
  Doc d;
  d.ingestion = "[ingestion]\nmax_file_bytes = 1\nmax_total_files = 2\n";
  ConfigError e = load_error(d.text());
  EXPECT_EQ(e.cause(), "missing field `extra_skip_dirs`");
  EXPECT_EQ(std::string(e.what()),
            "TOML parse error at line 23, column 1\n"
            "   |\n"
            "23 | [ingestion]\n"
            "   | ^^^^^^^^^^^\n"
            "missing field `extra_skip_dirs`\n");
}

TEST(ConfigRead, SyntaxErrorsCarryThePlace) {
  // The third text has twenty nines, which is more than a signed 64-bit integer can hold. The last
  // one repeats a table header.
  const char* bad[] = {
      "[morvane\n",
      "x = \n",
      "a = 99999999999999999999\n",
      "s = \"unterminated\n",
      "[a]\n[a]\n",
  };
  for (const char* text : bad) {
    ConfigError e = load_error(text);
    EXPECT_GT(e.line(), 0) << text;
    // The text fails before any section is read, so there is no key to name.
    EXPECT_TRUE(e.key_path().empty());
    EXPECT_EQ(std::string(e.what()).rfind("TOML parse error at line ", 0), 0u) << e.what();
  }
}

// TOML 1.1 syntax loads; what the parser's switch admits beyond TOML 1.1
// does not.
TEST(ConfigRead, Toml11Documents) {
  struct Case {
    const char* name;
    std::function<void(Doc&)> edit;
    std::function<void(const ProjectConfig&)> check;
  };
  // Values in unknown tables such as [schedule] or [extra] need only parse, so those cases check
  // project_id just to show that the document loaded. A null check marks the case that is expected
  // to fail. The expected text "a\x1b" "b" is split because a C++ hex escape would otherwise take
  // the b as another digit.
  const Case loads[] = {
      {"inline table over several lines with comments and a trailing comma",
       [](Doc& d) {
         d.run = "";
         // Line breaks, comments and a trailing comma inside braces are what TOML 1.1 adds to
         // inline tables; TOML 1.0 refuses the breaks and the comma.
         d.root = "run = {\n  max_total_tool_calls = 10, # calls\n  max_total_model_turns = 5,\n\n"
                  "  max_total_cost_usd = 1.5,\n}\n";
       },
       [](const ProjectConfig& c) {
         EXPECT_EQ(c.run.max_total_tool_calls, 10u);
         EXPECT_EQ(c.run.max_total_model_turns, 5u);
         EXPECT_EQ(c.run.max_total_cost_usd, 1.5f);
       }},
      {"trailing comma in a one-line inline table",
       [](Doc& d) {
         d.morvane = "";
         d.root = "morvane = { project_id = \"q\", schema_version = 2, }\n";
       },
       [](const ProjectConfig& c) {
         EXPECT_EQ(c.morvane.project_id, "q");
         EXPECT_EQ(c.morvane.schema_version, 2);
       }},
      {"escape \\e", [](Doc& d) { d.model.replace(d.model.find("\"anthropic\""), 11, "\"a\\eb\""); },
       [](const ProjectConfig& c) { EXPECT_EQ(c.model.provider, "a\x1b" "b"); }},
      {"escape \\xHH",
       [](Doc& d) { d.model.replace(d.model.find("\"anthropic\""), 11, "\"caf\\xE9 \\x41\""); },
       [](const ProjectConfig& c) { EXPECT_EQ(c.model.provider, "caf\u00e9 A"); }},
      {"times and date-times without seconds",
       [](Doc& d) {
         d.rest = "[schedule]\nat = 07:32\nwhen = 1979-05-27T07:32Z\nlocal = 1979-05-27 07:32\n"
                  "list = [00:00, 23:59]\n";
       },
       [](const ProjectConfig& c) { EXPECT_EQ(c.morvane.project_id, "p"); }},
      {"a time without seconds still stands for a table without keys",
       [](Doc& d) {
         d.run = "";
         // A time holds no keys, so it acts like an empty table and the first required key of
         // RunSection is reported missing.
         d.root = "run = 07:32\n";
       },
       nullptr},
      {"quoted keys may hold any character",
       [](Doc& d) { d.rest = "[extra]\n\"a+b\" = 1\n'\u043a\u043b\u044e\u0447' = 2\n\"\" = 3\n"; },
       [](const ProjectConfig& c) { EXPECT_EQ(c.morvane.project_id, "p"); }},
      {"hexadecimal integers are TOML", [](Doc& d) { d.rest = "[extra]\nn = 0xff\n"; },
       [](const ProjectConfig& c) { EXPECT_EQ(c.morvane.project_id, "p"); }},
      {"quoted keys and floats far along lines of characters of several bytes",
       [](Doc& d) {
         // Gives 300 characters in 750 bytes, as each pair has one character of two bytes and one
         // of three. A reader that mixes up byte offsets and character columns would look for the
         // later keys and floats in the wrong place.
         std::string wide;
         for (int i = 0; i < 150; ++i) wide += "\u00e9\u4e2d";
         d.rest = "[extra]\nt = { \"" + wide + "\" = 1.5, \"\u043a\" = 2.5, f = [" + "0.5] }\n" +
                  "s = \"" + wide + "\"\n\"" + wide + "\" = 3.5\n";
       },
       [](const ProjectConfig& c) { EXPECT_EQ(c.morvane.project_id, "p"); }},
  };
  for (const Case& c : loads) {
    SCOPED_TRACE(c.name);
    Doc d;
    c.edit(d);
    // An empty std::function tests as false. Calling it would throw std::bad_function_call, so
    // this case has to leave the loop body here.
    if (!c.check) {
      EXPECT_EQ(load_error(d.text()).cause(), "missing field `max_total_tool_calls`");
      continue;
    }
    ProjectConfig loaded;
    // A fatal assertion ends the test at the first document that does not load, so the checks
    // below never see a config that was not read.
    ASSERT_NO_THROW(loaded = ProjectConfig::from_toml(d.text())) << d.text();
    c.check(loaded);
    EXPECT_EQ(ProjectConfig::from_toml(loaded.to_toml()), loaded);
  }

  struct Refused {
    const char* name;
    std::string text;
    // The start of the cause. An empty string matches any cause, so those cases pin the line but
    // not the wording.
    std::string cause_start;
    // Counted from 1 within the case's own text, which is appended after the valid document.
    int line;
  };
  const Refused refused[] = {
      {"hexadecimal float", "[extra]\nf = 0x1p-2\n", "invalid float, hexadecimal floats", 2},
      {"signed hexadecimal float", "[extra]\nf = [1, -0x1.8p1]\n", "invalid float, hexadecimal floats", 2},
      {"'+' in a bare key", "[extra]\na+b = 1\n", "invalid unquoted key", 2},
      {"'+' in a table header", "[extra.a+b]\nx = 1\n", "invalid unquoted key", 1},
      {"non-ASCII bare key", "[extra]\n\u043a\u043b\u044e\u0447 = 1\n", "invalid unquoted key", 2},
      {"non-ASCII bare key in an inline table", "[extra]\nt = { \u00e9 = 1 }\n", "invalid unquoted key", 2},
      {"unknown escape", "[extra]\ns = \"\\q\"\n", "", 2},
      {"\\x with one digit", "[extra]\ns = \"\\x4\"\n", "", 2},
      {"time with the hour alone", "[extra]\nt = 07\n", "", 2},
      {"inline table without commas", "[extra]\nt = { a = 1 b = 2 }\n", "", 2},
      {"two trailing commas", "[extra]\nt = { a = 1,, }\n", "", 2},
      {"hexadecimal float far along a line", "[extra]\nf = [\"" + repeat("\u00e9\u4e2d", 150) + "\", 1.5, 0x1p-2]\n",
       "invalid float, hexadecimal floats", 2},
      {"non-ASCII bare key far along a line", "[extra]\nt = { \"" + repeat("\u00e9\u4e2d", 150) + "\" = 1, \u00e9 = 1 }\n",
       "invalid unquoted key", 2},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    Doc d;
    d.rest = r.text;
    const std::string text = d.text();
    const ConfigError e = load_error(text);
    EXPECT_EQ(e.cause().rfind(r.cause_start, 0), 0u) << e.cause();
    const auto lines = [](const std::string& t) { return static_cast<int>(std::count(t.begin(), t.end(), '\n')); };
    EXPECT_EQ(e.line(), lines(text) - lines(r.text) + r.line) << e.what();
    EXPECT_EQ(std::string(e.what()).rfind("TOML parse error at line ", 0), 0u) << e.what();
  }
}

// Documents on which the TOML library's own internal checks fail: each is
// refused with a syntax error at the character the parser stopped on.
TEST(ConfigRead, DocumentsThatFailTheParsersInternalChecksAreSyntaxErrors) {
  struct Case {
    std::string text;
    int line;
    int column;
    std::string cause;
  };
  // These texts are not appended to a Doc, so lines and columns are absolute. In `a = [1,}` the
  // bracket is column 5 and the stray brace column 8. A byte-order mark takes no column: the line
  // break after BOM and `[` is at column 2.
  const Case cases[] = {
      {"[!]\n", 1, 2, "invalid TOML: unexpected character \"!\""},
      {"[=]\n", 1, 2, "invalid TOML: unexpected character \"=\""},
      {"[ #]\n", 1, 3, "invalid TOML: unexpected character \"#\""},
      {"[[,]]\n", 1, 3, "invalid TOML: unexpected character \",\""},
      {"\xEF\xBB\xBF[\n", 1, 2, "invalid TOML: unexpected end of line"},
      {"a = [}\n", 1, 6, "invalid TOML: unexpected character \"}\""},
      {"a = [1,}\n", 1, 8, "invalid TOML: unexpected character \"}\""},
      {"x = 1979-05-27T!7:32:00Z\n", 1, 16, "invalid TOML: unexpected character \"!\""},
      {"[morvane]\nproject_id = \"p\"\n[!]\n", 3, 2, "invalid TOML: unexpected character \"!\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ConfigError e = load_error(c.text);
    EXPECT_EQ(e.line(), c.line) << e.what();
    EXPECT_EQ(e.column(), c.column) << e.what();
    EXPECT_EQ(e.cause(), c.cause) << e.what();
    EXPECT_TRUE(e.key_path().empty());
    EXPECT_EQ(std::string(e.what()).rfind("TOML parse error at line ", 0), 0u) << e.what();
  }
  // The mark under the place counts columns after a byte-order mark.
  EXPECT_EQ(std::string(load_error("\xEF\xBB\xBF[!]\n").what()),
            "TOML parse error at line 1, column 2\n"
            "  |\n"
            "1 | [!]\n"
            "  |  ^\n"
            "invalid TOML: unexpected character \"!\"\n");
}

// "[X c]" for characters that are neither key characters nor whitespace.
TEST(ConfigRead, TableHeadersWithAStrayCharacterAfterABlankAreSyntaxErrors) {
  // Both ends of a range are included, so a pair such as 0xBF, 0xBF stands for one character.
  const std::pair<char32_t, char32_t> ranges[] = {
      {0xA1, 0xB1}, {0xB4, 0xB8}, {0xBA, 0xBB}, {0xBF, 0xBF}, {0xD7, 0xD7},
      {0xF7, 0xF7}, {0x37E, 0x37E}, {0x2FF0, 0x2FFF}, {0xFDD0, 0xFDEF},
  };
  int count = 0;
  for (const auto& [first, last] : ranges) {
    // The counter advances with the character, so it ends as the number of documents tried.
    for (char32_t c = first; c <= last; ++c, ++count) {
      std::string text = "[X ";
      util::append_utf8(text, c);
      text += "]\n";
      const ConfigError e = load_error(text);
      EXPECT_EQ(e.line(), 1) << text << e.what();
      // The bracket, the X and the blank take columns 1 to 3, so the stray character is in column
      // 4 however many bytes it has in UTF-8.
      EXPECT_EQ(e.column(), 4) << text << e.what();
    }
  }
  // 17 + 5 + 2 + 1 + 1 + 1 + 1 + 16 + 32 characters. An edit that empties or shortens a range
  // shows up here instead of quietly testing less.
  EXPECT_EQ(count, 76);
}

// The library's whitespace test does not cover these blocks (apart from the
// U+3000 ideographic space). Where whitespace may stand they are no TOML 1.1,
// and the reader refuses them with a place.
TEST(ConfigRead, CharactersOutsideTheLibrarysWhitespaceTableAreRefusedWhereWhitespaceMayStand) {
  const std::pair<char32_t, char32_t> ranges[] = {{0xA1, 0x499}, {0x2C5E, 0x3057}, {0xFB26, 0xFEFE}};
  // The character goes between the two halves: at the start of a line, after a key, after a value,
  // after the bracket of a header, and after the bracket of an array.
  const std::pair<std::string, std::string> places[] = {
      {"", " = 1\n"}, {"a", "= 1\n"}, {"a = 1", "\n"}, {"[", "a]\n"}, {"a = [", "1]\n"},
  };
  // The ranges hold 1017, 1018 and 985 characters. Without the skipped one that is 3019, or 15,095
  // documents over the five places.
  for (const auto& [first, last] : ranges) {
    for (char32_t c = first; c <= last; ++c) {
      if (c == 0x3000) continue;  // the ideographic space, which the library takes for whitespace
      for (const auto& [before, after] : places) {
        std::string text = before;
        util::append_utf8(text, c);
        text += after;
        try {
          ProjectConfig::from_toml(text);
          ADD_FAILURE() << "loaded: " << text;
        } catch (const ConfigError& e) {
          // Fatal assertions stop at the first wrong document instead of printing thousands of
          // failures. The column is merely required to be positive because it differs between
          // places and characters.
          ASSERT_EQ(e.line(), 1) << text << e.what();
          ASSERT_GT(e.column(), 0) << text << e.what();
        }
      }
    }
  }
}

// `parts` parts "a" joined by dots.
std::string dotted(std::size_t parts) {
  // Needs at least one part: the subtraction is unsigned and would wrap for zero. The k-th part
  // starts at column 2k - 1 of the result, which is where the columns in the nesting test come
  // from.
  return "a" + repeat(".a", parts - 1);
}

// Counts line breaks, so a last line without one is not included. The place computed below stays
// right for the header that ends its text unterminated.
int count_lines(const std::string& t) {
  return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
}

// Table headers, dotted keys, arrays and inline tables nest 256 deep at
// most, counted together; deeper text is a syntax error at its place, found
// before the TOML library builds (and recurses through) any of it.
TEST(ConfigRead, NestingPastTheLimitIsASyntaxErrorWithItsPlace) {
  struct Case {
    const char* name;
    std::string text;  // appended to a valid document
    int line;          // within `text`
    int column;
  };
  // The error is placed at level 257. After [extra], key part 256 is one too many and starts at
  // column 2 * 256 - 1 = 511; in a root header it is part 257, at 1 + 513 = 514. An array or
  // inline table that is a key's value shares the level of that key. So `[extra]`, `x` and 127
  // repeats of `{a.a = ` reach 2 + 254 = 256, and the next `a`, at column 895, exceeds the limit.
  const Case cases[] = {
      {"a dotted key of 200,000 parts", "[extra]\n" + dotted(200000) + " = 1\n", 2, 511},
      {"a table header of 200,000 parts", "[" + dotted(200000) + "]\n", 1, 514},
      {"an array-of-tables header of 200,000 parts", "[[" + dotted(200000) + "]]\n", 1, 515},
      {"a header of 20,000 parts at the end of the text", "[" + dotted(20000) + "]", 1, 514},
      {"dotted keys in nested inline tables", "[extra]\nx = " + repeat("{a.a = ", 20000) + "\n", 2, 895},
      {"arrays below a table", "[extra]\nx = " + repeat("[", 256) + repeat("]", 256) + "\n", 2, 260},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Doc d;
    d.rest = c.text;
    const std::string text = d.text();
    const ConfigError e = load_error(text);
    EXPECT_EQ(e.cause(), util::TOML_TOO_DEEP);
    EXPECT_EQ(e.line(), count_lines(text) - count_lines(c.text) + c.line);
    EXPECT_EQ(e.column(), c.column);
    EXPECT_TRUE(e.key_path().empty());
    EXPECT_EQ(std::string(e.what()).rfind("TOML parse error at line ", 0), 0u);
    // The JSON reader reports the same refusal by returning null, where from_toml throws.
    EXPECT_TRUE(project_toml_to_json(text).is_null());
  }

  // At the limit the text still reads.
  Doc at_limit;
  // The first bracket shares the level of x, so 256 brackets at the root make exactly 256 levels.
  // Below [extra] one level is already used, which leaves 255 for the dotted key.
  at_limit.root = "x = " + repeat("[", 256) + repeat("]", 256) + "\n";
  at_limit.rest = "[extra]\n" + dotted(255) + " = 1\n[" + dotted(256) + "]\n";
  EXPECT_NO_THROW(ProjectConfig::from_toml(at_limit.text()));
  const nlohmann::json shown = project_toml_to_json(at_limit.text());
  const nlohmann::json* inner = &shown.at("x");
  // Starts at the outermost of 256 arrays and steps inwards 255 times, so it ends at the innermost
  // one, which is empty. If a level were missing, at() would throw.
  for (int i = 1; i < 256; ++i) inner = &inner->at(0);
  EXPECT_EQ(*inner, nlohmann::json::array());
}

TEST(ConfigRead, DocumentsAsJson) {
  // Needs no required sections, unlike from_toml. Dates become strings, dotted keys become nested
  // objects, and repeated [[w]] headers add elements to one array, the second being an empty
  // object.
  const nlohmann::json shown =
      project_toml_to_json("a = [[1, { b = [2.5, \"s\"] }], []]\nt.u = { v = true }\n[[w]]\nx = 1979-05-27\n[[w]]\n");
  EXPECT_EQ(shown, nlohmann::json::parse(R"({"a": [[1, {"b": [2.5, "s"]}], []], "t": {"u": {"v": true}},
                                             "w": [{"x": "1979-05-27"}, {}]})"));
}

// After a backslash that ends a line in a """ string, TOML trims spaces,
// tabs and line breaks only; other blank characters stay with the text.
TEST(ConfigRead, LineEndingBackslashTrimsOnlyTomlWhitespace) {
  struct Case {
    const char* name;
    std::string string_text;  // between the quotes
    std::string value;
  };
  // Trimming stops at the first character that is not TOML whitespace, and blanks after it are
  // kept: with U+00A0 right after the break, the two spaces behind it survive, while two spaces in
  // front of it are removed. The last case has no backslash and shows that the character also
  // passes through ordinary text.
  const Case cases[] = {
      {"spaces, tabs and line breaks", "ml\\\n \t\n\r\n  x", "mlx"},
      {"a blank before the line break", "ml\\  \n  x", "mlx"},
      {"U+00A0", "ml\\\n\u00a0  x", "ml\u00a0  x"},
      {"spaces, then U+00A0", "ml\\\n  \u00a0 x", "ml\u00a0 x"},
      {"U+3000", "ml\\\n\u3000x", "ml\u3000x"},
      {"U+FEFF", "ml\\\n\ufeffx", "ml\ufeffx"},
      {"U+2003", "ml\\\n\u2003x", "ml\u2003x"},
      {"U+00A0 inside the text", "a\u00a0b", "a\u00a0b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Doc d;
    // 11 is the length of `"anthropic"` with its quotes, so the whole value is replaced by the
    // triple-quoted string.
    d.model.replace(d.model.find("\"anthropic\""), 11, "\"\"\"" + c.string_text + "\"\"\"");
    ProjectConfig loaded;
    ASSERT_NO_THROW(loaded = ProjectConfig::from_toml(d.text())) << d.text();
    EXPECT_EQ(loaded.model.provider, c.value);
    // The JSON view must give the same text as the config, so both ways of reading treat the
    // backslash alike.
    EXPECT_EQ(project_toml_to_json(d.text()).at("model").at("provider"), c.value);
  }
}

// A key defined twice is shown at the key, its whole span marked.
TEST(ConfigRead, DuplicateKeysArePlacedAtTheKey) {
  // The kind of value that follows is that of the existing entry: when `a.b` held a string and is
  // set again to 2, the message says string.
  const std::string REDEFINED = "Error while parsing key-value pair: cannot redefine existing ";
  struct Case {
    const char* name;
    std::string text;  // appended to a valid document
    std::string cause;  // how it starts
    int line;           // within `text`
    int column;
    // Columns the carets cover. A dotted key is marked with the blanks around its dot, so `a . b`
    // is 5 wide, and a quoted key with its quotes, so `'k'` is 3.
    int width;
  };
  const Case cases[] = {
      {"the same value twice", "[extra]\nx = 1\nx = 1\n", REDEFINED + "integer 'x'", 3, 1, 1},
      {"an indented dotted key", "[extra]\na.b = \"s\"\n  a . b = 2\n", REDEFINED + "string 'a.b'", 3, 3,
       5},
      {"a quoted key", "[extra]\n\"k\" = 1\n'k' = []\n", REDEFINED + "integer '", 3, 1, 3},
      {"inside an inline table", "[extra]\nt = { a = 1, a = 2 }\n", REDEFINED + "integer 'a'", 2, 14,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Doc d;
    d.rest = c.text;
    const std::string text = d.text();
    const ConfigError e = load_error(text);
    EXPECT_EQ(e.cause().rfind(c.cause, 0), 0u) << e.cause();
    EXPECT_EQ(e.line(), count_lines(text) - count_lines(c.text) + c.line);
    EXPECT_EQ(e.column(), c.column);
    // The bar in front and the line break behind fix both ends of the mark. Column 3 with width 5
    // gives two blanks and then exactly five carets.
    const std::string carets = "| " + std::string(c.column - 1, ' ') + std::string(c.width, '^') + "\n";
    EXPECT_NE(std::string(e.what()).find(carets), std::string::npos) << e.what();
  }

  // The key written twice in [morvane]: line 4, at the key.
  Doc twice;
  twice.morvane += "schema_version = 1\n";
  EXPECT_EQ(std::string(load_error(twice.text()).what()),
            "TOML parse error at line 4, column 1\n"
            "  |\n"
            "4 | schema_version = 1\n"
            "  | ^^^^^^^^^^^^^^\n"
            "Error while parsing key-value pair: cannot redefine existing integer 'schema_version'\n");
}

TEST(ConfigRead, EmptyDocumentLacksTheFirstTable) {
  ConfigError e = load_error("");
  EXPECT_EQ(e.cause(), "missing field `morvane`");
  EXPECT_EQ(e.line(), 1);
}

}  // namespace
}  // namespace morvane::core
