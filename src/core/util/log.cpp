/*
 * Decides by level and target whether a log line is wanted, and writes the wanted ones to standard
 * output. Filter text is parsed into a Filter, which log_set_filter swaps in under an exclusive
 * lock and log_enabled reads under a shared one. log_write asks log_enabled first, then builds the
 * whole line with no lock held and takes a second mutex just for the write. log_format does not
 * consult the filter, so its result depends on its arguments alone.
 */
#include "core/util/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "core/util/fd.h"
#include "core/util/json.h"
#include "core/util/text.h"

namespace morvane::util {
namespace {

// The level when no directive names a level for all targets.
constexpr LogLevel LEVEL_WHEN_ONLY_TARGETS = LogLevel::Error;
// Must itself parse: State dereferences the result of parse_filter on this text without a check.
constexpr std::string_view DEFAULT_FILTER = "info";

struct Directive {
  std::string target;
  LogLevel level;
};

struct Filter {
  std::optional<LogLevel> bare;       // the last bare level given
  std::vector<Directive> directives;  // targeted ones
};

// nullopt means "not a level name"; parse_filter treats that as a target for a bare word but as an
// error after '='.
std::optional<LogLevel> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, LogLevel> LEVELS[] = {
      {"off", LogLevel::Off},   {"error", LogLevel::Error}, {"warn", LogLevel::Warn},
      {"info", LogLevel::Info}, {"debug", LogLevel::Debug}, {"trace", LogLevel::Trace},
  };
  for (const auto& [name, level] : LEVELS) {
    if (ascii_iequals(s, name)) return level;
  }
  return std::nullopt;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// For example, "warn, a::b=debug, c" gives bare = Warn and the directives {a::b, Debug} and {c,
// Trace}. Empty pieces are skipped, so "" or "info,," is valid.
std::optional<Filter> parse_filter(std::string_view text) {
  Filter f;
  while (true) {
    const std::size_t comma = text.find(',');
    // Without a further comma, `comma` is npos and substr takes the rest of the text; the loop
    // ends after this piece.
    const std::string_view piece = trim_ascii(text.substr(0, comma));
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_level(piece)) {
          f.bare = *level;
        } else {
          f.directives.push_back({std::string(piece), LogLevel::Trace});
        }
      } else {
        const std::string_view target = trim_ascii(piece.substr(0, eq));
        const auto level = parse_level(trim_ascii(piece.substr(eq + 1)));
        // One bad piece rejects the whole text. The split is at the first '=', so "a=b=info" fails
        // because "b=info" is no level.
        if (target.empty() || !level) return std::nullopt;
        f.directives.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return f;
}

// A directive "a::b" matches "a::b" and "a::b::c" but not "a::bc": what follows the prefix must be
// a whole path separator.
bool target_matches(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

// With "info,a=warn,a::b=trace", target "a::b::c" gets Trace, "a::x" gets Warn and "z" gets Info.
// `best` points into f.directives, so the filter must not change during the call; log_enabled
// holds the shared lock for that.
LogLevel max_level_for(const Filter& f, std::string_view target) {
  const Directive* best = nullptr;
  for (const auto& d : f.directives) {
    // The longest matching target wins; among equal ones, the last given.
    if (target_matches(d.target, target) && (best == nullptr || d.target.size() >= best->target.size())) {
      best = &d;
    }
  }
  if (best != nullptr) return best->level;
  return f.bare.value_or(LEVEL_WHEN_ONLY_TARGETS);
}

// Two separate mutexes, so that checking the filter never waits for a thread that is busy writing
// a line.
struct State {
  std::shared_mutex filter_mutex;
  Filter filter = *parse_filter(DEFAULT_FILTER);
  std::mutex write_mutex;
};

// Never destroyed: threads may log while static destructors run.
State& state() {
  static State* s = new State();
  return *s;
}

std::string_view level_text(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return " WARN";
    case LogLevel::Info: return " INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Off: break;
  }
  // log_write drops Off before formatting, but a direct log_format call can get here; the padding
  // keeps the five-column width.
  return "  OFF";
}

// RFC 3339 UTC with exactly six fraction digits.
std::string timestamp_micros() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto us = duration_cast<microseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(us / 1'000'000);
  long micros = static_cast<long>(us % 1'000'000);
  // Division truncates toward zero, so a clock before 1970 leaves a negative remainder: us = -1
  // gives secs 0 and micros -1, corrected here to secs -1 and micros 999999.
  if (micros < 0) {
    micros += 1'000'000;
    --secs;
  }
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// std::visit picks the overload by the type the variant holds, so a new alternative in
// LogField::value needs an operator() here as well.
void append_field_value(std::string& out, const LogField& field) {
  struct Visitor {
    std::string& out;
    void operator()(const std::string& s) const { out += debug_quote(s); }
    void operator()(std::int64_t v) const { out += std::to_string(v); }
    void operator()(std::uint64_t v) const { out += std::to_string(v); }
    void operator()(double v) const { out += format_json_number(v); }
    void operator()(bool v) const { out += v ? "true" : "false"; }
  };
  std::visit(Visitor{out}, field.value);
}

}  // namespace

// Parsing happens before the lock is taken, so a failed parse leaves the current filter untouched
// and readers are held up only for the move.
bool log_set_filter(std::string_view directives) {
  auto parsed = parse_filter(directives);
  if (!parsed) return false;
  State& s = state();
  std::unique_lock lock(s.filter_mutex);
  s.filter = std::move(*parsed);
  return true;
}

bool log_enabled(LogLevel level, std::string_view target) {
  // Needed because Off is 0 and would pass the numeric comparison below against any maximum.
  if (level == LogLevel::Off) return false;
  State& s = state();
  std::shared_lock lock(s.filter_mutex);
  // Severe levels have low numbers: with a maximum of Warn (2), Error (1) passes and Info (3) does
  // not. A maximum of Off (0) lets nothing through.
  return static_cast<int>(level) <= static_cast<int>(max_level_for(s.filter, target));
}

std::string log_format(LogLevel level, std::string_view target, std::string_view message,
                       std::initializer_list<LogField> fields) {
  std::string line(level_text(level));
  line += ' ';
  line += target;
  line += ": ";
  line += message;
  for (const auto& field : fields) {
    line += ' ';
    line += field.key;
    line += '=';
    append_field_value(line, field);
  }
  return line;
}

void log_write(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  if (!log_enabled(level, target)) return;
  // The time is taken before write_mutex, so lines from different threads may appear slightly out
  // of time order.
  std::string line = timestamp_micros();
  line += ' ';
  line += log_format(level, target, message, fields);
  line += '\n';
  State& s = state();
  std::lock_guard lock(s.write_mutex);
  (void)write_all(STDOUT_FILENO, line);  // nowhere to report a failed log write
}

}  // namespace morvane::util
