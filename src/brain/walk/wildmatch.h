// Git's glob matcher (wildmatch): the pattern language of ignore files.
// Pure functions, thread-safe.
#pragma once

#include <string_view>

namespace morvane::brain::walk {

// Matches `text` against `pattern` with git's rules:
//   `?`     any byte except '/' (when `pathname`)
//   `*`     any run of bytes; with `pathname` it stops at '/'
//   `**`    with `pathname`, any run of whole path components when it stands
//           between slashes (or at either end): "a/**/b" matches "a/b",
//           "a/x/y/b"; "**/x" matches "x" at any depth; "x/**" everything
//           below "x". Elsewhere, and always without `pathname`, it is a
//           plain `*` ("**/foo" then needs a slash: it does not match "foo").
//   `[...]` a byte class: ranges "a-z", negation with a leading '!' or '^',
//           the named classes "[:alpha:]" and friends (ASCII), '\' escapes;
//           never matches '/' when `pathname`.
//   `\c`    the byte c literally.
// Matching is byte-wise and case-sensitive. A malformed class (no closing
// ']') matches nothing.
bool wildmatch(std::string_view pattern, std::string_view text, bool pathname);

}  // namespace morvane::brain::walk
