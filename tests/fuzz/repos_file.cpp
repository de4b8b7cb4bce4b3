// The repositories file: any text gives a map of canonical ids or a readable
// error.
#include <cstdint>
#include <string>

#include "core/util/error.h"
#include "fuzz/fuzz_input.h"
#include "remote/ingest.h"
#include "remote/repo.h"

namespace remote = morvane::remote;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto repos = remote::ingest::load_repos_file(text);
    for (const auto& [id, spec] : repos) {
      morvane::fuzz::check(remote::repo::sanitize_repo_id(id) == id, "repository ids are canonical", id);
    }
  } catch (const morvane::Error& e) {
    morvane::fuzz::check_error_text(e.what());
  }
  return 0;
}
