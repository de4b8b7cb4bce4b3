// The system's error type: an exception whose message is the system's own
// error text, with context prefixed the way messages read
// ("read repos file /x: cause").
#pragma once

#include <cstring>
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

// The C library's text for an errno value ("No such file or directory"),
// thread-safe (strerror is not).
inline std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, possibly a static string instead of buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text != nullptr ? std::string(text) : std::string("error ") + std::to_string(err);
}

// Returns an Error whose message is "<context>: <strerror(err)>".
inline Error os_error(std::string_view context, int err) {
  std::string m(context);
  m += ": ";
  m += os_error_text(err);
  return Error(m);
}

}  // namespace morvane
