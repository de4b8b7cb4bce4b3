// The project writer lock file as another process may have left it: any
// bytes are judged stale or held without failing, and the judgement decides
// what taking the lock does: a stale file is replaced at once, a held one
// makes a waiter time out with the one message, valid UTF-8, quoting at most
// 4 KiB of it. A lock taken is this process's own (never stale while held)
// and its file is gone once released.
//
// "$PID" and "$INSTANCE" in the input stand for this process's pid and
// holder instance, so that inputs can name a live holder.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "brain/lock.h"
#include "core/paths.h"
#include "core/util/error.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using morvane::fuzz::check;

// The timeout message adds a few hundred bytes to the quote.
constexpr std::size_t MESSAGE_OVERHEAD = 512;

std::string substitute(std::string text, std::string_view name, const std::string& value) {
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
    text.replace(at, name.size(), value);
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string pid = std::to_string(::getpid());
  static const std::string instance = morvane::brain::current_lock_instance();
  std::string text(reinterpret_cast<const char*>(data), size);
  text = substitute(substitute(std::move(text), "$PID", pid), "$INSTANCE", instance);

  const fs::path root = morvane::fuzz::scratch_dir() / "project";
  std::error_code ec;
  fs::remove_all(root, ec);
  const auto paths = morvane::core::ProjectPaths::at_root(root);
  fs::create_directories(paths.state_dir);
  morvane::fuzz::write_file(paths.lock_path, text);

  const bool stale = morvane::brain::lock_is_stale(paths.lock_path);
  // A holder named by pid may start or end meanwhile (other processes of
  // the machine come and go): a verdict that changed on a second look is
  // such a race, not a fault.
  auto verdict_changed = [&] {
    fs::path again = root / "again.lock";
    morvane::fuzz::write_file(again, text);
    return morvane::brain::lock_is_stale(again) != stale;
  };
  try {
    auto lock = morvane::brain::ProjectLock::acquire(paths, "fuzz", std::nullopt, std::chrono::milliseconds(0));
    check(stale || verdict_changed(), "a lock file judged held is never taken over", text);
    check(lock.armed(), "a lock taken is held");
    check(!morvane::brain::lock_is_stale(paths.lock_path), "a lock held by this process is not stale");
    lock.release();
    check(!fs::exists(paths.lock_path, ec), "a released lock leaves no file");
  } catch (const morvane::Error& e) {
    const std::string message = e.what();
    morvane::fuzz::check_error_text(message);
    check(!stale || verdict_changed(), "a stale lock file is taken over at once", message);
    check(message.rfind(morvane::brain::LOCK_TIMEOUT_PREFIX, 0) == 0, "a held lock times out", message);
    check(message.size() <= morvane::brain::LOCK_MESSAGE_MAX_QUOTE + MESSAGE_OVERHEAD,
          "the time-out message quotes a bounded part of the file", message);
  }
  return 0;
}
