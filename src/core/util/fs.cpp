/*
 * Writes files durably, reads whole files and creates directory trees with an exact mode. Both
 * writers create a new file with O_EXCL, pass it to fill, then sync the directory that holds it.
 * The atomic writer fills a temporary name and renames it into place, while the exclusive one
 * creates the target itself. fill and sync_dir report errno values, which the writers turn into
 * exceptions with context.
 */
#include "core/util/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "core/util/error.h"
#include "core/util/fd.h"
#include "core/util/utf8.h"

namespace morvane::util {
namespace {

namespace fs = std::filesystem;

// A bare name such as "notes.txt" has an empty parent path, which cannot be opened as a directory,
// so "." stands in for it.
fs::path dir_of(const fs::path& path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// fsync of a directory, so a rename or a new entry in it is durable.
int sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int rc = ::fsync(fd);
  // Saved before close can overwrite it; the value counts only when rc is not 0.
  const int err = errno;
  ::close(fd);
  // Some file systems cannot fsync a directory; that is no failure of ours.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return err;
  return 0;
}

// Writes, fchmods and fsyncs an open file, returning 0 or an errno value.
int fill(Fd& fd, std::string_view data, mode_t mode) {
  if (const int err = write_all(fd.get(), data); err != 0) return err;
  // open() applied the umask; the caller's mode is what the file must have.
  if (::fchmod(fd.get(), mode) != 0) return errno;
  // The data must reach the disk before the caller renames the file, or a crash could leave the
  // new name with incomplete content.
  if (::fsync(fd.get()) != 0) return errno;
  // An explicit close lets a late write error reach the caller. It also releases the descriptor
  // from fd, so the destructor does not close it again.
  if (fd.close() != 0) return errno;
  return 0;
}

// The process id separates running processes, the counter separates calls within one, and the
// clock makes a clash with a leftover file unlikely. In process 4711, a first call for "a.toml" at
// clock value 0x1f gives ".a.toml.tmp.4711.0.1f".
std::string temp_name(const fs::path& path) {
  static std::atomic<unsigned long> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  char suffix[96];
  std::snprintf(suffix, sizeof suffix, ".tmp.%ld.%lu.%llx", static_cast<long>(::getpid()),
                counter.fetch_add(1, std::memory_order_relaxed), static_cast<unsigned long long>(now));
  return "." + path.filename().string() + suffix;
}

}  // namespace

void write_file_atomic(const fs::path& path, std::string_view data, mode_t mode) {
  const std::string context = "write " + path_text(path);
  if (path.filename().empty()) throw Error(context + ": not a file path");
  const fs::path dir = dir_of(path);

  fs::path tmp;
  int raw = -1;
  // Only a name that is already taken is tried again, each time with a fresh one; other errors end
  // the loop at once.
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    // The temporary file shares the target's directory because rename cannot move a file between
    // file systems.
    tmp = dir / temp_name(path);
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (raw < 0 && errno != EEXIST) throw os_error(context, errno);
  }
  if (raw < 0) throw os_error(context, EEXIST);

  Fd fd(raw);
  int err = fill(fd, data, mode);
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    throw os_error(context, err);
  }
  // The new content is already in place here, so a failed sync is reported without undoing the
  // rename.
  err = sync_dir(dir);
  if (err != 0) throw os_error(context, err);
}

bool write_file_exclusive(const fs::path& path, std::string_view data, mode_t mode) {
  const std::string context = "write " + path_text(path);
  const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (raw < 0) {
    if (errno == EEXIST) return false;
    throw os_error(context, errno);
  }
  Fd fd(raw);
  int err = fill(fd, data, mode);
  if (err != 0) {
    // The file is ours (just created): leave no half-written one behind.
    ::unlink(path.c_str());
    throw os_error(context, err);
  }
  err = sync_dir(dir_of(path));
  if (err != 0) throw os_error(context, err);
  return true;
}

std::string read_file(const fs::path& path) {
  const std::string context = "read " + path_text(path);
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) throw os_error(context, errno);
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw os_error(context, errno);
  // A directory can be opened read-only, so it is refused here before any read.
  if (S_ISDIR(st.st_mode)) throw os_error(context, EISDIR);
  std::string out;
  // The size is only a hint for the allocation: read_all goes on to the end, so a file that
  // reports size 0, as many in /proc do, is still read whole.
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  if (const int err = read_all(fd.get(), out); err != 0) throw os_error(context, err);
  return out;
}

std::string read_utf8_file(const fs::path& path) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) throw Error(os_error_text(errno));
  Fd fd(raw);
  std::string text;
  if (const int err = read_all(fd.get(), text); err != 0) throw Error(os_error_text(err));
  if (!is_valid_utf8(text)) throw Error(NOT_UTF8_TEXT);
  return text;
}

std::optional<std::string> read_file_nofollow(const fs::path& path, std::size_t limit) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (raw < 0) return std::nullopt;
  Fd fd(raw);
  std::string out;
  if (read_all(fd.get(), out, limit) != 0) return std::nullopt;
  return out;
}

void create_dirs(const fs::path& path, mode_t mode) {
  const std::string context = "create directory " + path_text(path);
  if (path.empty()) throw Error(context + ": empty path");
  fs::path prefix;
  // Normalising first turns "a/./b/../c" into "a/c", so no directory is made for b; the loop then
  // creates "a" and "a/c" in turn.
  for (const auto& part : path.lexically_normal()) {
    prefix /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(prefix.c_str(), mode) == 0) {
      // mkdir applied the umask; created directories get exactly `mode`.
      if (::chmod(prefix.c_str(), mode) != 0) throw os_error(context, errno);
      continue;
    }
    // An entry that already exists, perhaps made by another process a moment ago, is accepted if
    // it is a directory. stat follows links, so a link to a directory passes.
    const int err = errno;
    if (err != EEXIST) throw os_error(context, err);
    struct stat st {};
    if (::stat(prefix.c_str(), &st) != 0) throw os_error(context, errno);
    if (!S_ISDIR(st.st_mode)) throw os_error(context, ENOTDIR);
  }
}

std::string path_text(const fs::path& path) { return to_utf8_lossy(path.native()); }

bool is_regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_directory_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace morvane::util
