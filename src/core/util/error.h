// The system's error type: an exception whose message is the system's own
// error text, with context prefixed the way messages read
// ("read repos file /x: cause").
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace morvane {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// Returns an Error whose message is "<context>: <cause>".
inline Error with_context(std::string_view context, const std::exception& cause) {
  std::string m(context);
  m += ": ";
  m += cause.what();
  return Error(m);
}

}  // namespace morvane
