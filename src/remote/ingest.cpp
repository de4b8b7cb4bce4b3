#include "remote/ingest.h"

#include <toml++/toml.h>

#include "core/util/error.h"
#include "core/util/text.h"
#include "remote/repo.h"
#include "remote/toml_errors.h"

namespace morvane::remote::ingest {

namespace {

constexpr std::string_view NO_VARIANT = "data did not match any variant of untagged enum RepoSpecRaw";

// An entry is either a URL string or a table with a string `url` and an
// optional string `branch`; anything else fails the whole file.
RepoSpec to_repo(const toml::node& node, const std::string& key) {
  if (const auto* s = node.as_string()) return RepoSpec{s->get(), std::nullopt};
  if (const auto* t = node.as_table()) {
    const toml::node* url = t->get("url");
    const toml::node* branch = t->get("branch");
    if (url && url->is_string() && (!branch || branch->is_string())) {
      RepoSpec repo{url->as_string()->get(), std::nullopt};
      if (branch) repo.branch = branch->as_string()->get();
      return repo;
    }
  }
  throw Error("parse repos file: " + describe_bad_value(NO_VARIANT, "repos." + key, node));
}

}  // namespace

RepoMap load_repos_file(std::string_view text) {
  const toml::table doc = parse_toml_file(text, "repos file");
  RepoMap out;
  const toml::node* repos = doc.get("repos");
  if (!repos) return out;
  const toml::table* table = repos->as_table();
  if (!table) {
    throw Error("parse repos file: " +
                describe_bad_value("invalid type: " + std::string(toml_type_name(*repos)) + ", expected a table",
                                   "repos", *repos));
  }
  // Parse every entry before checking keys: a malformed entry is a parse
  // error of the file whatever the key order.
  std::vector<std::pair<std::string, RepoSpec>> entries;
  for (const auto& [key, value] : *table) {
    std::string k(key.str());
    RepoSpec repo = to_repo(value, k);
    entries.emplace_back(std::move(k), std::move(repo));
  }
  for (auto& [key, repo] : entries) {
    std::string id;
    try {
      id = repo::sanitize_repo_id(key);
    } catch (const Error& e) {
      throw Error("invalid repo key " + util::debug_quote(key) + ": " + e.what());
    }
    if (out.count(id)) {
      throw Error("duplicate repo key after canonicalization: " + util::debug_quote(key) + " -> " +
                  util::debug_quote(id));
    }
    out.emplace(std::move(id), std::move(repo));
  }
  return out;
}

IngestState::IngestState(std::filesystem::path checkout_dir_in, RepoMap repos_in)
    : checkout_dir(std::move(checkout_dir_in)), repos(std::move(repos_in)) {}

}  // namespace morvane::remote::ingest
