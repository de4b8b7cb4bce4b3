#include "embed/tokenizer/added_vocabulary.h"

#include <algorithm>
#include <functional>

#include "embed/tokenizer/json_read.h"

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

std::size_t hash_text(std::string_view s) { return std::hash<std::string_view>{}(s); }
std::size_t hash_id(int64_t id) { return std::hash<int64_t>{}(id) * 0x9E3779B97F4A7C15ull; }

int64_t AddedVocabulary::stored_with_content(std::string_view text) const {
  return by_content_.find(hash_text(text), [&](uint32_t i) { return content(i) == text; });
}

int64_t AddedVocabulary::stored_with_id(int64_t id) const {
  return by_id_.find(hash_id(id), [&](uint32_t i) { return stored_[i].id == id; });
}

bool AddedVocabulary::is_special_content(std::string_view text) const {
  return specials_.find(hash_text(text), [&](uint32_t i) { return content(i) == text; }) >= 0;
}

std::optional<int64_t> AddedVocabulary::token_to_id(std::string_view text, const Model& model) const {
  const int64_t i = stored_with_content(text);
  if (i >= 0) return stored_[static_cast<std::size_t>(i)].id;
  return model.token_to_id(text);
}

void AddedVocabulary::store(const AddedToken& token, const Model& model, Batch& batch) {
  if (token.content.empty()) {
    batch.stored_as.push_back(Batch::NONE);
    return;
  }
  const auto flags = static_cast<uint8_t>((token.single_word ? SINGLE_WORD : 0) | (token.lstrip ? LSTRIP : 0) |
                                          (token.rstrip ? RSTRIP : 0) | (token.normalized ? NORMALIZED : 0) |
                                          (token.special ? SPECIAL : 0));
  int64_t id;
  // A content keeps the id it was first given, so an equal token, if any,
  // is the one stored last under that id.
  if (const int64_t same = stored_with_content(token.content); same >= 0) {
    id = stored_[static_cast<std::size_t>(same)].id;
    const int64_t last = stored_with_id(id);
    if (last >= 0 && content(static_cast<uint32_t>(last)) == token.content &&
        stored_[static_cast<std::size_t>(last)].flags == flags) {
      batch.stored_as.push_back(static_cast<uint32_t>(last));
      return;
    }
  } else if (auto existing = model.token_to_id(token.content)) {
    id = *existing;
  } else {
    const auto vocab = static_cast<int64_t>(model.vocab_size());
    if (!have_ids_) {
      id = vocab;
    } else {
      id = (max_id_ >= vocab || vocab == 0) ? static_cast<int64_t>(static_cast<uint64_t>(max_id_) + 1) : vocab;
    }
  }
  if (contents_.size() + token.content.size() > UINT32_MAX || stored_.size() >= Batch::NONE - 1) {
    load_error("too many added tokens");
  }
  const auto index = static_cast<uint32_t>(stored_.size());
  stored_.push_back(
      Stored{static_cast<uint32_t>(contents_.size()), static_cast<uint32_t>(token.content.size()), id, flags});
  contents_ += token.content;
  by_content_.put(
      index, [&](uint32_t i) { return hash_text(content(i)); },
      [&](uint32_t i) { return content(i) == token.content; });
  by_id_.put(
      index, [&](uint32_t i) { return hash_id(stored_[i].id); }, [&](uint32_t i) { return stored_[i].id == id; });
  max_id_ = have_ids_ ? std::max(max_id_, id) : id;
  have_ids_ = true;
  batch.stored_as.push_back(index);
  batch.fresh.push_back(index);
}

void AddedVocabulary::close(const Batch& batch) {
  // Special tokens first, in order, each content once (an input and the
  // token stored for it share content and flags); then the tokens stored
  // anew, unless they name a special token.
  for (uint32_t s : batch.stored_as) {
    if (s == Batch::NONE || (stored_[s].flags & SPECIAL) == 0) continue;
    const std::string_view text = content(s);
    if (is_special_content(text)) continue;
    special_.push_back(s);
    specials_.put(
        s, [&](uint32_t i) { return hash_text(content(i)); }, [&](uint32_t i) { return content(i) == text; });
  }
  for (uint32_t s : batch.fresh) {
    if (!is_special_content(content(s))) added_.push_back(s);
  }
}

