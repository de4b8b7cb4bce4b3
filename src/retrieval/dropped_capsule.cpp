#include "retrieval/dropped_capsule.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/util/fs.h"
#include "core/util/json.h"
#include "core/util/utf8.h"

namespace morvane::retrieval {
namespace {

// The file lives in a per-user private directory; keep it private as well.
constexpr mode_t DROPPED_FILE_MODE = 0600;
constexpr mode_t DROPPED_DIR_MODE = 0700;

std::optional<DroppedCapsuleState> parse_state(std::string_view text) {
  // Other programs of the family read this file with a strict reader that
  // refuses a byte-order mark; so do we, to agree on what is malformed.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  if (!util::is_valid_utf8(text)) return std::nullopt;
  std::optional<util::Json> doc = util::parse_json(text, /*reject_duplicate_keys=*/true);
  if (!doc || !doc->is_object()) return std::nullopt;
  DroppedCapsuleState state;
  auto entries = doc->find("entries");
  if (entries == doc->end()) return state;
  if (!entries->is_array()) return std::nullopt;
  state.entries.reserve(entries->size());
  for (const util::Json& e : *entries) {
    if (!e.is_object()) return std::nullopt;
    auto id = e.find("memory_id");
    auto at = e.find("dropped_at");
    if (id == e.end() || !id->is_string()) return std::nullopt;
    // Only a non-negative integer that fits 64 bits parses as unsigned; a
    // negative number, a fraction, an exponent or a larger value does not.
    if (at == e.end() || !at->is_number_unsigned()) return std::nullopt;
    state.entries.push_back(DroppedEntry{id->get<std::string>(), at->get<std::uint64_t>()});
  }
  return state;
}

// The pause between attempts while another writer holds the lock.
constexpr std::chrono::milliseconds DROPPED_LOCK_POLL{5};

// The entries of `state` that the window and the cap leave, in file order.
std::vector<DroppedEntry> pruned(DroppedCapsuleState state, std::uint64_t now) {
  const std::uint64_t cutoff = now >= DROPPED_WINDOW_SECONDS ? now - DROPPED_WINDOW_SECONDS : 0;
  std::vector<DroppedEntry> kept;
  kept.reserve(state.entries.size());
  for (DroppedEntry& e : state.entries) {
    if (e.dropped_at >= cutoff) kept.push_back(std::move(e));
  }
  if (kept.size() > DROPPED_MAX_ENTRIES) {
    kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(DROPPED_MAX_ENTRIES));
  }
  return kept;
}

std::vector<DroppedEntry>::iterator find_id(std::vector<DroppedEntry>& entries, const std::string& memory_id) {
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->memory_id == memory_id) return it;
  }
  return entries.end();
}

}  // namespace

std::optional<DroppedStateLock> DroppedStateLock::acquire(const std::filesystem::path& state_path,
                                                          std::chrono::milliseconds timeout) {
  const std::filesystem::path lock_path = state_path.string() + DROPPED_LOCK_SUFFIX;
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, DROPPED_FILE_MODE);
  DroppedStateLock lock(fd);
  if (fd < 0) return lock;
  // flock() locks belong to the open file description, so two threads of
  // one process exclude each other as two processes do.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(DROPPED_LOCK_POLL);
  }
  return lock;
}

DroppedStateLock::~DroppedStateLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the flock
}

DroppedCapsuleState load(const std::filesystem::path& path) {
  // The file is only ever written by rename, never through a link.
  std::optional<std::string> text = util::read_file_nofollow(path);
  if (!text) return {};
  return parse_state(*text).value_or(DroppedCapsuleState{});
}

void save(const std::filesystem::path& path, const DroppedCapsuleState& state) {
  util::OrderedJson entries = util::OrderedJson::array();
  for (const DroppedEntry& e : state.entries) {
    util::OrderedJson entry = util::OrderedJson::object();
    entry["memory_id"] = e.memory_id;
    entry["dropped_at"] = e.dropped_at;
    entries.push_back(std::move(entry));
  }
  util::OrderedJson doc = util::OrderedJson::object();
  doc["entries"] = std::move(entries);
  try {
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) util::create_dirs(parent, DROPPED_DIR_MODE);
  } catch (const std::exception&) {
    // The write below fails on its own when the directory is missing.
  }
  try {
    util::write_file_atomic(path, util::json_compact(doc), DROPPED_FILE_MODE);
  } catch (const std::exception&) {
    // Losing the rewrite only means the entry may be consumed again later.
  }
}

std::optional<DroppedEntry> take_if_dropped(const std::filesystem::path& dir, const std::string& memory_id,
                                            std::uint64_t now) {
  const std::filesystem::path path = dir / DROPPED_CAPSULE_FILE_NAME;
  // A look without the lock first: most citations match nothing, and a miss
  // must create nothing (not even the lock file) and write nothing.
  {
    std::vector<DroppedEntry> kept = pruned(load(path), now);
    if (find_id(kept, memory_id) == kept.end()) return std::nullopt;
  }
  // A match: read again under the lock, so that a concurrent consumer's
  // removal or a writer's append made meanwhile is seen and kept.
  std::optional<DroppedStateLock> lock = DroppedStateLock::acquire(path);
  if (!lock) return std::nullopt;
  std::vector<DroppedEntry> kept = pruned(load(path), now);
  auto it = find_id(kept, memory_id);
  if (it == kept.end()) return std::nullopt;
  DroppedEntry taken = std::move(*it);
  kept.erase(it);
  save(path, DroppedCapsuleState{std::move(kept)});
  return taken;
}

}  // namespace morvane::retrieval
