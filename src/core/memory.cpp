/*
 * Converts memory kinds and scopes to and from their stored text and builds the key by which
 * memory texts are compared. The to_string switches are the one source of the spellings: the
 * try_parse functions search the ALL_ arrays through them, and the throwing parsers wrap the
 * try_parse ones. A new enumerator therefore needs both a switch case and an array entry, or it
 * will print wrongly or fail to parse.
 */
#include "core/memory.h"

#include <ostream>

#include "core/util/error.h"
#include "core/util/text.h"
#include "core/util/utf8.h"

namespace morvane::core {

std::string_view to_string(MemoryKind kind) {
  switch (kind) {
    case MemoryKind::Preference: return "preference";
    case MemoryKind::Convention: return "convention";
    case MemoryKind::Command: return "command";
    case MemoryKind::FailurePattern: return "failure_pattern";
    case MemoryKind::Fact: return "fact";
  }
  return "fact";  // unreachable for valid enumerators
}

std::string_view to_string(MemoryScope scope) {
  switch (scope) {
    case MemoryScope::GlobalUser: return "global_user";
    case MemoryScope::Project: return "project";
    case MemoryScope::Repo: return "repo";
    case MemoryScope::Run: return "run";
  }
  return "project";  // unreachable for valid enumerators
}

std::ostream& operator<<(std::ostream& os, MemoryKind kind) { return os << to_string(kind); }
std::ostream& operator<<(std::ostream& os, MemoryScope scope) { return os << to_string(scope); }

std::optional<MemoryKind> try_parse_memory_kind(std::string_view text) {
  for (MemoryKind k : ALL_MEMORY_KINDS) {
    if (text == to_string(k)) return k;
  }
  // Aliases are accepted on input only; to_string gives the underscore form back.
  if (text == "failure-pattern") return MemoryKind::FailurePattern;
  return std::nullopt;
}

std::optional<MemoryScope> try_parse_memory_scope(std::string_view text) {
  for (MemoryScope s : ALL_MEMORY_SCOPES) {
    if (text == to_string(s)) return s;
  }
  if (text == "global-user" || text == "user") return MemoryScope::GlobalUser;
  if (text == "repository") return MemoryScope::Repo;
  return std::nullopt;
}

MemoryKind parse_memory_kind(std::string_view text) {
  if (auto k = try_parse_memory_kind(text)) return *k;
  throw Error("unknown memory kind: " + std::string(text));
}

MemoryScope parse_memory_scope(std::string_view text) {
  if (auto s = try_parse_memory_scope(text)) return *s;
  throw Error("unknown memory scope: " + std::string(text));
}

namespace {

bool is_sentence_punct(char c) {
  return c == '.' || c == '!' || c == '?' || c == ':' || c == ';';
}

}  // namespace

// For example, "  Use   Tabs.! " is trimmed, loses ".!" and becomes "use tabs", while "Done ! ."
// loses only the last dot and becomes "done !". A text of punctuation alone gives an empty key.
std::string normalize_memory_text(std::string_view text) {
  // Declared outside the branch because `text`, and the views cut from it below, may point into
  // this string until the end.
  std::string valid;
  if (!util::is_valid_utf8(text)) {
    valid = util::to_utf8_lossy(text);
    text = valid;
  }
  std::string_view t = util::trim(text);
  // The punctuation set is ASCII, so stripping bytes keeps UTF-8 intact.
  while (!t.empty() && is_sentence_punct(t.back())) t.remove_suffix(1);

  std::string joined;
  joined.reserve(t.size());
  // Splitting after the punctuation is stripped also drops a blank left at the end, so "Done !"
  // gives "done".
  for (std::string_view word : util::split_whitespace(t)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(word);
  }
  return util::full_lower(joined);
}

}  // namespace morvane::core
