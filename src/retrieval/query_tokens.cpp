/*
 * Turns a query into search tokens in two passes. query_tokens first cuts the text with
 * ascii_words, lower-cases each kept word and stems it; it then scans the whole lower-cased query
 * for trigger substrings and appends the words of the groups that fire. The group table is built
 * on first use and read-only afterwards, so calls share no changing state.
 */
#include "retrieval/query_tokens.h"

#include <array>
#include <initializer_list>

#include "core/util/text.h"

namespace morvane::retrieval {
namespace {

// Takes an unsigned char so that bytes of 0x80 and above stay positive and fail every range; a
// multi-byte UTF-8 character therefore splits words.
bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

struct ToolWordGroup {
  std::initializer_list<std::string_view> triggers;
  std::initializer_list<std::string_view> words;
};

// Words that name the agent tools a query of this wording tends to need; the
// triggers are plain substrings of the lower-cased query ("make" also fires
// inside "cmake"; "rm " and "mv " need the blank after them).
const std::array<ToolWordGroup, 9>& tool_word_groups() {
  // Group order is output order, and triggers must be lower case because the query is lowered
  // before the search. "rename" stands in two groups, so it adds both the edit words and
  // "move_file".
  static const std::array<ToolWordGroup, 9> GROUPS = {{
      {{"build", "compile", "make", "cargo", "cmake", "configure", "install", "train", "benchmark", "test suite",
        "ray trace", "render"},
       {"shell_background", "shell_status", "shell_output", "shell_stop", "long_running"}},
      {{"edit", "modify", "change", "fix", "update", "patch", "refactor", "rename"},
       {"edit_file", "apply_patch", "old_string", "new_string"}},
      {{"read", "inspect", "review", "analyze", "examine", "view", "show"},
       {"read_file", "offset", "limit", "multi_read"}},
      {{"find", "locate", "search", "look up", "discover", "list"}, {"glob", "search_files", "list_files"}},
      {{"plan", "step", "checklist", "todo", "task list", "phase"}, {"plan", "todos"}},
      {{"verify", "check", "ensure", "validate", "pass test", "verifier"}, {"finish", "verifier", "verification"}},
      {{"image", "png", "jpeg", "jpg", "pdf", "diagram", "screenshot"}, {"view_image", "base64", "sha256"}},
      {{"delete", "remove", "rm "}, {"delete_file", "recursive"}},
      {{"rename", "move file", "mv "}, {"move_file"}},
  }};
  return GROUPS;
}

}  // namespace

// The views point into `text`, which must outlive them.
std::vector<std::string_view> ascii_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !is_word_byte(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && is_word_byte(static_cast<unsigned char>(text[i]))) ++i;
    // Trailing separators leave an empty run at the end of the text, which is not a word.
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Rule order matters: "caches" (6 bytes) loses "es" and gives "cach", while "files" (5 bytes) is
// too short for that rule and loses only "s".
std::string stem_word(std::string_view w) {
  const std::size_t n = w.size();
  if (n >= 7 && ends_with(w, "ing")) return std::string(w.substr(0, n - 3));
  if (n >= 6 && ends_with(w, "ed")) return std::string(w.substr(0, n - 2));
  if (n >= 6 && ends_with(w, "es")) return std::string(w.substr(0, n - 2));
  if (n >= 5 && ends_with(w, "s")) return std::string(w.substr(0, n - 1));
  return std::string(w);
}

std::vector<std::string> query_tokens(std::string_view query) {
  std::vector<std::string> tokens;
  for (std::string_view word : ascii_words(query)) {
    // Length is tested before stemming; a shortened stem still has at least four bytes, so no
    // token ends up empty.
    if (word.size() < MIN_QUERY_TOKEN_LENGTH) continue;
    tokens.push_back(stem_word(util::ascii_lower(word)));
  }
  // The search runs over the whole query, not its words, so triggers with a blank such as "test
  // suite" can match.
  const std::string lowered = util::ascii_lower(query);
  for (const ToolWordGroup& group : tool_word_groups()) {
    bool fires = false;
    for (std::string_view trigger : group.triggers) {
      if (lowered.find(trigger) != std::string::npos) {
        fires = true;
        break;
      }
    }
    if (!fires) continue;
    for (std::string_view word : group.words) tokens.emplace_back(word);
  }
  return tokens;
}

}  // namespace morvane::retrieval
