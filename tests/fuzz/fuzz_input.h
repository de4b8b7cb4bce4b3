// Helpers shared by the fuzz harnesses: splitting one input into several
// fields and checking the properties every reader must keep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/utf8.h"

namespace morvane::fuzz {

// Fields of one input are separated by this line, so that seed files stay
// readable text and a mutation can still move bytes between fields.
inline constexpr std::string_view FIELD_SEPARATOR = "\n%%\n";

// The input split at FIELD_SEPARATOR into at most `count` fields (the last
// field keeps any further separators); missing fields are empty.
inline std::vector<std::string_view> split_fields(const uint8_t* data, std::size_t size, std::size_t count) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < count) {
    auto at = rest.find(FIELD_SEPARATOR);
    if (at == std::string_view::npos) break;
    fields.push_back(rest.substr(0, at));
    rest.remove_prefix(at + FIELD_SEPARATOR.size());
  }
  fields.push_back(rest);
  fields.resize(count);
  return fields;
}

// Stops the run with a message: a property the code promises does not hold.
// Both the fuzzer and the replay test report an abort as a failure.
[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "property violated: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "  detail: %.*s\n", static_cast<int>(detail.size() > 400 ? 400 : detail.size()), detail.data());
  }
  std::abort();
}

inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// Error texts reach logs and JSON replies: they must be valid UTF-8.
inline void check_error_text(std::string_view message) {
  check(util::is_valid_utf8(message), "error text is valid UTF-8", message);
}

}  // namespace morvane::fuzz