namespace {

[[noreturn]] void patterns_past_budget(std::size_t budget) {
  load_error("the added tokens take more than " + std::to_string(budget) +
             " bytes together once normalized (at most a quarter of the size of the tokenizer files, plus " +
             std::to_string(ADDED_PATTERNS_ALLOWANCE / 1024) + " KiB)");
}

}  // namespace

void AddedVocabulary::finish(const Model& model, const Normalizer* normalizer, std::size_t budget) {
  std::vector<uint32_t> all(special_);
  all.insert(all.end(), added_.begin(), added_.end());
  // Among equal patterns the first added is matched.
  PatternMatcher::Builder raw;
  PatternMatcher::Builder normalized;
  std::string pattern;
  for (uint32_t s : all) {
    const std::string_view text = content(s);
    auto id = token_to_id(text, model);
    if (!id) continue;
    const std::size_t room = budget - std::min(budget, raw.bytes() + normalized.bytes());
    PatternMatcher::Builder& b = (stored_[s].flags & NORMALIZED) != 0 ? normalized : raw;
    // A normalizer may shrink a text, but not a token of a real file by
    // much: one past the room is refused before its normalization, which
    // may take many times its size on the way.
    if (text.size() > room) patterns_past_budget(budget);
    pattern.assign(text);
    if (&b == &normalized && normalizer != nullptr) {
      const std::size_t limit = growth_limit(pattern.size());
      if (room >= limit) {
        normalizer->normalize(pattern, limit);
      } else {
        // Refused as soon as it grows past the budget, not once grown.
        try {
          normalizer->normalize(pattern, room);
        } catch (const TextTooLong&) {
          patterns_past_budget(budget);
        }
      }
    }
    // An empty pattern would match everywhere; it can never be meant.
    if (pattern.empty()) continue;
    if (pattern.size() > room) patterns_past_budget(budget);
    b.add(pattern, *id);
  }
  raw_ = raw.build();
  normalized_ = normalized.build();
}

std::vector<AddedVocabulary::Match> AddedVocabulary::find_matches(std::string_view text,
                                                                  const PatternMatcher& matcher) const {
  std::vector<Match> splits;
  if (text.empty()) return splits;
  std::vector<uint32_t> longest;
  matcher.longest_at(text, longest);
  std::size_t start_offset = 0;
  // Leftmost-longest: the first position where a pattern starts, and there
  // the longest pattern; the search goes on after it, whether it is taken
  // or not.
  for (std::size_t i = 0; i < text.size();) {
    const uint32_t found = longest[i];
    if (found == PatternMatcher::NONE) {
      ++i;
      continue;
    }
    const int64_t id = matcher.value(found);
    std::size_t start = i;
    std::size_t stop = i + matcher.length(found);
    i = stop;
    const int64_t holder = stored_with_id(id);
    const uint8_t flags = holder >= 0 ? stored_[static_cast<std::size_t>(holder)].flags : 0;
    if ((flags & SINGLE_WORD) != 0) {
      const bool start_space = start == 0 || !ends_with_word(text.substr(0, start));
      const bool stop_space = stop == text.size() || !starts_with_word(text.substr(stop));
      if (!start_space || !stop_space) continue;
    }
    if ((flags & LSTRIP) != 0) start = std::max(space_leftmost_at_end(text.substr(0, start)), start_offset);
    if ((flags & RSTRIP) != 0) stop += space_rightmost_at_start(text.substr(stop));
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
  // What normalizing the stretches may produce together.
  std::size_t room = growth_limit(text.size());
  for (const Match& raw : find_matches(text, raw_)) {
    if (raw.end <= raw.start) continue;
    if (raw.id >= 0) {
      out.push_back(Piece{std::string(text.substr(raw.start, raw.end - raw.start)), raw.start == 0, raw.id});
      continue;
    }
    std::string normalized(text.substr(raw.start, raw.end - raw.start));
    if (normalizer != nullptr) normalizer->normalize(normalized, room);
    room -= std::min(room, normalized.size());
    for (const Match& m : find_matches(normalized, normalized_)) {
      if (m.end <= m.start) continue;
      out.push_back(Piece{normalized.substr(m.start, m.end - m.start), raw.start == 0 && m.start == 0, m.id});
    }
  }
  return out;
}

}  // namespace morvane::embed::tokenizer
