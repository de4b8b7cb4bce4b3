#include "bridge/copy_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

#include "bridge/paths.h"
#include "bridge/staging.h"
#include "core/util/error.h"
#include "core/util/fd.h"
#include "core/util/fs.h"
#include "core/util/text.h"
#include "core/util/utf8.h"

namespace morvane::bridge {
namespace {

namespace fs = std::filesystem;
using util::Fd;
using util::path_text;

constexpr std::array<std::string_view, 6> EXCLUDED_NAMES = {".git", ".hg", ".svn", "target", "__pycache__",
                                                             "node_modules"};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

Error os_failure(const std::string& context, int err) { return os_error(context, err); }

std::string ec_text(const std::error_code& ec) { return ec.message(); }

// The path without a trailing separator, so component-wise comparisons see
// "a/b/" as "a/b".
fs::path without_trailing_separator(fs::path p) {
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p;
}

// Refuses a copy whose source and destination are one folder or nest inside
// each other: copying a folder into itself would never end, and replacing a
// folder that holds the source would delete the source.
void refuse_overlap(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  const fs::path src = fs::canonical(source, ec);
  if (ec) return;  // the source cannot be listed either; the copy reports that
  const fs::path dst = without_trailing_separator(fs::weakly_canonical(destination, ec));
  if (ec) return;
  if (path_within(dst, src) || path_within(src, dst)) {
    throw Error("refusing to copy " + path_text(src) + " into " + path_text(dst));
  }
}

struct CopyState {
  const CopyLimits& limits;
  std::size_t entries = 0;
  std::uint64_t bytes = 0;
};

// Copies one regular file. The source is opened without following a link
// and checked on the descriptor, so an entry swapped for a link or a FIFO
// after the listing is not read through; the target is opened the same way,
// so a link planted in the destination is never written through.
void copy_file(int src_dir, int dst_dir, const char* name, const fs::path& src_path, CopyState& state) {
  const std::string context = "copy " + path_text(src_path);
  Fd in(::openat(src_dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) throw os_failure(context, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw os_failure(context, errno);
  if (!S_ISREG(st.st_mode)) return;  // replaced by something else meanwhile: skip it like the listing would
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > state.limits.max_bytes - state.bytes) {
    throw Error(context + ": skill folder larger than " + std::to_string(state.limits.max_bytes) + " bytes");
  }
  // Clear O_NONBLOCK again: it only guarded the open against a FIFO.
  const int flags = ::fcntl(in.get(), F_GETFL);
  if (flags >= 0) ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);

  Fd out(::openat(dst_dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) throw os_failure(context, errno);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_failure(context, errno);
    }
    if (n == 0) break;
    // A file that grows while it is copied still counts against the limit.
    if (static_cast<std::uint64_t>(n) > state.limits.max_bytes - state.bytes) {
      throw Error(context + ": skill folder larger than " + std::to_string(state.limits.max_bytes) + " bytes");
    }
    if (const int err = util::write_all(out.get(), {buf, static_cast<std::size_t>(n)}); err != 0) {
      throw os_failure(context, err);
    }
    state.bytes += static_cast<std::uint64_t>(n);
  }
  // Only the permission bits travel: set-id and sticky bits are dropped.
  if (::fchmod(out.get(), st.st_mode & 0777) != 0) throw os_failure(context, errno);
  if (out.close() != 0) throw os_failure(context, errno);
}

void count_entry(CopyState& state, const fs::path& path) {
  if (++state.entries > state.limits.max_entries) {
    throw Error("copy " + path_text(path) + ": skill folder holds more than " +
                std::to_string(state.limits.max_entries) + " entries");
  }
}

// Copies the listing of `src_fd` (which it takes over) into `dst_fd`.
void copy_tree(int src_fd, const fs::path& src_path, int dst_fd, const fs::path& dst_path, std::size_t depth,
               CopyState& state) {
  DIR* raw = ::fdopendir(src_fd);
  if (raw == nullptr) {
    const int err = errno;
    ::close(src_fd);
    throw os_failure("scan " + path_text(src_path), err);
  }
  DirHandle dir(raw);
  const int src_dir = ::dirfd(raw);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(raw);
    if (entry == nullptr) {
      if (errno != 0) throw os_failure("read dir entry", errno);
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    const fs::path child_src = src_path / entry->d_name;
    if (!util::is_valid_utf8(name)) throw Error("invalid path " + path_text(child_src));
    if (is_excluded_copy_name(name)) continue;
    const fs::path child_dst = dst_path / entry->d_name;

    struct stat st {};
    if (::fstatat(src_dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) throw os_failure("read dir entry", errno);
    if (S_ISDIR(st.st_mode)) {
      count_entry(state, child_src);
      if (depth + 1 > state.limits.max_depth) {
        throw Error("copy " + path_text(child_src) + ": folders nested deeper than " +
                    std::to_string(state.limits.max_depth) + " levels");
      }
      if (::mkdirat(dst_fd, entry->d_name, 0777) != 0 && errno != EEXIST) {
        throw os_failure("create " + path_text(child_dst), errno);
      }
      Fd child_out(::openat(dst_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child_out.get() < 0) throw os_failure("create " + path_text(child_dst), errno);
      const int child_in = ::openat(src_dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child_in < 0) throw os_failure("scan " + path_text(child_src), errno);
      copy_tree(child_in, child_src, child_out.get(), child_dst, depth + 1, state);
    } else if (S_ISREG(st.st_mode)) {
      count_entry(state, child_src);
      copy_file(src_dir, dst_fd, entry->d_name, child_src, state);
    }
    // Symbolic links, sockets, FIFOs and devices are skipped.
  }
}

// The destination's canonical path after the checks that guard its removal.
fs::path checked_removal_target(const fs::path& path, const fs::path& guard) {
  std::error_code ec;
  const fs::file_status own = fs::symlink_status(path, ec);
  if (ec) throw Error("inspect " + path_text(path) + ": " + ec_text(ec));
  if (fs::is_symlink(own)) throw Error("refusing to remove symlink " + path_text(path));
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) throw Error("resolve " + path_text(path) + ": " + ec_text(ec));
  const fs::path guard_canonical = fs::canonical(guard, ec);
  if (ec) throw Error("resolve " + path_text(guard) + ": " + ec_text(ec));
  if (!path_within(canonical, guard_canonical)) throw Error("refusing to remove " + path_text(canonical));
  return canonical;
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);  // removes links themselves, never what they point at
  if (ec) throw Error("remove " + path_text(path) + ": " + ec_text(ec));
}

}  // namespace

