// Differential test: our tokenizer against the reference implementation
// (HuggingFace tokenizers, via its Node.js binding) on fixture tokenizers of
// every model type, over a corpus of hard cases and random Unicode: single
// texts, text pairs (with truncation) and padded batches must give the same
// ids, type ids and attention masks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/util/fs.h"
#include "core/util/text.h"
#include "embed/tokenizer/reference_fixtures.h"
#include "embed/tokenizer/tokenizer.h"

namespace morvane::embed {
namespace {

// The corpus: "texts", "pairs" and "batch_size".
const nlohmann::json& corpus() {
  // Parsed once, on the first call, and shared read-only by the tests of every fixture; if the
  // parse throws, the static stays uninitialised and the next call tries again.
  static const nlohmann::json doc =
      nlohmann::json::parse(util::read_file(morvane::testing::reference_fixtures() / "corpus.json"));
  return doc;
}

std::string show(const std::vector<int64_t>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
  return s + "]";
}

// Compares one encoding; returns an explanation of the first difference.
std::string compare(const Encoding& got, const nlohmann::json& want) {
  const auto ids = want.at("ids").get<std::vector<int64_t>>();
  const auto type_ids = want.at("type_ids").get<std::vector<int64_t>>();
  const auto mask = want.at("attention_mask").get<std::vector<int64_t>>();
  if (got.ids != ids) return "ids " + show(got.ids) + " want " + show(ids);
  if (got.type_ids != type_ids) return "type ids " + show(got.type_ids) + " want " + show(type_ids);
  if (got.attention_mask != mask) return "mask " + show(got.attention_mask) + " want " + show(mask);
  // An empty string means equal; the tests below count a failure by testing for it.
  return {};
}

// The parameter is the name of a fixture's directory under reference_fixtures(), so each TEST_P
// below runs once per name given to INSTANTIATE_TEST_SUITE_P.
class TokenizerReference : public ::testing::TestWithParam<const char*> {
 protected:
  Tokenizer load() const { return Tokenizer::from_files(morvane::testing::reference_fixtures() / GetParam()); }
  // The reference's outputs for one part of the corpus: "singles", "pairs",
  // "batches" or "pair_batches".
  nlohmann::json want(const std::string& part) const {
    return nlohmann::json::parse(
        util::read_file(morvane::testing::reference_fixtures() / GetParam() / ("expected_" + part + ".json")));
  }
};

constexpr int MAX_REPORTED = 12;

TEST_P(TokenizerReference, SingleTextsMatch) {
  const Tokenizer tok = load();
  const auto& texts = corpus().at("texts");
  const nlohmann::json singles = want("singles");
  // singles[i] on a const json does no range check, so the sizes must agree before the loop;
  // ASSERT ends the test here if they do not.
  ASSERT_EQ(texts.size(), singles.size());
  int failures = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string text = texts[i].get<std::string>();
    const std::string diff = compare(tok.encode(text), singles[i]);
    // The && keeps the count to real differences, and the count runs on past the limit: the 12th
    // difference is printed, the 13th is counted without a message.
    if (!diff.empty() && ++failures <= MAX_REPORTED) {
      ADD_FAILURE() << "text " << i << " " << util::debug_quote(text) << ": " << diff;
    }
  }
  EXPECT_EQ(failures, 0) << "of " << texts.size() << " texts";
}

TEST_P(TokenizerReference, PairsMatchWithTruncation) {
  const Tokenizer tok = load();
  const auto& pairs = corpus().at("pairs");
  const nlohmann::json results = want("pairs");
  int failures = 0;
  std::size_t truncated = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const std::string a = pairs[i][0].get<std::string>();
    const std::string b = pairs[i][1].get<std::string>();
    const Encoding e = tok.encode_pair(a, b);
    // Counts the pairs that fill the limit exactly, as a truncated pair does; the check after the
    // loop fails if the corpus has none left, since truncation would then go untested.
    if (e.size() == tok.max_length()) ++truncated;
    const std::string diff = compare(e, results[i]);
    if (!diff.empty() && ++failures <= MAX_REPORTED) {
      ADD_FAILURE() << "pair " << i << " " << util::debug_quote(a) << " / " << util::debug_quote(b)
                    << ": " << diff;
    }
  }
  EXPECT_EQ(failures, 0) << "of " << pairs.size() << " pairs";
  EXPECT_GT(truncated, 0u) << "the corpus must reach the length limit";
}

