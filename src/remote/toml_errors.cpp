/*
 * Turns trouble in an operator's TOML text into messages that end in a position when one is known.
 * Parsing runs a nesting scan first and the library second, and both kinds of failure leave as
 * Error with the same "parse <what>: " start. The remaining functions word complaints about nodes
 * of a table that did parse.
 */
#include "remote/toml_errors.h"

#include "core/util/error.h"
#include "core/util/toml_scan.h"

namespace morvane::remote {

namespace {

std::string position(std::uint32_t line, std::uint32_t column) {
  if (line == 0) return {};
  return " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::string position(const toml::source_region& src) {
  return position(src.begin.line, src.begin.column);
}

}  // namespace

toml::table parse_toml_file(std::string_view text, std::string_view what) {
  const std::string context = "parse " + std::string(what) + ": ";
  if (const auto deep = util::find_toml_nesting_fault(text)) {
    throw Error(context + std::string(util::TOML_TOO_DEEP) + position(deep->line, deep->column));
  }
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    util::TomlPlace at{e.source().begin.line, e.source().begin.column};
    if (at.line > 0) at = util::toml_error_span(text, e.description(), at).begin;
    throw Error(context + std::string(e.description()) + position(at.line, at.column));
  }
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