bool is_excluded_copy_name(std::string_view name) {
  const std::string lower = util::ascii_lower(name);
  for (std::string_view excluded : EXCLUDED_NAMES) {
    if (lower == excluded) return true;
  }
  return false;
}

void copy_dir(const fs::path& source, const fs::path& destination, const CopyLimits& limits) {
  refuse_overlap(source, destination);
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) throw Error("create " + path_text(destination) + ": " + ec_text(ec));

  const int src_fd = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (src_fd < 0) throw os_failure("scan " + path_text(source), errno);
  Fd src_guard(src_fd);
  Fd dst(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dst.get() < 0) throw os_failure("create " + path_text(destination), errno);
  CopyState state{limits};
  copy_tree(src_guard.release(), source, dst.get(), destination, 0, state);
}

void copy_dir_with_replace(const fs::path& source, const fs::path& destination, const fs::path& base,
                           const fs::path& guard, bool force, const ReplaceOptions& options) {
  std::error_code ec;
  if (!fs::is_directory(source, ec)) throw Error(path_text(source) + " is not a directory");
  refuse_overlap(source, destination);

  (void)fs::status(destination, ec);
  const bool exists = !ec;
  // The last component is not followed: a destination that is itself a
  // link is refused below (or, dangling, fails to be renamed over), never
  // written through.
  const fs::path resolved = resolve_within_base(base, destination, exists ? "replace" : "create", LastLink::Keep);
  const fs::path& target = resolved;
  if (exists) {
    if (!force) throw Error(path_text(destination) + " exists; pass --force to replace");
    (void)checked_removal_target(destination, guard);  // not a link, so its canonical path is `resolved`
  } else {
    fs::create_directories(target.parent_path(), ec);
    if (ec) throw Error("create " + path_text(destination.parent_path()) + ": " + ec_text(ec));
  }

  remove_stale_staging(target.parent_path());
  StagedDir staged(target);
  copy_dir(source, staged.path(), options.limits);
  if (options.complete) options.complete(staged.path());
  if (exists) {
    staged.commit_replace();
  } else {
    staged.commit_new();
  }
}

void remove_dir_checked(const fs::path& path, const fs::path& guard) {
  remove_tree(checked_removal_target(path, guard));
}

}  // namespace morvane::bridge
