// The message of a failure, for tests that compare error texts.
#pragma once

#include <functional>
#include <string>

#include "core/util/error.h"

namespace morvane::testing {

// The message of the morvane::Error `fn` throws; "<no error>" when it
// returns. Any other exception passes through, so a failure of an
// unexpected kind still fails the test.
inline std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const morvane::Error& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace morvane::testing
