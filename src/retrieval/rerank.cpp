/*
 * Two independent steps for capsules that are already ranked. rerank_capsules replaces scores and
 * order with those of a reranker, and falls back to the incoming order when no usable scores
 * arrive; compress_for_render peels a summary down to its label and first sentences. Neither
 * changes the caller's data, since one works on its own list and the other on views of the
 * summary.
 */
#include "retrieval/rerank.h"

#include <algorithm>

#include "core/util/text.h"

namespace morvane::retrieval {

std::vector<ContextCapsule> rerank_capsules(const embed::Reranker& reranker, std::string_view query,
                                            std::vector<ContextCapsule> capsules, float min_score, std::size_t keep) {
  if (capsules.empty()) return capsules;
  std::vector<std::string> documents;
  documents.reserve(capsules.size());
  // Same order as `capsules`, because scores are matched back by position.
  for (const ContextCapsule& c : capsules) documents.push_back(c.summary);

  std::vector<float> scores;
  bool scored = false;
  try {
    scores = reranker.rerank(query, documents);
    // The loop below reads scores[i] for every capsule, so a shorter answer must not get through.
    scored = scores.size() == capsules.size();
  } catch (const std::exception&) {
    scored = false;  // a failing reranker leaves the pipeline's order
  }

  if (scored) {
    for (std::size_t i = 0; i < capsules.size(); ++i) capsules[i].score = scores[i];
    std::stable_sort(capsules.begin(), capsules.end(),
                     [](const ContextCapsule& a, const ContextCapsule& b) { return a.score > b.score; });
    // Written as a negated >= because comparisons with NaN are false; a plain < would keep NaN
    // scores.
    std::erase_if(capsules, [min_score](const ContextCapsule& c) { return !(c.score >= min_score); });
  }
  if (keep != 0 && capsules.size() > keep) capsules.resize(keep);
  return capsules;
}

// The order of the cuts matters, as the label is looked for at the start of what the tag leaves.
// With one sentence, "[x] repo:rule - Use tabs. Run tests. (source: a)" becomes "repo:rule - Use
// tabs."
std::string compress_for_render(std::string_view summary, std::size_t sentences) {
  if (sentences == 0) return std::string(summary);
  std::string_view text = summary;

  // A leading "[tag]" and the white space after it.
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close != std::string_view::npos) text = util::trim_start(text.substr(close + 1));
  }

  // A trailing "(source: ...)" style group and the white space before it.
  const std::size_t open = text.rfind('(');
  if (open != std::string_view::npos) {
    const std::string_view group = text.substr(open);
    const std::string_view trimmed = util::trim_end(group);
    // A closing remark without a colon, such as "(optional)", counts as part of the text and
    // stays.
    if (group.find(':') != std::string_view::npos && !trimmed.empty() && trimmed.back() == ')') {
      text = util::trim_end(text.substr(0, open));
    }
  }

  // A "<scope>:<kind> - " label: no blank and at least one ":" before " - ".
  std::string_view label;
  std::string_view body = text;
  const std::size_t dash = text.find(" - ");
  if (dash != std::string_view::npos && dash != 0) {
    const std::string_view head = text.substr(0, dash);
    if (head.find(' ') == std::string_view::npos && head.find(':') != std::string_view::npos) {
      label = text.substr(0, dash + 3);
      body = text.substr(dash + 3);
    }
  }

  std::size_t ends = 0;
  // A period inside "1.2" ends no sentence. One on the last byte is not counted either, but the
  // body is then kept whole anyway.
  for (std::size_t i = 0; i + 1 < body.size(); ++i) {
    if (body[i] == '.' && (body[i + 1] == ' ' || body[i + 1] == '\n')) {
      if (++ends == sentences) {
        body = body.substr(0, i + 1);
        break;
      }
    }
  }
  body = util::trim_end(body);

  std::string result;
  result.reserve(label.size() + body.size());
  result += label;
  result += body;
  // A summary that is nothing but "(source: a)" would be cut to nothing, so it is shown as it
  // stands.
  if (util::is_blank(result)) return std::string(summary);
  return result;
}

}  // namespace morvane::retrieval
