// Waiting in tests for a state another thread or process brings about. The
// tests run on loaded machines and under sanitizers, where everything takes
// several times longer than on a quiet one: a test waits for the state it
// needs, and the time limit only keeps a broken build from hanging.
#pragma once

#include <chrono>
#include <thread>

namespace morvane::testing {

// How long a test waits for something that normally takes a moment before
// it calls it a hang.
inline constexpr std::chrono::seconds HANG_GUARD{60};

// Checks `done` until it holds (true) or `guard` has passed (false), with a
// short pause between checks.
template <class Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds guard = HANG_GUARD) {
  constexpr std::chrono::milliseconds PAUSE{2};
  const auto end = std::chrono::steady_clock::now() + guard;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(PAUSE);
  }
}

}  // namespace morvane::testing
