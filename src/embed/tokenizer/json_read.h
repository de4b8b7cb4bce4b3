// Small typed readers for the tokenizer's JSON sections: a missing or null
// key gives the default; a key of the wrong type is a load failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/util/error.h"

namespace morvane::embed::tokenizer {

[[noreturn]] inline void load_error(const std::string& what) { throw Error("tokenizer: " + what); }

inline const nlohmann::json* find_key(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

inline bool read_bool(const nlohmann::json& j, std::string_view key, bool fallback) {
  const nlohmann::json* v = find_key(j, key);
  if (v == nullptr) return fallback;
  if (!v->is_boolean()) load_error("\"" + std::string(key) + "\" is not a boolean");
  return v->get<bool>();
}

inline std::optional<std::string> read_string(const nlohmann::json& j, std::string_view key) {
  const nlohmann::json* v = find_key(j, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) load_error("\"" + std::string(key) + "\" is not a string");
  return v->get<std::string>();
}

inline std::optional<uint64_t> read_uint(const nlohmann::json& j, std::string_view key) {
  const nlohmann::json* v = find_key(j, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_number_unsigned()) {
    if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
    load_error("\"" + std::string(key) + "\" is not a non-negative integer");
  }
  return v->get<uint64_t>();
}

inline std::string type_of(const nlohmann::json& section, std::string_view what) {
  auto t = read_string(section, "type");
  if (!t) load_error(std::string(what) + " without a \"type\"");
  return *t;
}

}  // namespace morvane::embed::tokenizer
