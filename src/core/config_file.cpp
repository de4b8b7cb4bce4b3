#include "core/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/ids.h"
#include "core/paths.h"
#include "core/util/error.h"
#include "core/util/fd.h"
#include "core/util/fs.h"

namespace fs = std::filesystem;

namespace morvane::core {
namespace {

// The file names environment variables, never their values: it is the
// project's own, readable like any file of the source tree.
constexpr mode_t CONFIG_FILE_MODE = 0644;

[[noreturn]] void fail(const std::string& context, int err) {
  throw Error(context + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")");
}

// Closes the descriptor and removes the temporary file unless released.
class TempFile {
 public:
  TempFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  int close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r == 0 ? 0 : errno;
  }

 private:
  fs::path path_;
  int fd_;
};

void sync_dir(const fs::path& dir, const std::string& context) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail(context, errno);
  int r = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (r != 0) fail(context, err);
}

}  // namespace

void save_project_config(const fs::path& path, const ProjectConfig& config) {
  std::string text = config.to_toml();
  try {
    util::write_file_atomic(path, text, CONFIG_FILE_MODE);
  } catch (const std::exception& e) {
    throw with_context("write " + display_path(path), e);
  }
}

// The whole text is written to a temporary file first and then hard-linked
// to its name: link() fails if the name exists, so of two creators exactly
// one wins, and a reader never sees a half-written file (an exclusive open
// of the final name would show it empty or torn while it is written).
bool create_project_config(const fs::path& path, const ProjectConfig& config) {
  const std::string context = "create " + display_path(path);
  std::string text = config.to_toml();
  fs::path dir = path.parent_path();
  fs::path tmp_path = dir / ("." + path.filename().string() + ".tmp-" + new_id().to_string());

  int raw = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, CONFIG_FILE_MODE);
  if (raw < 0) fail(context, errno);
  TempFile tmp(tmp_path, raw);
  if (int err = util::write_all(tmp.fd(), text); err != 0) fail(context, err);
  if (::fsync(tmp.fd()) != 0) fail(context, errno);
  if (int err = tmp.close(); err != 0) fail(context, err);

  if (::link(tmp.path().c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return false;
    fail(context, errno);
  }
  sync_dir(dir, context);
  return true;
}

ProjectConfig load_project_config(const fs::path& path) {
  std::string text = util::read_file(path);
  return ProjectConfig::from_toml(text);
}

}  // namespace morvane::core
