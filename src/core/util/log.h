// A small structured logger: a target (module path), a fixed message and
// key=value fields, written synchronously to standard output, one line each:
//   2026-01-02T03:04:05.123456Z  INFO morvane_remote::rpc: mcp request repo="x" status=200
// The line is the RFC 3339 UTC time with exactly six fraction digits, a
// space, the level right-aligned in five columns ("ERROR", " WARN", " INFO",
// "DEBUG", "TRACE"), a space, the target, ": ", the message (written as it
// is: messages are fixed texts), then " key=value" per field. String values
// are debug-quoted (debug_quote: a newline comes out as \n) so no input can
// forge a line; integers and bools print plainly, floats as
// format_json_number. Each line is one write(2) under one mutex.
//
// Filter directives (comma-separated, blanks around them ignored): "level"
// (off/error/warn/info/debug/trace, any case), "target=level", "target"
// (= trace). A directive's target matches a log target equal to it or
// beginning with it followed by "::"; the longest matching directive wins
// (the last one on a tie), else the last bare level, else "error" (when
// only targeted directives are given, as env_logger and tracing's
// EnvFilter default to). All functions are thread-safe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace morvane::util {

enum class LogLevel { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct LogField {
  std::string_view key;
  std::variant<std::string, std::int64_t, std::uint64_t, double, bool> value;

  LogField(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  LogField(std::string_view k, const std::string& v) : key(k), value(v) {}
  LogField(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  LogField(std::string_view k, int v) : key(k), value(static_cast<std::int64_t>(v)) {}
  LogField(std::string_view k, long v) : key(k), value(static_cast<std::int64_t>(v)) {}
  LogField(std::string_view k, long long v) : key(k), value(static_cast<std::int64_t>(v)) {}
  LogField(std::string_view k, unsigned v) : key(k), value(static_cast<std::uint64_t>(v)) {}
  LogField(std::string_view k, unsigned long v) : key(k), value(static_cast<std::uint64_t>(v)) {}
  LogField(std::string_view k, unsigned long long v) : key(k), value(static_cast<std::uint64_t>(v)) {}
  LogField(std::string_view k, double v) : key(k), value(v) {}
  LogField(std::string_view k, bool v) : key(k), value(v) {}
};

// Installs the filter. Returns false (and keeps the previous filter) when a
// directive does not parse ("x=loud", "=info"). The default filter is
// "info"; an empty text is valid and leaves only errors.
bool log_set_filter(std::string_view directives);

bool log_enabled(LogLevel level, std::string_view target);

void log_write(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});

// The formatted line without the time stamp, the space after it and the
// newline, for tests: " INFO target: message key=value".
std::string log_format(LogLevel level, std::string_view target, std::string_view message,
                       std::initializer_list<LogField> fields);

inline void log_error(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) { log_write(LogLevel::Error, target, message, fields); }
inline void log_warn(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) { log_write(LogLevel::Warn, target, message, fields); }
inline void log_info(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) { log_write(LogLevel::Info, target, message, fields); }
inline void log_debug(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) { log_write(LogLevel::Debug, target, message, fields); }
inline void log_trace(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) { log_write(LogLevel::Trace, target, message, fields); }

}  // namespace morvane::util
