// Another program on a database: the sqlite3 shell, in a process of its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/util/process.h"

namespace morvane::testing {

// Runs `sql` on `db` in the sqlite3 shell (waiting up to 5 s on locks, as
// a patient program would), and fails the test when the shell fails.
inline void run_sqlite_shell(const std::filesystem::path& db, const std::string& sql) {
  util::ProcessOptions o;
  o.argv = {"sqlite3", "-batch", "-cmd", ".timeout 5000", db.string(), sql};
  o.timeout = std::chrono::seconds(60);
  const util::ProcessResult r = util::run_process(o);
  ASSERT_TRUE(r.success()) << sql << ": " << r.err;
}

}  // namespace morvane::testing
