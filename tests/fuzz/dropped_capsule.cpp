// The dropped-capsule state file, which other programs of the family write
// too: any bytes load as a state (a malformed file as the empty one) without
// failing, a loaded state survives a save and a load unchanged, and taking
// an entry agrees with a reference of the window, the cap and the first
// match: the entry handed out is the reference's, the file then holds the
// pruned entries less that one, and a miss leaves the file's bytes alone.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/util/fs.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/scratch_dir.h"
#include "retrieval/dropped_capsule.h"

namespace {

namespace fs = std::filesystem;
namespace rt = morvane::retrieval;
using morvane::fuzz::check;

std::uint64_t number_of(std::string_view text) {
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::vector<rt::DroppedEntry> reference_pruned(const rt::DroppedCapsuleState& state, std::uint64_t now) {
  std::vector<rt::DroppedEntry> kept;
  for (const auto& e : state.entries) {
    if (now < rt::DROPPED_WINDOW_SECONDS || e.dropped_at >= now - rt::DROPPED_WINDOW_SECONDS) kept.push_back(e);
  }
  if (kept.size() > rt::DROPPED_MAX_ENTRIES) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(rt::DROPPED_MAX_ENTRIES));
  return kept;
}

std::string read(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) ? morvane::util::read_file(path) : std::string("<absent>");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Fields: the file, the memory id looked for, the time now (decimal).
  auto fields = morvane::fuzz::split_fields(data, size, 3);
  const fs::path dir = morvane::fuzz::scratch_dir() / "cache";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  const fs::path file = dir / rt::DROPPED_CAPSULE_FILE_NAME;
  morvane::fuzz::write_file(file, fields[0]);

  const rt::DroppedCapsuleState loaded = rt::load(file);
  const fs::path copy = dir / "copy.json";
  rt::save(copy, loaded);
  check(rt::load(copy) == loaded, "a saved state loads unchanged");
  const std::string saved = read(copy);
  rt::save(copy, rt::load(copy));
  check(read(copy) == saved, "saving a loaded state again writes the same bytes");

  const std::string memory_id(fields[1]);
  const std::uint64_t now = number_of(fields[2]);
  std::vector<rt::DroppedEntry> expected_rest = reference_pruned(loaded, now);
  std::optional<rt::DroppedEntry> expected;
  for (auto it = expected_rest.begin(); it != expected_rest.end(); ++it) {
    if (it->memory_id == memory_id) {
      expected = *it;
      expected_rest.erase(it);
      break;
    }
  }

  const std::string before = read(file);
  const std::optional<rt::DroppedEntry> taken = rt::take_if_dropped(dir, memory_id, now);
  check(taken == expected, "the entry taken is the first match inside the window and the cap", memory_id);
  if (taken) {
    check(rt::load(file).entries == expected_rest, "the file keeps the pruned entries less the one taken");
  } else {
    check(read(file) == before, "a miss leaves the file as it was");
  }
  return 0;
}
