#include "remote/toml_errors.h"

namespace morvane::remote {

namespace {

std::string position(const toml::source_region& src) {
  if (src.begin.line == 0) return {};
  return " at line " + std::to_string(src.begin.line) + ", column " + std::to_string(src.begin.column);
}

}  // namespace

std::string describe_parse_error(const toml::parse_error& e) {
  return std::string(e.description()) + position(e.source());
}

std::string describe_bad_value(std::string_view what, std::string_view key, const toml::node& node) {
  std::string m(what);
  m += " for key `";
  m += key;
  m += '`';
  m += position(node.source());
  return m;
}

std::string_view toml_type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    default: return "value";
  }
}

}  // namespace morvane::remote
