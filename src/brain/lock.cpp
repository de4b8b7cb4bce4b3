#include "brain/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/util/error.h"
#include "core/util/fd.h"
#include "core/util/fs.h"
#include "core/util/json.h"
#include "core/util/random_hex.h"
#include "core/util/time_text.h"
#include "core/util/utf8.h"

namespace morvane::brain {
namespace {

using Clock = std::chrono::steady_clock;

constexpr mode_t LOCK_FILE_MODE = 0600;
constexpr mode_t STATE_DIR_MODE = 0700;
// A lock payload is a few hundred bytes; anything far larger is not one.
constexpr std::size_t MAX_LOCK_FILE_BYTES = 1 << 20;

Error io_error(const std::string& what, const std::filesystem::path& path, int err) {
  return os_error(what + " " + util::path_text(path), err);
}

// The start time (clock ticks after boot) of process `pid`, field 22 of
// /proc/<pid>/stat; "" when it cannot be read.
std::string process_start_ticks(pid_t pid) {
  auto text = util::read_file_nofollow("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!text) return "";
  // The command name (field 2) may hold spaces and parentheses: count the
  // fields after its closing parenthesis.
  std::size_t close = text->rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream rest(text->substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return "";
  }
  return field;
}

struct Payload {
  std::uint64_t pid = 0;
  std::string instance;  // "" when the file does not record one
};

std::optional<std::string> json_string(const util::Json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

bool valid_pid(const util::Json& v, std::uint64_t& out) {
  if (!v.is_number_unsigned()) {
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
      out = static_cast<std::uint64_t>(v.get<std::int64_t>());
      return out <= 4294967295ULL;
    }
    return false;
  }
  out = v.get<std::uint64_t>();
  return out <= 4294967295ULL;
}

bool valid_run_id(const util::Json& v) { return v.is_null() || v.is_string(); }

bool valid_started_at(const util::Json& v) {
  auto s = json_string(v);
  return s && util::parse_rfc3339(*s).has_value();
}

// The read form: an object with "pid", "command", "started_at" (and an
// optional "run_id"; other keys ignored, duplicates refused), or the four
// values as an array in key order.
std::optional<Payload> parse_payload(std::string_view text) {
  auto doc = util::parse_json(text, /*reject_duplicate_keys=*/true);
  if (!doc) return std::nullopt;
  Payload p;
  if (doc->is_object()) {
    auto pid = doc->find("pid");
    auto command = doc->find("command");
    auto started = doc->find("started_at");
    if (pid == doc->end() || command == doc->end() || started == doc->end()) return std::nullopt;
    if (!valid_pid(*pid, p.pid) || !command->is_string() || !valid_started_at(*started)) return std::nullopt;
    auto run_id = doc->find("run_id");
    if (run_id != doc->end() && !valid_run_id(*run_id)) return std::nullopt;
    auto instance = doc->find("instance");
    if (instance != doc->end() && instance->is_string()) p.instance = instance->get<std::string>();
    return p;
  }
  if (doc->is_array()) {
    if (doc->size() != 4) return std::nullopt;
    const auto& a = *doc;
    if (!valid_pid(a[0], p.pid) || !a[1].is_string() || !valid_run_id(a[2]) || !valid_started_at(a[3])) {
      return std::nullopt;
    }
    return p;
  }
  return std::nullopt;
}

constexpr std::string_view TEMP_PREFIX = ".project.lock.";
constexpr std::string_view TEMP_SUFFIX = ".tmp";
constexpr std::size_t TEMP_RANDOM_DIGITS = 16;

// The file that becomes the lock: written whole before it is linked into
// place, and kept open by its holder for as long as the lock is held.
struct LockFile {
  int fd = -1;                 // closed on destruction unless given to the lock
  std::filesystem::path temp;  // its name while waiting; empty when it has none
  struct stat id {};

  LockFile() = default;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Whether unnamed files can be given a name through /proc/self/fd.
bool proc_fd_links() {
  static const bool available = ::access("/proc/self/fd", X_OK) == 0;
  return available;
}

// The name of a descriptor under /proc, for linkat() of an unnamed file.
std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Writes the payload to a private file beside the lock. Preferably the
// file has no name at all until it becomes the lock (O_TMPFILE), so a
// writer killed while waiting leaves nothing behind. Where the file system
// cannot do that, it gets a temporary name that records its writer
// (".project.lock.<pid>.<start ticks>.<random>.tmp"), which later
// acquirers remove once that writer is gone. Throws the I/O error, having
// removed what it made.
//
// No fsync: the file only means something while its holder process lives,
// and after a crash or power loss every holder is gone, so an empty or torn
// file left behind simply reads as stale. Flushing it would cost a disk
// round trip (milliseconds) on every write operation.
void write_lock_file(const std::filesystem::path& dir, const std::string& payload, LockFile& file) {
  if (proc_fd_links()) file.fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, LOCK_FILE_MODE);
  if (file.fd < 0) {
    const std::string instance = current_lock_instance();
    file.temp = dir / (std::string(TEMP_PREFIX) + std::to_string(::getpid()) + "." +
                       (instance.empty() ? "0" : instance) + "." + util::random_hex(TEMP_RANDOM_DIGITS) +
                       std::string(TEMP_SUFFIX));
    file.fd = ::open(file.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, LOCK_FILE_MODE);
    if (file.fd < 0) throw io_error("create lock file", file.temp, errno);
  }
  const std::filesystem::path shown = file.temp.empty() ? dir / ".project.lock" : file.temp;
  try {
    if (const int err = util::write_all(file.fd, payload); err != 0) throw io_error("write lock file", shown, err);
    if (::fstat(file.fd, &file.id) != 0) throw io_error("stat lock file", shown, errno);
  } catch (...) {
    if (!file.temp.empty()) ::unlink(file.temp.c_str());
    throw;
  }
}

// Gives the complete file the lock's name; false when the lock exists.
// link() fails when the name is taken: an exclusive create that nobody can
// observe half-written.
bool publish(const LockFile& file, const std::filesystem::path& lock_path) {
  const int rc = file.temp.empty()
                     ? ::linkat(AT_FDCWD, proc_fd_path(file.fd).c_str(), AT_FDCWD, lock_path.c_str(),
                                AT_SYMLINK_FOLLOW)
                     : ::link(file.temp.c_str(), lock_path.c_str());
  if (rc == 0) return true;
  const int err = errno;
  if (err != EEXIST) throw io_error("create lock file", lock_path, err);
  return false;
}

struct TempFileGuard {
  std::filesystem::path path;
  ~TempFileGuard() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

std::string timeout_message(const std::filesystem::path& lock_path, std::chrono::milliseconds timeout) {
  auto secs = (timeout.count() + 999) / 1000;
  std::string msg = std::string(LOCK_TIMEOUT_PREFIX) + std::to_string(secs) +
                    "s); if the holder crashed, run `morvane lock clear`.\n";
  if (auto content = util::read_file_nofollow(lock_path, LOCK_MESSAGE_MAX_QUOTE)) {
    msg += util::to_utf8_lossy(util::truncate_at_char_boundary(*content, LOCK_MESSAGE_MAX_QUOTE));
  }
  return msg;
}

// Whether the file at `path` is still the one identified by `id` and
// holding `content`. Inode numbers are reused as soon as a file is deleted,
// so the content (which names the holder and its start time to the
// nanosecond) is compared too.
bool still_same(const std::filesystem::path& path, const struct stat& id, const std::string& content) {
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0) return false;
  if (now.st_dev != id.st_dev || now.st_ino != id.st_ino) return false;
  auto text = util::read_file_nofollow(path, content.size() + 1);
  return text && *text == content;
}


}  // namespace

std::string current_lock_instance() {
  // Cached per pid: a forked child inherits the cache but is another
  // process with its own start time.
  static std::mutex mutex;
  static pid_t cached_pid = 0;
  static std::string cached;
  std::lock_guard<std::mutex> guard(mutex);
  pid_t pid = ::getpid();
  if (pid != cached_pid) {
    cached = process_start_ticks(pid);
    cached_pid = pid;
  }
  return cached;
}

bool recorded_process_gone(std::uint64_t pid_value, const std::string& instance) {
  // Pid 0 would probe our own process group, and kill() takes a signed
  // pid: neither can name a holder.
  if (pid_value == 0 || pid_value > static_cast<std::uint64_t>(INT_MAX)) return true;
  auto pid = static_cast<pid_t>(pid_value);
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  // The pid is taken. When the file names the holder's instance and the
  // process now running under that pid is another one (a restarted server
  // in a container is often pid 1 again), the holder is gone.
  if (!instance.empty()) {
    std::string running = process_start_ticks(pid);
    if (!running.empty() && running != instance) return true;
  }
  return false;
}

namespace {

bool stale_content(const std::string* text) {
  if (!text || text->size() > MAX_LOCK_FILE_BYTES || !util::is_valid_utf8(*text)) return true;
  auto payload = parse_payload(*text);
  if (!payload) return true;
  return recorded_process_gone(payload->pid, payload->instance);
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.size() <= 20 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Removes the temporary lock files of `dir` whose writer is gone: a writer
// killed while it waited for the lock leaves its named file behind. Names
// are ".project.lock.<pid>.<random>.tmp" (older releases) or
// ".project.lock.<pid>.<start ticks>.<random>.tmp"; anything else is left
// alone. Best effort: nothing here fails an acquisition.
void reclaim_stale_temporaries(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= TEMP_PREFIX.size() + TEMP_SUFFIX.size() || name.rfind(TEMP_PREFIX, 0) != 0 ||
        name.compare(name.size() - TEMP_SUFFIX.size(), TEMP_SUFFIX.size(), TEMP_SUFFIX) != 0) {
      continue;
    }
    std::vector<std::string_view> fields;
    std::string_view rest(name);
    rest = rest.substr(TEMP_PREFIX.size(), rest.size() - TEMP_PREFIX.size() - TEMP_SUFFIX.size());
    for (std::size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1)) {
      fields.push_back(rest.substr(0, dot));
    }
    fields.push_back(rest);
    if (fields.size() < 2 || fields.size() > 3 || !all_digits(fields[0])) continue;
    std::string instance;
    if (fields.size() == 3) {
      if (!all_digits(fields[1])) continue;
      if (fields[1] != "0") instance = std::string(fields[1]);  // "0": its writer's start was unknown
    }
    if (recorded_process_gone(std::stoull(std::string(fields[0])), instance)) ::unlink(it->path().c_str());
  }
}

}  // namespace