TEST_P(TokenizerReference, BatchesArePaddedLikeTheReference) {
  const Tokenizer tok = load();
  const auto& texts = corpus().at("texts");
  const auto& pairs = corpus().at("pairs");
  // Padding depends on which texts share a batch, so the corpus has to be cut by the batch size
  // the expected files were made with.
  const std::size_t batch = corpus().at("batch_size").get<std::size_t>();
  int failures = 0;
  const nlohmann::json batches = want("batches");
  for (std::size_t b = 0; b < batches.size(); ++b) {
    std::vector<std::string> chunk;
    // The last batch may be short: 10 texts in batches of 4 give 4, 4 and 2.
    for (std::size_t i = b * batch; i < std::min(texts.size(), (b + 1) * batch); ++i) {
      chunk.push_back(texts[i].get<std::string>());
    }
    const std::vector<Encoding> got = tok.encode_batch(chunk);
    ASSERT_EQ(got.size(), batches[b].size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      const std::string diff = compare(got[i], batches[b][i]);
      if (!diff.empty() && ++failures <= MAX_REPORTED) ADD_FAILURE() << "batch " << b << " item " << i << ": " << diff;
    }
  }
  // The pair batches add to the same failure count, so both halves of the test share the limit of
  // 12 messages.
  const nlohmann::json pair_batches = want("pair_batches");
  for (std::size_t b = 0; b < pair_batches.size(); ++b) {
    std::vector<std::pair<std::string, std::string>> chunk;
    for (std::size_t i = b * batch; i < std::min(pairs.size(), (b + 1) * batch); ++i) {
      chunk.emplace_back(pairs[i][0].get<std::string>(), pairs[i][1].get<std::string>());
    }
    const std::vector<Encoding> got = tok.encode_pair_batch(chunk);
    ASSERT_EQ(got.size(), pair_batches[b].size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      const std::string diff = compare(got[i], pair_batches[b][i]);
      if (!diff.empty() && ++failures <= MAX_REPORTED) {
        ADD_FAILURE() << "pair batch " << b << " item " << i << ": " << diff;
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

// The regex, break-iterator and normaliser state behind each fixture is
// shared between threads: concurrent encodes must still agree.
TEST_P(TokenizerReference, ConcurrentEncodesMatch) {
  const Tokenizer tok = load();
  const auto& texts = corpus().at("texts");
  const nlohmann::json singles = want("singles");
  const std::size_t n = std::min<std::size_t>(texts.size(), 240);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. Threads 0
    // and 2 both walk the even texts and 1 and 3 the odd ones, so from text 2 on each text is
    // encoded by two threads.
    threads.emplace_back([&, t] {
      for (std::size_t i = t; i < n; i += 2) {
        if (!compare(tok.encode(texts[i].get<std::string>()), singles[i]).empty()) ++failures;
      }
    });
  }
  // The threads hold references to locals of this test, and the count is final only once all of
  // them have ended.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// Each name is a directory and also the suffix of the test's name, where GoogleTest accepts
// letters, digits and underscores. A new fixture needs its tokenizer files and the four expected_
// files: singles, pairs, batches and pair_batches.
INSTANTIATE_TEST_SUITE_P(Fixtures, TokenizerReference,
                         ::testing::Values("wordpiece_bert", "wordpiece_variant", "wordpiece_split_classes",
                                           "unigram_xlmr", "unigram_variant", "unigram_ties", "bpe_bytelevel",
                                           "bpe_variant", "bpe_split_bytelevel", "bpe_byte_fallback",
                                           "wordpiece_added_overlaps", "wordpiece_added_prefix"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace morvane::embed
