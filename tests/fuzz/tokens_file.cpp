// The tokens file: any file gives a token configuration of trimmed, non-blank
// tokens under canonical ids, or a readable error.
#include <cstdint>
#include <string>

#include "core/util/error.h"
#include "core/util/text.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/scratch_dir.h"
#include "remote/repo.h"
#include "remote/token_config.h"

namespace remote = morvane::remote;
using morvane::fuzz::check;

namespace {

// An empty list passes; the harness applies this to the global list and to each per-repository
// list alike.
void check_tokens(const std::vector<std::string>& tokens) {
  for (const auto& token : tokens) {
    check(!morvane::util::is_blank(token), "tokens are not blank", token);
    check(morvane::util::trim(token) == token, "tokens are trimmed", token);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto path = morvane::fuzz::scratch_dir() / "tokens.toml";
  // The same path is rewritten on each run, so nothing from the previous input remains in the
  // file.
  morvane::fuzz::write_file(path, std::string_view(reinterpret_cast<const char*>(data), size));
  remote::config::ServeArgs args;
  args.tokens_file = path;
  try {
    auto config = remote::config::build_auth(args, std::nullopt);
    check_tokens(config.global);
    for (const auto& [id, tokens] : config.per_repo) {
      // Sanitizing must leave an id that is already a map key unchanged.
      check(remote::repo::sanitize_repo_id(id) == id, "per-repository ids are canonical", id);
      check_tokens(tokens);
    }
  } catch (const morvane::Error& e) {
    // A refusal is an accepted outcome as long as its text passes the check; other exception types
    // are not caught here.
    morvane::fuzz::check_error_text(e.what());
  }
  return 0;
}
