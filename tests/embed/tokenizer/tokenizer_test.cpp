// Loading rules, failures and model edge cases of the tokenizer on small
// tokenizers written inline (the differential test covers the bulk).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/util/error.h"
#include "embed/tokenizer/pipeline.h"
#include "embed/tokenizer/tokenizer.h"
#include "support/temp_dir.h"

namespace morvane::embed {
namespace {

using nlohmann::json;

// The base document that most tests here copy and edit. Its vocabulary fills ids 0 to 11 without a
// gap, and later tests expect 12 for the first token added after it, so a new entry here changes
// their expected ids.
json wordpiece_doc() {
  return json{
      {"added_tokens",
       json::array({json{{"id", 0}, {"content", "[PAD]"}, {"special", true}, {"normalized", false}},
                    json{{"id", 2}, {"content", "[CLS]"}, {"special", true}, {"normalized", false}},
                    json{{"id", 3}, {"content", "[SEP]"}, {"special", true}, {"normalized", false}}})},
      {"normalizer", json{{"type", "BertNormalizer"}, {"lowercase", true}}},
      {"pre_tokenizer", json{{"type", "BertPreTokenizer"}}},
      {"post_processor", json{{"type", "BertProcessing"}, {"sep", json::array({"[SEP]", 3})},
                              {"cls", json::array({"[CLS]", 2})}}},
      {"model", json{{"type", "WordPiece"},
                     {"unk_token", "[UNK]"},
                     {"max_input_chars_per_word", 9},
                     {"vocab", json{{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"un", 4},
                                    {"##aff", 5}, {"##able", 6}, {"a", 7}, {"##b", 8}, {"b", 9},
                                    {"cafe", 10}, {"!", 11}}}}}};
}

// Builds the tokenizer from text alone, with both configs defaulting to an empty object. It leaves
// special_tokens_map_json unset, so a test that needs that map fills a TokenizerFiles itself.
Tokenizer load(const json& doc, const json& tokenizer_config = json::object(),
               const json& config = json::object()) {
  TokenizerFiles files;
  files.tokenizer_json = doc.dump();
  files.tokenizer_config_json = tokenizer_config.dump();
  files.config_json = config.dump();
  return Tokenizer::from_json(files);
}

std::vector<int64_t> ids_of(const Tokenizer& tok, std::string_view text) { return tok.encode(text).ids; }

TEST(TokenizerWordPiece, GreedyLongestMatchAndUnknownWords) {
  const Tokenizer tok = load(wordpiece_doc());
  // The expected ids include the [CLS] (2) and [SEP] (3) that the post-processor puts around each
  // text. "unaffable" has exactly 9 characters, the limit, and splits greedily into "un", "##aff"
  // and "##able": 4, 5, 6. "abb" has no longer piece than "a" to start with, then takes "##b"
  // twice: 7, 8, 8.
  struct Case {
    const char* text;
    std::vector<int64_t> ids;
  } cases[] = {
      {"unaffable", {2, 4, 5, 6, 3}},
      {"Café!", {2, 10, 11, 3}},             // lower-cased, accent stripped, punctuation split
      {"abb", {2, 7, 8, 8, 3}},
      {"abc", {2, 1, 3}},                    // one part unknown: the whole word is [UNK]
      {"unaffableb", {2, 1, 3}},             // 10 characters, over the limit of 9
      {"", {2, 3}},
      {"  \t\n ", {2, 3}},
      {"[CLS]a[SEP]", {2, 2, 7, 3, 3}},      // special tokens matched in the raw text
  };
  for (const Case& c : cases) EXPECT_EQ(ids_of(tok, c.text), c.ids) << c.text;
}

TEST(TokenizerWordPiece, MissingUnknownTokenFailsTheEncode) {
  json doc = wordpiece_doc();
  // The file still loads without its unknown token; the error comes when a word first needs it.
  // "ab" is covered by "a" and "##b", while "zzz" has no piece at all.
  doc["model"]["vocab"].erase("[UNK]");
  const Tokenizer tok = load(doc);
  EXPECT_EQ(ids_of(tok, "ab"), (std::vector<int64_t>{2, 7, 8, 3}));
  EXPECT_THROW(tok.encode("zzz"), Error);
}

TEST(TokenizerLoading, MaxLengthIsTheSmallerOf512AndModelMaxLength) {
  // The value may be a float far beyond any 64-bit integer, so it has to be compared with 512
  // before it is converted. Zero is taken as a real limit and not as a missing one.
  struct Case {
    json config;
    std::size_t want;
  } cases[] = {
      {json::object(), 512},
      {json{{"model_max_length", 40}}, 40},
      {json{{"model_max_length", 8192}}, 512},
      {json{{"model_max_length", 1000000000000000019884624838656.0}}, 512},
      {json{{"model_max_length", 0}}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(load(wordpiece_doc(), c.config).max_length(), c.want) << c.config;
}

TEST(TokenizerLoading, TruncatesToMaxLengthWithSpecialTokensCounted) {
  // Of the 5 places [CLS] and [SEP] take 2, which leaves 3 for the text: "a b a" gives 7, 9, 7.
  const Tokenizer tok = load(wordpiece_doc(), json{{"model_max_length", 5}});
  EXPECT_EQ(ids_of(tok, "a b a b a b"), (std::vector<int64_t>{2, 7, 9, 7, 3}));
  // Pair of 6 and 2 model tokens in 5 - 3 = 2 places: one each.
  EXPECT_EQ(tok.encode_pair("a b a b a b", "b b").ids, (std::vector<int64_t>{2, 7, 3, 9, 3}));
  // Type 0 covers [CLS], the first text and its [SEP]; type 1 covers the second text and the
  // closing [SEP].
  EXPECT_EQ(tok.encode_pair("a b a b a b", "b b").type_ids, (std::vector<int64_t>{0, 0, 0, 1, 1}));
}

TEST(TokenizerLoading, BatchPadsOnTheRightWithThePadIdOfConfig) {
  // 9 differs from the id 0 that the vocabulary gives [PAD], so the test shows that the config
  // decides. It is also the id of "b", so in the padded ids below the mask alone tells padding
  // from text.
  const Tokenizer tok = load(wordpiece_doc(), json::object(), json{{"pad_token_id", 9}});
  EXPECT_EQ(tok.pad_id(), 9);
  // The longest item sets the width: "a b a" with its two special tokens takes 5 places, so "a"
  // gets 2 pads and the empty text, which still has [CLS] and [SEP], gets 3.
  const std::vector<Encoding> batch = tok.encode_batch({"a", "a b a", ""});
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0].ids, (std::vector<int64_t>{2, 7, 3, 9, 9}));
  EXPECT_EQ(batch[0].attention_mask, (std::vector<int64_t>{1, 1, 1, 0, 0}));
  EXPECT_EQ(batch[1].attention_mask, (std::vector<int64_t>{1, 1, 1, 1, 1}));
  EXPECT_EQ(batch[2].ids, (std::vector<int64_t>{2, 3, 9, 9, 9}));
  EXPECT_EQ(batch[2].type_ids, (std::vector<int64_t>{0, 0, 0, 0, 0}));
  EXPECT_TRUE(tok.encode_batch({}).empty());
}

TEST(TokenizerLoading, SpecialTokensMapAddsMissingTokensAfterTheVocabulary) {
  TokenizerFiles files;
  files.tokenizer_json = wordpiece_doc().dump();
  // An entry may be a plain string or an object with matching flags. [CLS] is already known and
  // keeps id 2, [MASK] is new and takes the next free id, and the tokens under
  // additional_special_tokens are not added.
  files.special_tokens_map_json =
      json{{"cls_token", "[CLS]"}, {"mask_token", json{{"content", "[MASK]"}, {"lstrip", true},
                                                        {"rstrip", false}, {"normalized", false},
                                                        {"single_word", false}}},
           {"additional_special_tokens", json::array({"<x>"})}}
          .dump();
  const Tokenizer tok = Tokenizer::from_json(files);
  EXPECT_EQ(tok.token_to_id("[CLS]"), 2);
  EXPECT_EQ(tok.token_to_id("[MASK]"), 12);  // the vocabulary has 12 entries
  EXPECT_EQ(tok.token_to_id("<x>"), std::nullopt);
  EXPECT_EQ(ids_of(tok, "a   [MASK] b"), (std::vector<int64_t>{2, 7, 12, 9, 3}));
}

TEST(TokenizerLoading, UnknownOrMalformedComponentsFailWithTheirName) {
  // Each edit breaks one part of a fresh wordpiece_doc(), and message is a fragment that the error
  // must contain, so that a user can see which component of the file is at fault.
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    const char* message;
  } cases[] = {
      {"model type", [](json& d) { d["model"]["type"] = "WordLevel"; }, "model type \"WordLevel\""},
      {"normalizer", [](json& d) { d["normalizer"] = json{{"type", "Nmt"}}; }, "normalizer type \"Nmt\""},
      {"pre-tokenizer", [](json& d) { d["pre_tokenizer"] = json{{"type", "UnicodeScripts"}}; },
       "pre_tokenizer type \"UnicodeScripts\""},
      {"post-processor", [](json& d) { d["post_processor"] = json{{"type", "Other"}}; },
       "post_processor type \"Other\""},
      {"nested", [](json& d) { d["normalizer"] = json{{"type", "Sequence"}, {"normalizers", json::array({json{{"type", "X"}}})}}; },
       "normalizer type \"X\""},
      {"no model", [](json& d) { d.erase("model"); }, "no \"model\""},
      {"bad regex", [](json& d) { d["pre_tokenizer"] = json{{"type", "Split"}, {"pattern", json{{"Regex", "("}}}, {"behavior", "Isolated"}}; },
       "bad regex"},
      {"bad charsmap", [](json& d) { d["normalizer"] = json{{"type", "Precompiled"}, {"precompiled_charsmap", "AAAA"}}; },
       "precompiled charsmap"},
      {"template", [](json& d) { d["post_processor"] = json{{"type", "TemplateProcessing"}, {"single", json::array({json{{"SpecialToken", json{{"id", "[X]"}}}}})}, {"pair", json::array()}, {"special_tokens", json::object()}}; },
       "\"[X]\" is not defined"},
      {"BPE merge", [](json& d) { d["model"] = json{{"type", "BPE"}, {"vocab", json{{"a", 0}}}, {"merges", json::array({"a b"})}}; },
       "merge token b"},
      // The reference keeps ids in 32 bits and refuses any other.
      {"vocabulary id outside 32 bits", [](json& d) { d["model"]["vocab"]["un"] = 4294967296; },
       "WordPiece vocabulary id of un is not an integer from 0 to 4294967295"},
      {"negative post-processor id", [](json& d) { d["post_processor"]["sep"] = json::array({"[SEP]", -1}); },
       "post_processor \"sep\" id is not an integer from 0 to 4294967295"},
      {"BPE merges of both forms",
       [](json& d) {
         // Either form of merge is readable alone; the list is refused because its first entry is
         // a string and its second an array.
         d["model"] = json{{"type", "BPE"}, {"vocab", json{{"a", 0}, {"b", 1}, {"ab", 2}}},
                           {"merges", json::array({"a b", json::array({"a", "b"})})}};
       },
       "BPE merges mix \"a b\" strings and [a, b] pairs"},
      // A compiled pattern takes far more memory than its text.
      {"patterns too long together",
       [](json& d) {
         // Three patterns of 6000 bytes make 18000, over the 16384 allowed, while two would make
         // 12000 and pass. The limit is thus on the sum, and each uses its own letter so that no
         // two are the same.
         json parts = json::array();
         for (int i = 0; i < 3; ++i) {
           parts.push_back(json{{"type", "Split"}, {"pattern", json{{"Regex", std::string(6000, 'a' + i)}}}, {"behavior", "Isolated"}});
         }
         d["pre_tokenizer"] = json{{"type", "Sequence"}, {"pretokenizers", parts}};
       },
       "the patterns of the file pass 16 KiB together"},
      {"character classes too large spelt out",
       [](json& d) {
         json parts = json::array();
         // The 120 patterns run from \p{L}0 to \p{L}119 and take under 1 KiB as written, so the
         // limit on pattern text is not what stops them. The class is short to write but stands
         // for a long list of ranges, and that size is counted once per pattern.
         for (int i = 0; i < 120; ++i) {
           parts.push_back(json{{"type", "Replace"}, {"pattern", json{{"Regex", "\\p{L}" + std::to_string(i)}}}, {"content", ""}});
         }
         d["normalizer"] = json{{"type", "Sequence"}, {"normalizers", parts}};
       },
       "the patterns of the file pass 1024 KiB with their character classes spelt out"},
  };
  for (const Case& c : cases) {
    json doc = wordpiece_doc();
    c.edit(doc);
    try {
      load(doc);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
      // rfind with position 0 can match at the very start and nowhere else, so this checks the
      // prefix of the message.
      EXPECT_EQ(std::string(e.what()).rfind("tokenizer: ", 0), 0u) << e.what();
    }
  }
}

TEST(TokenizerLoading, NotJsonAndMissingFilesFail) {
  TokenizerFiles files;
  files.tokenizer_json = "{not json";
  EXPECT_THROW(Tokenizer::from_json(files), Error);
  files.tokenizer_json = "";
  EXPECT_THROW(Tokenizer::from_json(files), Error);
  files.tokenizer_json = std::string(100000, '[') + std::string(100000, ']');  // no stack exhaustion
  EXPECT_THROW(Tokenizer::from_json(files), Error);
  // The directory starts empty, so the first call fails for want of tokenizer.json. Once that one
  // file exists the load succeeds, with the defaults 512 and 0 standing in for what the configs
  // would say.
  testing::TempDir dir;
  EXPECT_THROW(Tokenizer::from_files(dir.path()), Error);
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before from_files reads it.
  std::ofstream(dir.path() / "tokenizer.json") << wordpiece_doc().dump();
  const Tokenizer tok = Tokenizer::from_files(dir.path());
  EXPECT_EQ(tok.max_length(), 512u);
  EXPECT_EQ(tok.pad_id(), 0);
}

TEST(TokenizerInput, PathologicalPatternFailsInsteadOfHanging) {
  json doc = wordpiece_doc();
  // The nested repeats can divide a run of n letters in 2^(n-1) ways. "aa" matches at once, and as
  // a single piece it becomes [UNK] because there is no "##a". With 40 letters and a "!" that
  // keeps $ from matching, a backtracking matcher would try about 2^39 divisions, so the encode
  // must give up with an Error.
  doc["pre_tokenizer"] = json{{"type", "Split"}, {"pattern", json{{"Regex", "(a+)+$"}}}, {"behavior", "Isolated"}};
  const Tokenizer tok = load(doc);
  EXPECT_EQ(ids_of(tok, "aa"), (std::vector<int64_t>{2, 1, 3}));
  EXPECT_THROW(tok.encode(std::string(40, 'a') + "!"), Error);
}

// A file's rules may grow a text without bound: a stage repeated (each
// doubling it), a long replacement, a prefix added to each stretch between
// added tokens. The encode fails once the text passes 64 times its size
// (and 64 KiB) instead of taking all memory.
TEST(TokenizerInput, RulesThatGrowTheTextWithoutBoundFailTheEncode) {
  auto repeated = [](const json& part, int n) {
    json list = json::array();
    for (int i = 0; i < n; ++i) list.push_back(part);
    return list;
  };
  // Each pass doubles the letters: "aaaa" is 4 bytes, so 64 times its size is 256 and the 64 KiB
  // floor is the bound that counts. 14 passes reach exactly 65536 bytes and the 15th goes past, so
  // the 16 below are enough.
  const json double_a = json{{"type", "Replace"}, {"pattern", json{{"String", "a"}}}, {"content", "aa"}};
  json nested = double_a;
  // Each round wraps the previous value in a Sequence behind one more doubling, giving 17
  // replacements spread over 16 levels. The growth has to be followed through the nesting, as no
  // single Sequence lists more than two steps.
  for (int i = 0; i < 16; ++i) nested = json{{"type", "Sequence"}, {"normalizers", json::array({double_a, nested})}};
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    std::string text;
  } cases[] = {
      {"byte-level stages in a row",
       [&](json& d) {
         // Byte-level encoding writes each byte of a non-ASCII character as a two-byte character.
         // The space becomes such a character in the first stage and doubles in each later one.
         d["pre_tokenizer"] = json{{"type", "Sequence"}, {"pretokenizers", repeated(json{{"type", "ByteLevel"}}, 14)}};
       },
       "hello world"},
      {"doubling replacements in a row",
       [&](json& d) { d["normalizer"] = json{{"type", "Sequence"}, {"normalizers", repeated(double_a, 16)}}; }, "aaaa"},
      {"doubling replacements nested", [&](json& d) { d["normalizer"] = nested; }, "aaaa"},
      {"a long replacement",
       [](json& d) {
         // One stage is enough here: three matches of 100000 bytes each make 300000.
         d["normalizer"] = json{{"type", "Replace"}, {"pattern", json{{"String", "a"}}}, {"content", std::string(100000, 'b')}};
       },
       "a a a"},
      {"a long prefix for each stretch",
       [](json& d) {
         // No stretch passes the bound alone, so growth must be added up over the whole text. The
         // text is 2000 bytes, which allows 128000; the "x" tokens cut it into 1000 stretches, and
         // 13 prefixes of 10000 bytes already go past.
         d["normalizer"] = json{{"type", "Prepend"}, {"prepend", std::string(10000, 'b')}};
         d["added_tokens"].push_back(json{{"id", 1}, {"content", "x"}, {"special", true}, {"normalized", false}});
       },
       [] {
         std::string t;
         for (int i = 0; i < 1000; ++i) t += "ax";
         return t;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json doc = wordpiece_doc();
    c.edit(doc);
    // Loading stays outside the try block because these files are valid: the growth depends on the
    // text, so the error must come from the encode, and one thrown at load fails the test.
    const Tokenizer tok = load(doc);
    try {
      tok.encode(c.text);
      ADD_FAILURE() << "encoded";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "tokenizer: the tokenizer's rules grow the text past 64 times its size");
    }
  }
}

// Normalized added tokens are found in the normalized text, so each one is
// normalized at load: a rule that grows every one of them (a long prefix,
// a long replacement) may not make them take more than a quarter of the
// files' size together (plus 64 KiB), whatever each one's own growth
// allows.
TEST(TokenizerLoading, NormalizedAddedTokensPastTheirBoundAreRefused) {
  // With a 50,000-byte prefix the file is about 51 KB, so the bound is near 78,000 bytes: one
  // token of some 50,000 fits and two do not. The 400 tokens grow to at least 240 bytes each,
  // 96,000 together, against a bound near 70,000, although none of them is large.
  struct Case {
    const char* name;
    json normalizer;
    int tokens;
    bool loads;
  } cases[] = {
      {"a 50,000-byte prefix before two tokens", json{{"type", "Prepend"}, {"prepend", std::string(50000, 'b')}}, 2,
       false},
      {"a 60-byte replacement of each letter of many tokens",
       json{{"type", "Replace"}, {"pattern", json{{"String", "a"}}}, {"content", std::string(60, 'b')}}, 400, false},
      {"a 50,000-byte prefix before one token", json{{"type", "Prepend"}, {"prepend", std::string(50000, 'b')}}, 1,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json doc = wordpiece_doc();
    doc["normalizer"] = c.normalizer;
    for (int i = 0; i < c.tokens; ++i) {
      // No id is given, so the tokens are numbered on from the vocabulary and "aaaa0" gets 12, as
      // the encode below expects.
      doc["added_tokens"].push_back(json{{"content", "aaaa" + std::to_string(i)}, {"normalized", true}});
    }
    TokenizerFiles files;
    files.tokenizer_json = doc.dump();
    // Must follow the loader's own formula, since the number appears in the expected message. The
    // other files are left empty here, which makes tokenizer_json the whole size that the quarter
    // is taken from.
    const std::size_t budget = files.tokenizer_json.size() / 4 + 64 * 1024;
    try {
      const Tokenizer tok = Tokenizer::from_json(files);
      EXPECT_TRUE(c.loads) << "loaded";
      // The token is found behind the prefix the normalizer puts before
      // the text, as before every stretch.
      EXPECT_EQ(tok.encode("aaaa0").ids, (std::vector<int64_t>{2, 12, 3}));
    } catch (const Error& e) {
      EXPECT_FALSE(c.loads) << e.what();
      EXPECT_EQ(std::string(e.what()), "tokenizer: the added tokens take more than " + std::to_string(budget) +
                                           " bytes together once normalized (at most a quarter of the size "
                                           "of the tokenizer files, plus 64 KiB)");
    }
  }
}

TEST(TokenizerInput, InvalidUtf8IsReadLossily) {
  const Tokenizer tok = load(wordpiece_doc());
  // The space after \xff also ends the escape; a "b" right behind it would be read as another hex
  // digit.
  EXPECT_EQ(ids_of(tok, "a\xff b"), ids_of(tok, "a\xEF\xBF\xBD b"));
  EXPECT_EQ(ids_of(tok, "a\xff b"), (std::vector<int64_t>{2, 7, 9, 3}));  // U+FFFD is cleaned away
}

// The special tokens of a template must fit the length limit: the reference
// would wrap around computing the room left, and every encoding would be as
// long as the template.
TEST(TokenizerTruncation, SpecialTokensThatCannotFitFailTheEncode) {
  json doc = wordpiece_doc();
  json single = json::array({json{{"Sequence", json{{"id", "A"}}}}});
  for (int i = 0; i < 4; ++i) single.push_back(json{{"SpecialToken", json{{"id", "[SEP]"}}}});
  // The one [SEP] entry stands for two ids, so the four in the single template add 8 ids, and it
  // is ids that the limit counts. A limit of 9 leaves one place, which keeps "a" and drops "b"; a
  // limit of 7 cannot hold even the special tokens.
  doc["post_processor"] = json{{"type", "TemplateProcessing"},
                               {"special_tokens", json{{"[SEP]", json{{"id", "[SEP]"}, {"ids", json::array({3, 3})}}}}},
                               {"single", single},
                               {"pair", json::array({json{{"Sequence", json{{"id", "A"}}}},
                                                     json{{"Sequence", json{{"id", "B"}, {"type_id", 1}}}}})}};
  const Tokenizer fits = load(doc, json{{"model_max_length", 9}});
  EXPECT_EQ(ids_of(fits, "a b"), (std::vector<int64_t>{7, 3, 3, 3, 3, 3, 3, 3, 3}));
  const Tokenizer too_short = load(doc, json{{"model_max_length", 7}});
  try {
    too_short.encode("a b");
    ADD_FAILURE() << "encoded";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "tokenizer: the special tokens (8) do not fit the length limit (7)");
  }
  EXPECT_EQ(too_short.encode_pair("a", "b").ids, (std::vector<int64_t>{7, 9}));  // the pair template adds none
  // What a model checks at load: one text cannot be encoded, a pair can.
  EXPECT_THROW(too_short.check_special_tokens_fit(false), Error);
  EXPECT_NO_THROW(too_short.check_special_tokens_fit(true));
  EXPECT_NO_THROW(fits.check_special_tokens_fit(false));
}

TEST(TokenizerTruncation, LongestFirstPairRule) {
  // max is the room for both lists together. A list no longer than half of it stays whole and the
  // other takes the rest: 2 and 10 in 6 give 2 and 4. Otherwise each gets half, and the odd place
  // goes to the longer list: 8 and 9 in 7 give 3 and 4, while 9 and 8 give 4 and 3.
  struct Case {
    std::size_t a, b, max, want_a, want_b;
  } cases[] = {
      {3, 4, 10, 3, 4},    // fits
      {2, 10, 6, 2, 4},    // the short one fits whole, the long one gives way
      {10, 2, 6, 4, 2},
      {8, 9, 6, 3, 3},     // both too long: halves
      {8, 9, 7, 3, 4},     // odd limit: the second gets the extra token
      {9, 8, 7, 4, 3},
      {0, 9, 4, 0, 4},
      {5, 5, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The fill values have no meaning, as the checks look at the sizes alone; both lists are cut
    // in place.
    std::vector<int64_t> a(c.a, 1), b(c.b, 2);
    tokenizer::truncate_longest_first(a, &b, c.max);
    EXPECT_EQ(a.size(), c.want_a) << c.a << "," << c.b << " in " << c.max;
    EXPECT_EQ(b.size(), c.want_b) << c.a << "," << c.b << " in " << c.max;
  }
}

TEST(TokenizerUnigram, ViterbiBestScoreAndFusedUnknowns) {
  // A Unigram id is the position in this list, so "ab" is 3 and "c" is 5. The document has no
  // post-processor, so the ids are the model's own and the empty text gives none.
  json doc{{"model", json{{"type", "Unigram"},
                          {"unk_id", 0},
                          {"vocab", json::array({json::array({"<unk>", 0.0}), json::array({"a", -1.0}),
                                                 json::array({"b", -1.0}), json::array({"ab", -1.5}),
                                                 json::array({"abc", -4.0}), json::array({"c", -2.0})})}}}};
  const Tokenizer tok = load(doc);
  struct Case {
    const char* text;
    std::vector<int64_t> ids;
  } cases[] = {
      {"ab", {3}},          // -1.5 beats a+b at -2
      {"abc", {3, 5}},      // -3.5 beats abc at -4
      {"xyab", {0, 3}},     // two unknown characters fuse into one
      {"axyb", {1, 0, 2}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids_of(tok, c.text), c.ids) << c.text;
}

// A precompiled charsmap mapping the one byte `key` to the replacement text
// at `offset` of `replacements`, in the double-array layout SentencePiece
// maps use: the root points to the unit of `key`, whose leaf holds `offset`.
std::string charsmap_blob(unsigned char key, const std::string& replacements, std::uint32_t offset) {
  // Sized so that both key and key ^ 1 are valid indices. For 'a' (97) the root's child is unit
  // 96, whose leaf is unit 97, so 98 units are needed.
  std::vector<std::uint32_t> units(static_cast<std::size_t>(std::max(key, static_cast<unsigned char>(key ^ 1u))) + 1, 0);
  units[0] = 1u << 10;                            // children at 1 ^ byte
  units[key ^ 1u] = (1u << 10) | (1u << 8) | key;  // label `key`, with a leaf at (1 ^ key) ^ 1
  units[key] = offset;
  std::string blob;
  auto put = [&](std::uint32_t v) {
    // Written low byte first whatever the host's byte order, as the map format is little-endian.
    for (int i = 0; i < 4; ++i) blob += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  // The header gives the length of the unit array in bytes, 392 for the 98 units of 'a'; the
  // replacement text starts right after the array.
  put(static_cast<std::uint32_t>(units.size() * 4));
  for (std::uint32_t u : units) put(u);
  return blob + replacements;
}

std::string base64(const std::string& bytes) {
  static const char* ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The casts to unsigned char keep a byte of 0x80 or more from being sign-extended over the
    // other bits of n. Groups of 3 bytes become 4 characters, with "=" for missing bytes: "a"
    // alone gives "YQ==".
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? ALPHABET[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? ALPHABET[n & 63] : '=';
  }
  return out;
}

// A Unigram tokenizer whose Precompiled normalizer maps "a" as `blob` says.
json unigram_with_charsmap(const std::string& blob) {
  return json{{"normalizer", json{{"type", "Precompiled"}, {"precompiled_charsmap", base64(blob)}}},
              {"model", json{{"type", "Unigram"},
                             {"unk_id", 0},
                             {"vocab", json::array({json::array({"<unk>", 0.0}), json::array({"a", -1.0}),
                                                    json::array({"b", -1.0}), json::array({"\u00e9", -1.0})})}}}};
}

TEST(TokenizerUnigram, ACharsmapThatYieldsInvalidUtf8FailsWithAClearError) {
  // The map works: "a" becomes "b".
  EXPECT_EQ(ids_of(load(unigram_with_charsmap(charsmap_blob('a', std::string("b\0", 2), 0))), "ab"),
            (std::vector<int64_t>{2, 2}));

  // "a" maps to a lone lead byte: the file is refused when loaded.
  try {
    load(unigram_with_charsmap(charsmap_blob('a', std::string("\xF0\0", 2), 0)));
    ADD_FAILURE() << "loaded";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "tokenizer: precompiled charsmap replacements are not valid UTF-8");
  }

  // "a" maps to the middle of "\u00e9": refused when the key is met.
  const Tokenizer inside = load(unigram_with_charsmap(charsmap_blob('a', std::string("\xC3\xA9\0", 3), 1)));
  EXPECT_EQ(ids_of(inside, "b"), (std::vector<int64_t>{2}));
  try {
    inside.encode("ba");
    ADD_FAILURE() << "encoded";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "tokenizer: precompiled charsmap replacement starts inside a character");
  }
}

// Whatever bytes reach it, the lattice is never indexed past the word: a
// character cut short at the end is one unknown piece.
TEST(TokenizerUnigram, ACharacterCutShortAtTheEndIsAnUnknownPiece) {
  const std::string section =
      json{{"unk_id", 0}, {"vocab", json::array({json::array({"<unk>", 0.0}), json::array({"a", -1.0})})}}.dump();
  const auto doc = tokenizer::JsonDoc::parse(section);
  // The model is loaded and called directly because encode replaces invalid UTF-8 before the model
  // sees it, so these words could not reach the lattice that way.
  const auto model = tokenizer::load_unigram(doc->root());
  // In each word the last lead byte announces more bytes than follow: F0 stands for 4, E2 for 3
  // and C3 for 2. Whether one or two bytes are left, they must give a single unknown id.
  for (const std::string word : {"a\xF0", "a\xE2\x82", "\xF0\x9F", "a\xC3"}) {
    std::vector<int64_t> ids;
    model->tokenize(word, ids);
    EXPECT_EQ(ids, (word[0] == 'a' ? std::vector<int64_t>{1, 0} : std::vector<int64_t>{0})) << word;
  }
}

TEST(TokenizerBpe, MergesApplyLowestRankFirst) {
  // The rank of a merge is its place in the list. In "abc" the pair b+c has rank 0 and goes before
  // a+b; working from left to right would make "ab" first and end at 3, 2, as no merge joins "ab"
  // and "c".
  json doc{{"model", json{{"type", "BPE"},
                          {"vocab", json{{"a", 0}, {"b", 1}, {"c", 2}, {"ab", 3}, {"bc", 4}, {"abc", 5}}},
                          {"merges", json::array({"b c", "a b", "a bc"})}}}};
  const Tokenizer tok = load(doc);
  EXPECT_EQ(ids_of(tok, "abc"), (std::vector<int64_t>{5}));      // b+c first, then a+bc
  EXPECT_EQ(ids_of(tok, "abab"), (std::vector<int64_t>{3, 3}));
  // Without an unknown token a character outside the vocabulary is dropped,
  // and its neighbours merge as if adjacent.
  EXPECT_EQ(ids_of(tok, "axb"), (std::vector<int64_t>{3}));
}

TEST(TokenizerBpe, PrefixSuffixAndUnknownFusion) {
  for (const bool fuse : {true, false}) {
    // Every character after the first carries "##" and the last carries "</w>", so "abc" starts as
    // "a", "##b", "##c</w>". The merge drops the prefix of its right half and gives "ab", hence 4,
    // 3. In "ab" the second symbol is "##b</w>", which is not in the vocabulary although "##b" is.
    // A single "c" is both first and last, so it is "c</w>".
    json doc{{"model", json{{"type", "BPE"},
                            {"unk_token", "<unk>"},
                            {"continuing_subword_prefix", "##"},
                            {"end_of_word_suffix", "</w>"},
                            {"fuse_unk", fuse},
                            {"vocab", json{{"<unk>", 0}, {"a", 1}, {"##b", 2}, {"##c</w>", 3}, {"ab", 4},
                                           {"##x", 5}, {"c</w>", 6}}},
                            {"merges", json::array({"a ##b"})}}}};
    const Tokenizer tok = load(doc);
    struct Case {
      const char* text;
      std::vector<int64_t> fused, unfused;
    } cases[] = {
        {"abc", {4, 3}, {4, 3}},
        {"axyb", {1, 5, 0}, {1, 5, 0, 0}},  // "##y" and "##b</w>" are unknown
        {"xyc", {0, 3}, {0, 0, 3}},
        {"ab", {1, 0}, {1, 0}},             // no merge with an unknown
        {"c", {6}, {6}},
    };
    for (const Case& c : cases) EXPECT_EQ(ids_of(tok, c.text), fuse ? c.fused : c.unfused) << c.text << fuse;
  }
}

TEST(TokenizerThreads, ConcurrentEncodesAgree) {
  const Tokenizer tok = load(wordpiece_doc());
  const std::vector<std::string> texts = {"unaffable café", "a b [CLS] b", "中文 ﬁ ｶﾞ 😀", "abb abc"};
  std::vector<std::vector<int64_t>> want;
  // The expected ids come from the same tokenizer before any thread starts, so this test finds
  // interference between threads and not wrong ids.
  for (const auto& t : texts) want.push_back(ids_of(tok, t));
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Each thread goes through the texts in the same order, 50 times each, so several are
        // likely to be on the same text at once.
        const std::size_t k = static_cast<std::size_t>(i) % texts.size();
        if (ids_of(tok, texts[k]) != want[k]) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace morvane::embed