bool lock_is_stale(const std::filesystem::path& lock_path) {
  auto text = util::read_file_nofollow(lock_path, MAX_LOCK_FILE_BYTES + 1);
  return stale_content(text ? &*text : nullptr);
}

ProjectLock ProjectLock::acquire(const core::ProjectPaths& paths, std::string_view command,
                                 const std::optional<core::RunId>& run_id) {
  return acquire(paths, command, run_id, std::chrono::duration_cast<std::chrono::milliseconds>(LOCK_TIMEOUT));
}

ProjectLock ProjectLock::acquire(const core::ProjectPaths& paths, std::string_view command,
                                 const std::optional<core::RunId>& run_id, std::chrono::milliseconds timeout) {
  util::create_dirs(paths.state_dir, STATE_DIR_MODE);

  util::OrderedJson payload = util::OrderedJson::object();
  payload["pid"] = static_cast<std::uint32_t>(::getpid());
  payload["command"] = util::to_utf8_lossy(command);
  payload["run_id"] = run_id ? util::OrderedJson(run_id->to_string()) : util::OrderedJson(nullptr);
  payload["started_at"] = util::now_rfc3339();
  payload["instance"] = current_lock_instance();
  const std::string text = util::json_pretty(payload);

  const auto deadline = Clock::now() + timeout;
  reclaim_stale_temporaries(paths.state_dir);
  LockFile file;
  write_lock_file(paths.state_dir, text, file);
  TempFileGuard temp{file.temp};  // the name goes on every way out; the lock keeps the file
  auto held_lock = [&] { return ProjectLock(paths.lock_path, file.release(), file.id.st_dev, file.id.st_ino); };

  const std::filesystem::path& lock_path = paths.lock_path;
  while (true) {
    if (publish(file, lock_path)) return held_lock();

    // Every path through here is bounded by the deadline, including a stale
    // file that cannot be removed or a lock that keeps vanishing.
    const bool late = Clock::now() >= deadline;
    struct stat held {};
    if (::lstat(lock_path.c_str(), &held) != 0) {
      if (late) throw Error(timeout_message(lock_path, timeout));
      continue;  // released between link() and lstat(): try again now
    }
    auto seen = util::read_file_nofollow(lock_path, MAX_LOCK_FILE_BYTES + 1);
    if (stale_content(seen ? &*seen : nullptr)) {
      // Remove only the file that was judged: another acquirer may have
      // replaced it with a live one meanwhile.
      bool removed = false;
      if (seen && still_same(lock_path, held, *seen)) removed = ::unlink(lock_path.c_str()) == 0;
      struct stat now {};
      if (!seen && ::lstat(lock_path.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino) {
        removed = ::unlink(lock_path.c_str()) == 0;  // unreadable: nothing but its identity to go by
      }
      if (late) {
        if (publish(file, lock_path)) return held_lock();
        throw Error(timeout_message(lock_path, timeout));
      }
      // A stale file that cannot be removed is retried at the polling pace
      // rather than in a tight loop.
      if (!removed) std::this_thread::sleep_for(LOCK_POLL_INTERVAL);
      continue;
    }
    if (late) throw Error(timeout_message(lock_path, timeout));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    std::this_thread::sleep_for(std::clamp<std::chrono::milliseconds>(left, std::chrono::milliseconds(1),
                                                                      LOCK_POLL_INTERVAL));
  }
}

ProjectLock::ProjectLock(ProjectLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), dev_(other.dev_), ino_(other.ino_) {
  other.fd_ = -1;
}

ProjectLock& ProjectLock::operator=(ProjectLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    dev_ = other.dev_;
    ino_ = other.ino_;
    other.fd_ = -1;
  }
  return *this;
}

ProjectLock::~ProjectLock() { release(); }

void ProjectLock::release() noexcept {
  if (fd_ < 0) return;
  // Only our own file: if it was removed by hand and another writer holds
  // the lock now, its file stays. Holding our file open keeps its inode
  // allocated, so no other file can carry the same device and inode
  // meanwhile: the identity alone decides, and deciding needs no new
  // descriptor (which may be exactly what has run out).
  struct stat now {};
  if (::lstat(path_.c_str(), &now) == 0 && now.st_dev == dev_ && now.st_ino == ino_) ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

}  // namespace morvane::brain
