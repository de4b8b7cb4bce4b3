// Small typed readers for the tokenizer's JSON sections: a missing or null
// key gives the default; a key of the wrong type is a load failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/error.h"
#include "embed/tokenizer/json_reader.h"

namespace morvane::embed::tokenizer {

[[noreturn]] inline void load_error(const std::string& what) { throw Error("tokenizer: " + what); }

// `text` for an error message: at most a line's worth, cut at a character
// boundary (a vocabulary token can be as long as the file).
inline std::string clip(std::string_view text) {
  constexpr std::size_t LIMIT = 120;
  if (text.size() <= LIMIT) return std::string(text);
  std::size_t cut = LIMIT;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

// The value of `key` in object `j`, or none when `j` is no object or the
// key is absent or null.
inline Json find_key(const Json& j, std::string_view key) {
  if (!j.is_object()) return Json{};
  Json v = j.find(key);
  return v.is_null() ? Json{} : v;
}

inline bool read_bool(const Json& j, std::string_view key, bool fallback) {
  const Json v = find_key(j, key);
  if (v.is_null()) return fallback;
  if (!v.is_boolean()) load_error("\"" + std::string(key) + "\" is not a boolean");
  return v.get_bool();
}

inline std::optional<std::string> read_string(const Json& j, std::string_view key) {
  const Json v = find_key(j, key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) load_error("\"" + std::string(key) + "\" is not a string");
  return v.get_string();
}

inline std::optional<uint64_t> read_uint(const Json& j, std::string_view key) {
  const Json v = find_key(j, key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_number_unsigned()) {
    if (v.is_number_integer() && v.get_int64() >= 0) return static_cast<uint64_t>(v.get_int64());
    load_error("\"" + std::string(key) + "\" is not a non-negative integer");
  }
  return v.get_uint64();
}

inline std::string type_of(const Json& section, std::string_view what) {
  auto t = read_string(section, "type");
  if (!t) load_error(std::string(what) + " without a \"type\"");
  return *t;
}

}  // namespace morvane::embed::tokenizer
