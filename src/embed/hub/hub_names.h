// Validation of the names that come from outside (repository names given by
// an operator, commits and ETags sent by a server, file names) before any of
// them becomes part of a path in the model cache.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvane::embed::hub {

// "owner/name", each part one or more of [A-Za-z0-9._-], neither "." nor
// ".." nor containing "..".
bool is_valid_repo_name(std::string_view repo);

// Exactly 40 hexadecimal characters (a git commit).
bool is_valid_commit(std::string_view commit);

// An ETag as a server sends it, reduced to the blob name it becomes: a weak
// prefix "W/" and surrounding double quotes removed; the rest must be 1 to
// 128 characters of [A-Za-z0-9]. nullopt otherwise.
std::optional<std::string> etag_blob_name(std::string_view etag);

// A file inside a repository: "/"-separated parts of [A-Za-z0-9._-], none
// empty, "." or "..", at most 512 bytes.
bool is_valid_repo_file(std::string_view file);

// The cache folder of a model repository: "models--owner--name".
std::string repo_folder_name(std::string_view repo);

}  // namespace morvane::embed::hub
