// The command line of `morvane-remote`: one subcommand, `serve`, whose
// options become a ServeArgs. Hand-written so that help, usage and error texts
// are exactly ours.
//
//   morvane-remote serve --data DIR [OPTIONS]
//   morvane-remote --help | -h | --version | -V | help [serve]
//
// Every option is long; a value follows as the next argument or joined with
// "=". A next argument that starts with "-" (other than "-" alone) is not
// taken as a value: pass such values joined, e.g. `--token=-abc`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/serve_args.h"

namespace morvane::remote {

inline constexpr std::string_view PROGRAM_NAME = "morvane-remote";
inline constexpr std::string_view PROGRAM_VERSION = "1.5.1";

// What the parser decided. When `args` is set the caller runs `serve` with
// it; otherwise it writes `out` to standard output and `err` to standard
// error (either may be empty) and exits with `exit_code`:
//   help or version asked for     -> text in `out`, exit 0
//   no arguments at all           -> top-level help in `err`, exit 2
//   any parse error               -> "error: <message>\n\nUsage: ...\n\n
//                                    For more information, try '--help'.\n"
//                                    in `err`, exit 2
struct CliOutcome {
  std::optional<config::ServeArgs> args;
  int exit_code = 0;
  std::string out;
  std::string err;
};

// Parses the arguments after the program name. Never throws for bad input;
// pure apart from allocation (reads no environment variable), thread-safe.
CliOutcome parse_command_line(const std::vector<std::string>& args);

// The help texts, as `--help` prints them (for tests and the entry point).
std::string top_level_help();
std::string serve_help();

}  // namespace morvane::remote
