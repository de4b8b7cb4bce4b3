#include "embed/tokenizer/added_vocabulary.h"

#include <algorithm>

#include "embed/tokenizer/model.h"
#include "embed/tokenizer/normalizer.h"
#include "embed/tokenizer/unicode.h"

namespace morvane::embed::tokenizer {

namespace {

bool is_word_character(char32_t c) { return is_word_char(c); }

bool ends_with_word(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t pos = start;
  return is_word_character(*util::next_scalar(s, pos));
}

bool starts_with_word(std::string_view s) {
  if (s.empty()) return false;
  std::size_t pos = 0;
  return is_word_character(*util::next_scalar(s, pos));
}

// Start of the run of white space that ends `s` (s.size() when none).
std::size_t space_leftmost_at_end(std::string_view s) {
  std::size_t left = s.size();
  while (left > 0) {
    std::size_t start = left - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    if (!is_whitespace(*util::next_scalar(s, pos))) break;
    left = start;
  }
  return left;
}

// Length of the run of white space that starts `s`.
std::size_t space_rightmost_at_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!is_whitespace(*util::next_scalar(s, next))) break;
    pos = next;
  }
  return pos;
}

}  // namespace

std::optional<int64_t> AddedVocabulary::token_to_id(std::string_view content, const Model& model) const {
  auto it = ids_.find(content);
  if (it != ids_.end()) return it->second;
  return model.token_to_id(content);
}

void AddedVocabulary::add_tokens(const std::vector<AddedToken>& tokens, const Model& model,
                                 const Normalizer* normalizer) {
  for (const AddedToken& token : tokens) {
    if (token.special && !token.content.empty() && !special_set_.contains(token.content)) {
      special_.push_back(token);
      special_set_.insert(token.content);
    }
  }
  for (const AddedToken& token : tokens) {
    if (token.content.empty()) continue;
    const bool known = std::any_of(tokens_by_id_.begin(), tokens_by_id_.end(),
                                   [&](const auto& entry) { return entry.second == token; });
    if (known) continue;
    int64_t id;
    if (auto existing = token_to_id(token.content, model)) {
      id = *existing;
    } else {
      const auto vocab = static_cast<int64_t>(model.vocab_size());
      if (ids_.empty()) {
        id = vocab;
      } else {
        int64_t max = ids_.begin()->second;
        for (const auto& [content, i] : ids_) max = std::max(max, i);
        id = (max >= vocab || vocab == 0) ? max + 1 : vocab;
      }
    }
    ids_[token.content] = id;
    tokens_by_id_[id] = token;
    if (!special_set_.contains(token.content)) added_.push_back(token);
  }
  refresh(model, normalizer);
}

void AddedVocabulary::refresh(const Model& model, const Normalizer* normalizer) {
  raw_ = Matcher{};
  normalized_ = Matcher{};
  auto add = [](Matcher& m, const std::string& pattern, int64_t id) {
    // An empty pattern would match everywhere; it can never be meant.
    if (pattern.empty()) return;
    // Leftmost-longest matching picks among equal patterns the first added.
    m.trie.insert(pattern, static_cast<int64_t>(m.ids.size()));
    m.ids.push_back(id);
    m.first_byte[static_cast<unsigned char>(pattern[0])] = true;
    m.empty = false;
  };
  std::vector<const AddedToken*> all;
  for (const AddedToken& t : special_) all.push_back(&t);
  for (const AddedToken& t : added_) all.push_back(&t);
  std::set<std::string, std::less<>> seen_raw, seen_normalized;
  for (const AddedToken* t : all) {
    auto id = token_to_id(t->content, model);
    if (!id) continue;
    if (t->normalized) {
      std::string pattern = t->content;
      if (normalizer != nullptr) normalizer->normalize(pattern);
      if (seen_normalized.insert(pattern).second) add(normalized_, pattern, *id);
    } else if (seen_raw.insert(t->content).second) {
      add(raw_, t->content, *id);
    }
  }
  raw_.trie.finish();
  normalized_.trie.finish();
}

std::vector<AddedVocabulary::Match> AddedVocabulary::find_matches(std::string_view text,
                                                                  const Matcher& matcher) const {
  std::vector<Match> splits;
  if (text.empty()) return splits;
  std::size_t start_offset = 0;
  std::size_t search = 0;
  while (search < text.size() && !matcher.empty) {
    // Leftmost-longest: the first position where a pattern starts, and
    // there the longest pattern.
    std::size_t mstart = 0, mend = 0;
    int64_t pattern = -1;
    for (std::size_t i = search; i < text.size(); ++i) {
      if (!matcher.first_byte[static_cast<unsigned char>(text[i])]) continue;
      matcher.trie.common_prefixes(text.substr(i), [&](std::size_t len, int64_t value) {
        pattern = value;
        mend = i + len;
        return true;
      });
      if (pattern >= 0) {
        mstart = i;
        break;
      }
    }
    if (pattern < 0) break;
    search = mend;
    const int64_t id = matcher.ids[static_cast<std::size_t>(pattern)];
    std::size_t start = mstart;
    std::size_t stop = mend;
    const AddedToken& token = tokens_by_id_.at(id);
    if (token.single_word) {
      const bool start_space = start == 0 || !ends_with_word(text.substr(0, start));
      const bool stop_space = stop == text.size() || !starts_with_word(text.substr(stop));
      if (!start_space || !stop_space) continue;
    }
    if (token.lstrip) start = std::max(space_leftmost_at_end(text.substr(0, start)), start_offset);
    if (token.rstrip) stop += space_rightmost_at_start(text.substr(stop));
    if (start > start_offset) splits.push_back({start_offset, start, -1});
    splits.push_back({start, stop, id});
    start_offset = stop;
  }
  if (start_offset < text.size()) splits.push_back({start_offset, text.size(), -1});
  return splits;
}

std::vector<Piece> AddedVocabulary::extract_and_normalize(std::string_view text,
                                                          const Normalizer* normalizer) const {
  std::vector<Piece> out;
  for (const Match& raw : find_matches(text, raw_)) {
    if (raw.end <= raw.start) continue;
    if (raw.id >= 0) {
      out.push_back(Piece{std::string(text.substr(raw.start, raw.end - raw.start)), raw.start == 0, raw.id});
      continue;
    }
    std::string normalized(text.substr(raw.start, raw.end - raw.start));
    if (normalizer != nullptr) normalizer->normalize(normalized);
    for (const Match& m : find_matches(normalized, normalized_)) {
      if (m.end <= m.start) continue;
      out.push_back(Piece{normalized.substr(m.start, m.end - m.start), raw.start == 0 && m.start == 0, m.id});
    }
  }
  return out;
}

}  // namespace morvane::embed::tokenizer
