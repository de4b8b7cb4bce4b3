// Error texts for the operator's TOML files: where a value sits and why it is
// refused, in one wording for the tokens file and the repositories file.
#pragma once

#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace morvane::remote {

// Parses an operator's TOML file (`what`: "tokens file", "repos file").
// Text that nests deeper than util::TOML_MAX_NESTING is refused before the
// library reads it. Throws Error("parse <what>: <description> at line L,
// column C") for a syntax error; a key defined twice is placed at its key.
toml::table parse_toml_file(std::string_view text, std::string_view what);

// "<what> for key `<key>` at line L, column C" for a value of the wrong type
// (the position is left out when the node has none).
std::string describe_bad_value(std::string_view what, std::string_view key, const toml::node& node);

// The TOML type of a node in words ("string", "integer", "table", ...).
std::string_view toml_type_name(const toml::node& node);

}  // namespace morvane::remote
