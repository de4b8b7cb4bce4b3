// The `serve` command: start-up in its fixed order (logging, discovery pin,
// tokens, data directory, organisation brain, server-side ingest, reranker,
// shared state, warm-up, TLS choice, plain-HTTP refusal, runtime), serving
// until shutdown, then the final save of the vector indexes. Every check that
// can fail runs before the address is bound.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "remote/ingest.h"
#include "remote/rpc.h"
#include "remote/serve_args.h"
#include "remote/warmup.h"

namespace morvane::remote {

// Operations of other subsystems that start-up calls, replaceable in tests.
struct StartupServices {
  // Opens (creating and migrating it if needed) the per-user brain named by
  // MORVANE_USER_BRAIN_DIR once and closes it. Throws morvane::Error.
  std::function<void()> init_org_brain;
  WarmupOps warmup;
  rpc::ToolLayer tools;
  // Saves every loaded vector index (never throws).
  std::function<void()> save_indexes;
};

StartupServices default_startup_services();

// Runs start-up and serving. Returns nullopt on a clean stop, else the error
// text the entry point prints after "morvane-remote: ".
std::optional<std::string> run_serve(config::ServeArgs args, const StartupServices& services);

// True when `dir` or one of its ancestors holds an entry ".git" (file or
// directory, links followed).
bool inside_git_repo(const std::filesystem::path& dir);

// IPv4 127.0.0.0/8 or exactly ::1 (an IPv4-mapped address is not loopback).
bool is_loopback(const boost::asio::ip::address& address);

// Chooses the log filter (the --log value, MORVANE_LOG, the standard filter
// variable, "info": the first present) and installs it leniently: a directive
// that does not parse is skipped with a notice on standard error, and no
// usable directive leaves errors only.
void install_log_filter(const std::optional<std::string>& cli_value);

// The three preparation steps; each returns the canonical directory or throws
// morvane::Error with the start-up message.
std::filesystem::path prepare_data_dir(const std::filesystem::path& data);
std::filesystem::path prepare_org_brain(const std::filesystem::path& org, const std::filesystem::path& data_canonical);
std::shared_ptr<ingest::IngestState> prepare_ingest(const config::ServeArgs& args,
                                                    const std::filesystem::path& data_canonical,
                                                    const std::optional<std::filesystem::path>& org_canonical);

}  // namespace morvane::remote
