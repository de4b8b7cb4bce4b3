// The system's error type: an exception whose message is the system's own
// error text, with context prefixed the way messages read
// ("read repos file /x: cause").
#pragma once

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morvane {

// A message may quote a client's text, which can hold NUL bytes; what()
// ends at the first of them, message() never cuts the text.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message)
      : std::runtime_error(message),
        whole_(message.find('\0') == std::string::npos ? nullptr : std::make_shared<const std::string>(message)) {}

  // The whole message, valid as long as the exception.
  std::string_view message() const noexcept { return whole_ ? std::string_view(*whole_) : std::string_view(what()); }

 private:
  // Only kept when what() would cut it short; shared so that copying the
  // exception cannot throw.
  std::shared_ptr<const std::string> whole_;
};

// The whole message of any exception: an Error's message(), else what().
// Build texts from a caught exception with this, never with what().
inline std::string_view error_text(const std::exception& e) noexcept {
  if (const auto* error = dynamic_cast<const Error*>(&e)) return error->message();
  return e.what();
}

// Returns an Error whose message is "<context>: <cause>".
inline Error with_context(std::string_view context, const std::exception& cause) {
  std::string m(context);
  m += ": ";
  m += error_text(cause);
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
