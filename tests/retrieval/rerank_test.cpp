/*
 * Checks how rerank_capsules applies a reranker's scores to a list of capsules, and how
 * compress_for_render shortens a summary. A scripted reranker returns fixed scores or throws, and
 * records what it was sent. The rerank tests compare summaries, which name each capsule's starting
 * position, so a changed order or a lost capsule shows directly.
 */
#include "retrieval/rerank.h"

#include <gtest/gtest.h>

#include <limits>

namespace morvane::retrieval {
namespace {

// The recording members are mutable because rerank is const. They are written before the throw, so
// a failed call is recorded too.
class ScriptedReranker : public embed::Reranker {
 public:
  explicit ScriptedReranker(std::vector<float> scores, bool fails = false) : scores_(std::move(scores)), fails_(fails) {}
  std::vector<float> rerank(std::string_view, const std::vector<std::string>& documents) const override {
    ++calls;
    seen = documents;
    if (fails_) throw embed::EmbedderError::call_failed("scripted");
    return scores_;
  }
  std::string model_id() const override { return "scripted"; }
  mutable int calls = 0;
  mutable std::vector<std::string> seen;

 private:
  std::vector<float> scores_;
  bool fails_;
};

// Scores fall from 1.0 in steps of 0.1, so the list starts out best first.
std::vector<ContextCapsule> capsules(int n) {
  std::vector<ContextCapsule> out;
  for (int i = 0; i < n; ++i) {
    ContextCapsule c;
    c.summary = "s" + std::to_string(i);
    c.score = 1.0f - 0.1f * static_cast<float>(i);
    out.push_back(c);
  }
  return out;
}

std::vector<std::string> summaries(const std::vector<ContextCapsule>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.summary);
  return out;
}

TEST(RerankCapsules, ScoresReplaceSortFilterAndKeep) {
  // 0.2 is under the 0.3 minimum, so s1 goes; 0.6 replaces the 0.8 that s2 started with. A last
  // argument of 0 sets no limit.
  ScriptedReranker r({0.9f, 0.2f, 0.6f});
  auto out = rerank_capsules(r, "q", capsules(3), 0.3f, 0);
  EXPECT_EQ(summaries(out), (std::vector<std::string>{"s0", "s2"}));
  EXPECT_EQ(out[1].score, 0.6f);
  EXPECT_EQ(r.seen, (std::vector<std::string>{"s0", "s1", "s2"}));

  ScriptedReranker equal({0.5f, 0.3f, 0.5f, std::numeric_limits<float>::quiet_NaN()});
  out = rerank_capsules(equal, "q", capsules(4), 0.3f, 0);
  EXPECT_EQ(summaries(out), (std::vector<std::string>{"s0", "s2", "s1"}));  // stable among equals, minimum kept, NaN gone
  // The limit applies after sorting: cutting the input to two first would leave s0 and s1.
  out = rerank_capsules(equal, "q", capsules(4), 0.3f, 2);
  EXPECT_EQ(summaries(out), (std::vector<std::string>{"s0", "s2"}));

  // Valid scores that are all too low give an empty result, not the fallback to the input order.
  ScriptedReranker low({0.1f, 0.2f});
  EXPECT_TRUE(rerank_capsules(low, "q", capsules(2), 0.3f, 0).empty());
}

TEST(RerankCapsules, FailureOrWrongCountKeepsPipelineOrder) {
  ScriptedReranker failing({}, true);
  auto out = rerank_capsules(failing, "q", capsules(8), 0.3f, 6);
  EXPECT_EQ(summaries(out), (std::vector<std::string>{"s0", "s1", "s2", "s3", "s4", "s5"}));
  // The starting score survives the failure; it is computed by the same float expression as in
  // capsules(), so exact equality holds.
  EXPECT_EQ(out[5].score, 1.0f - 0.1f * 5.0f);

  // Two scores cannot be matched to three capsules. Had they been used, 0.0 would fall under the
  // minimum and drop capsules.
  ScriptedReranker short_answer({0.0f, 0.0f});
  out = rerank_capsules(short_answer, "q", capsules(3), 0.3f, 0);
  EXPECT_EQ(summaries(out), (std::vector<std::string>{"s0", "s1", "s2"}));

  // An empty score list would match an empty input in count, so only the call counter shows that
  // the reranker was not asked.
  ScriptedReranker unused({});
  EXPECT_TRUE(rerank_capsules(unused, "q", {}, 0.3f, 0).empty());
  EXPECT_EQ(unused.calls, 0);
}

// n is the number of sentences kept, and 0 turns the cut off. A period ends a sentence before a
// space or newline, but not inside 1.2 or before a tab; '!' and '?' do not end one. A trailing
// parenthesis with a colon in it is dropped, yet a text that is nothing else stays whole.
TEST(CompressForRender, Table) {
  struct Case {
    const char* summary;
    std::size_t n;
    const char* expected;
  };
  const Case cases[] = {
      {"repo:convention - Always run tests first. Use the staging db. Never push on Friday. Ask in chat. "
       "(source: run 7)",
       3, "repo:convention - Always run tests first. Use the staging db. Never push on Friday."},
      {"docs/guide.md (markdown) - Install. Configure. Run. Test.", 3,
       "docs/guide.md (markdown) - Install. Configure. Run."},
      {"[note] repo:fact - A. B. C. D.", 3, "repo:fact - A. B. C."},
      {"version 1.2 is out", 3, "version 1.2 is out"},
      {"repo:fact - ", 3, "repo:fact - "},
      {"   ", 3, "   "},
      {"(a:b)", 3, "(a:b)"},
      {"repo:fact - One. Two. Three. Four.", 0, "repo:fact - One. Two. Three. Four."},
      {"repo:fact - Wow! Really? Yes.\tNo. End.", 1, "repo:fact - Wow! Really? Yes.\tNo."},
      {"repo:fact - One.\nTwo. Three.", 1, "repo:fact - One."},
      {"[unclosed repo:fact - A. B.", 1, "[unclosed repo:fact - A."},
      {" - leading dash. Two. Three.", 1, " - leading dash."},
      {"a:b - x (note: trailing)  ", 3, "a:b - x"},
      {"a:b - x (no colon)", 3, "a:b - x (no colon)"},
  };
  for (const Case& c : cases) EXPECT_EQ(compress_for_render(c.summary, c.n), c.expected) << c.summary;
}

}  // namespace
}  // namespace morvane::retrieval
