// The model cache's files that other programs write: refs/main and the
// token file. A refs/main names a commit exactly when it holds 40 hex
// digits (white space around them allowed), a commit written and read back is
// the same, and a lookup through any refs/main stays inside the repository's
// snapshots. The token is the token file's text without the blanks around
// it, none when that is empty.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/util/error.h"
#include "core/util/text.h"
#include "embed/hub/hub_cache.h"
#include "embed/hub/hub_client.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
namespace hub = morvane::embed::hub;
using morvane::fuzz::check;

constexpr std::string_view REPO = "owner/model";
constexpr std::string_view COMMIT = "0123456789abcdef0123456789abcdef01234567";

std::optional<std::string> reference_commit(std::string_view text) {
  text = morvane::util::trim(text);
  if (text.size() != 40) return std::nullopt;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return std::nullopt;
  }
  return std::string(text);
}

bool inside(const fs::path& path, const fs::path& dir) {
  auto rel = path.lexically_normal().lexically_relative(dir.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Fields: refs/main, the token file, a file name looked up.
  auto fields = morvane::fuzz::split_fields(data, size, 3);
  const fs::path home = morvane::fuzz::scratch_dir() / "hf";
  std::error_code ec;
  fs::remove_all(home, ec);
  const hub::HubCache cache(home / "hub");
  const fs::path repo_dir = cache.repo_dir(REPO);
  fs::create_directories(repo_dir / "refs");
  morvane::fuzz::write_file(repo_dir / "refs" / "main", fields[0]);

  // A snapshot of the well-formed commit, so lookups through it find files.
  fs::create_directories(repo_dir / "snapshots" / std::string(COMMIT));
  morvane::fuzz::write_file(repo_dir / "snapshots" / std::string(COMMIT) / "config.json", "{}");

  const std::optional<std::string> commit = cache.main_commit(REPO);
  const std::optional<std::string> expected = reference_commit(fields[0]);
  // Whether upper-case digits name a commit is the cache's choice; a value
  // given must be one of the reference's.
  check(!commit || (expected && *commit == *expected), "refs/main names a commit only when it holds one",
        std::string(fields[0]));
  if (expected) {
    bool lower = expected->find_first_of("ABCDEF") == std::string::npos;
    check(!lower || commit.has_value(), "a refs/main of 40 lower-case hex digits names its commit", *expected);
  }

  const std::string file(fields[2].empty() ? std::string_view("config.json") : fields[2]);
  if (auto found = cache.lookup(REPO, file)) {
    check(inside(*found, repo_dir / "snapshots"), "a lookup stays inside the snapshots", found->string());
    check(commit.has_value(), "a lookup needs a commit");
  }

  if (commit) {
    cache.write_main_ref(REPO, *commit);
    check(cache.main_commit(REPO) == commit, "a commit written to refs/main reads back the same");
  }

  morvane::fuzz::write_file(home / "token", fields[1]);
  setenv("HF_HOME", home.c_str(), 1);
  std::optional<std::string> token;
  try {
    token = hub::hub_settings_from_env().token;
  } catch (const morvane::Error& e) {
    morvane::fuzz::fail("the hub settings load with any token file", e.what());
  }
  if (token) {
    check(!token->empty(), "an empty token counts as none");
    check(*token == morvane::util::trim(fields[1]), "the token is the file's text without the blanks around it",
          *token);
  }
  return 0;
}
