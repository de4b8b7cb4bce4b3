/*
 * Gathers bearer tokens from the arguments, the environment text and an optional TOML file into
 * one AuthConfig. build_auth appends the sources in that order, and read_tokens_file adds to the
 * same object in place. Trimming and the check for at least one token come last, so they cover
 * every source.
 */
#include "remote/token_config.h"

#include <cstdlib>

#include <toml++/toml.h>

#include "core/util/error.h"
#include "core/util/fs.h"
#include "core/util/text.h"
#include "core/util/utf8.h"
#include "remote/repo.h"
#include "remote/toml_errors.h"

namespace morvane::remote::config {

namespace {

// A TOML array of strings, or a message naming what is wrong with it.
std::vector<std::string> string_array(const toml::node& node, std::string_view key) {
  const toml::array* arr = node.as_array();
  if (!arr) {
    throw Error("parse tokens file: " +
                describe_bad_value("invalid type: " + std::string(toml_type_name(node)) + ", expected an array of strings",
                                   key, node));
  }
  std::vector<std::string> out;
  // The first element that isn't a string aborts the whole list; no partial result is returned.
  for (const toml::node& item : *arr) {
    const auto* s = item.as_string();
    if (!s) {
      throw Error("parse tokens file: " +
                  describe_bad_value("invalid type: " + std::string(toml_type_name(item)) + ", expected a string",
                                     key, item));
    }
    out.push_back(s->get());
  }
  return out;
}

void read_tokens_file(const std::filesystem::path& path, auth::AuthConfig& config) {
  std::string text;
  try {
    text = util::read_utf8_file(path);
  } catch (const Error& e) {
    throw Error("read tokens file " + util::path_text(path) + ": " + e.what());
  }
  const toml::table doc = parse_toml_file(text, "tokens file");

  // Both keys are optional: a missing `global` adds nothing, and a missing `per_repo` ends the
  // read.
  if (const toml::node* g = doc.get("global")) {
    for (std::string& t : string_array(*g, "global")) config.global.push_back(std::move(t));
  }
  const toml::node* pr = doc.get("per_repo");
  if (!pr) return;
  const toml::table* table = pr->as_table();
  if (!table) {
    throw Error("parse tokens file: " +
                describe_bad_value("invalid type: " + std::string(toml_type_name(*pr)) + ", expected a table",
                                   "per_repo", *pr));
  }
  // Check every value's type first, so a type error is reported as a parse
  // error whatever the key order.
  std::vector<std::pair<std::string, std::vector<std::string>>> entries;
  for (const auto& [key, value] : *table) {
    entries.emplace_back(std::string(key.str()), string_array(value, "per_repo." + std::string(key.str())));
  }
  for (auto& [key, tokens] : entries) {
    std::string id;
    try {
      id = repo::sanitize_repo_id(key);
    } catch (const Error& e) {
      throw Error("invalid per_repo token key " + util::debug_quote(key) + ": " + e.what());
    }
    // Two spellings that reduce to one id are refused, not merged, so neither list silently
    // replaces or extends the other.
    if (config.per_repo.count(id)) {
      throw Error("duplicate per_repo token key after canonicalization: " + util::debug_quote(key) + " -> " +
                  util::debug_quote(id));
    }
    config.per_repo.emplace(std::move(id), std::move(tokens));
  }
}

void normalise(std::vector<std::string>& tokens) {
  // The trimmed views point into `tokens`, so the survivors are copied to a new list before the
  // old one is replaced. For example, " a ", "  " and "b" become "a" and "b"; order and duplicates
  // are kept.
  std::vector<std::string> kept;
  kept.reserve(tokens.size());
  for (const std::string& t : tokens) {
    std::string_view trimmed = util::trim(t);
    if (!trimmed.empty()) kept.emplace_back(trimmed);
  }
  tokens = std::move(kept);
}

}  // namespace

auth::AuthConfig build_auth(const ServeArgs& args) {
  // Stays empty when the variable is unset or not UTF-8, and the other overload then skips the
  // splitting.
  std::optional<std::string> env;
  if (const char* v = std::getenv(std::string(TOKEN_ENV_VAR).c_str()); v && util::is_valid_utf8(v)) env = v;
  return build_auth(args, env);
}

auth::AuthConfig build_auth(const ServeArgs& args, const std::optional<std::string>& env_tokens) {
  auth::AuthConfig config;
  config.global = args.tokens;

  if (env_tokens) {
    std::string_view rest = *env_tokens;
    for (;;) {
      const std::size_t comma = rest.find(',');
      // Without a comma, substr runs to the end and takes the last piece. "a, ,b" yields "a" and
      // "b", since the blank middle piece is dropped.
      std::string_view piece = util::trim(rest.substr(0, comma));
      if (!piece.empty()) config.global.emplace_back(piece);
      // The exit must come before the prefix is removed: npos + 1 wraps to 0, so nothing would be
      // removed and the loop would never end.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }

  if (args.tokens_file) read_tokens_file(*args.tokens_file, config);

  normalise(config.global);
  bool any = !config.global.empty();
  // A repository whose tokens were all blank keeps its entry with an empty list, but doesn't count
  // towards `any`.
  for (auto& [id, tokens] : config.per_repo) {
    normalise(tokens);
    any = any || !tokens.empty();
  }
  // One token for a single repository is enough to pass; a global token isn't required.
  if (!any) throw Error(std::string(NO_TOKENS_MESSAGE));
  return config;
}

}  // namespace morvane::remote::config
