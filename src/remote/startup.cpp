/*
 * Takes one server run from parsed arguments to the final index save. run_serve drives the
 * sequence: each preparation step returns a canonical path or throws Error, which run_serve turns
 * into its returned text. The canonical data directory is handed on to the organisation brain and
 * ingest steps, so that they can refuse overlapping directories. The environment is edited before
 * the warm-up thread starts, and the runtime is built last, just before serving.
 */
#include "remote/startup.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "brain/user_brain.h"
#include "core/paths.h"
#include "core/util/error.h"
#include "core/util/fs.h"
#include "core/util/log.h"
#include "core/util/utf8.h"
#include "embed/ann.h"
#include "embed/embedder.h"
#include "embed/providers.h"
#include "remote/descriptor_limit.h"
#include "remote/private_dirs.h"
#include "remote/repo.h"
#include "remote/runtime.h"
#include "remote/serve.h"
#include "remote/state.h"
#include "remote/token_config.h"

namespace morvane::remote {

namespace {

constexpr std::string_view LOG_TARGET = "morvane_remote";
constexpr const char* USER_BRAIN_VAR = "MORVANE_USER_BRAIN";
constexpr const char* USER_BRAIN_DIR_VAR = "MORVANE_USER_BRAIN_DIR";

// An environment variable that is set and valid UTF-8.
std::optional<std::string> env_text(std::string_view name) {
  // The name is copied into a string because getenv needs a terminating zero, which a string_view
  // doesn't promise.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !util::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Two canonical paths overlap when one lies inside the other, component by
// component (equal paths overlap; "data2" beside "data" does not).
bool overlap(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Both directions are tested because either directory may be the outer one: "/srv/data" and
  // "/srv/data/org" overlap in whichever order they are passed.
  return repo::path_starts_with(a, b) || repo::path_starts_with(b, a);
}

std::filesystem::path create_and_canonicalize(const std::filesystem::path& dir, std::string_view what) {
  try {
    // Creation comes first because canonical fails on a path that doesn't exist. `what` names the
    // directory's role in both error messages.
    create_private_dirs(dir);
  } catch (const std::exception& e) {
    throw Error("create " + std::string(what) + " " + dir.string() + ": " + e.what());
  }
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(dir, ec);
  if (ec) throw Error("canonicalize " + std::string(what) + " " + dir.string() + ": " + ec.message());
  return canonical;
}

}  // namespace

// The two lambdas only store work: nothing is opened or saved until run_serve calls them, which
// for the brain must be after its directory variable is set.
StartupServices default_startup_services() {
  StartupServices s;
  // Creates brain.db in the organisation directory (MORVANE_USER_BRAIN_DIR,
  // set just before) and brings its schema up to date; the connection is
  // closed at once.
  s.init_org_brain = [] { (void)brain::open_user_brain_for_config(true); };
  s.warmup = default_warmup_ops();
  s.tools = rpc::default_tool_layer();
  s.save_indexes = [] { embed::save_all(); };
  return s;
}

void install_log_filter(const std::optional<std::string>& cli_value) {
  std::string chosen = "info";
  // A --log value wins even when it is empty; the variables are then not consulted and the filter
  // ends up empty.
  if (cli_value) {
    chosen = *cli_value;
  } else if (auto v = env_text(config::MORVANE_LOG_VAR)) {
    chosen = *v;
  } else if (auto v2 = env_text(config::LOG_FILTER_VAR)) {
    chosen = *v2;
  }
  std::string usable;
  std::size_t start = 0;
  // The bound is inclusive so that an empty text still gets one harmless round. After the last
  // piece, `start` is one past the size, which ends the loop.
  while (start <= chosen.size()) {
    std::size_t comma = chosen.find(',', start);
    if (comma == std::string::npos) comma = chosen.size();
    std::string directive = chosen.substr(start, comma - start);
    start = comma + 1;
    if (directive.empty()) continue;
    // Each directive is tried alone, so one bad entry doesn't discard the rest: if `b` is rejected
    // in "a,b,c", `usable` becomes "a,c".
    if (util::log_set_filter(directive)) {
      if (!usable.empty()) usable += ',';
      usable += directive;
    } else {
      std::fprintf(stderr, "ignoring invalid log directive `%s`\n", util::to_utf8_lossy(directive).c_str());
    }
  }
  // The trials above passed single directives to the same setter, so the joined list has to be
  // installed once more as a whole.
  util::log_set_filter(usable);  // empty: errors only
}

bool inside_git_repo(const std::filesystem::path& dir) {
  std::filesystem::path p = dir;
  for (;;) {
    std::error_code ec;
    (void)std::filesystem::status(p / ".git", ec);
    // Any error, such as a missing entry or a denied lookup, counts as no ".git" here, and the
    // walk goes on upwards.
    if (!ec) return true;
    // The root is its own parent, so the comparison ends the walk there. For "/srv/data" the
    // places tried are "/srv/data/.git", "/srv/.git" and "/.git".
    if (!p.has_parent_path() || p.parent_path() == p) return false;
    p = p.parent_path();
  }
}

bool is_loopback(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

std::filesystem::path prepare_data_dir(const std::filesystem::path& data) {
  std::filesystem::path canonical = create_and_canonicalize(data, "data dir");
  if (inside_git_repo(canonical)) {
    util::log_warn(LOG_TARGET,
                   "data dir is inside a git repository \u2014 prefer a dir outside any repo so brains aren't picked "
                   "up by git tooling",
                   {{"path", core::display_path(canonical)}});
  }
  return canonical;
}

std::filesystem::path prepare_org_brain(const std::filesystem::path& org, const std::filesystem::path& data_canonical) {
  std::filesystem::path canonical = create_and_canonicalize(org, "org brain dir");
  // Comparing canonical paths means a symbolic link or ".." can't hide an overlap. The directory
  // has already been created by the time it is refused.
  if (overlap(canonical, data_canonical)) {
    throw Error("--org-brain " + core::display_path(canonical) + " must be OUTSIDE --data " +
                core::display_path(data_canonical) +
                " (repo brains live under --data, keyed by repo id \u2014 an org brain there would collide)");
  }
  if (inside_git_repo(canonical)) {
    util::log_warn(LOG_TARGET, "org brain dir is inside a git repository \u2014 prefer a dir outside any repo",
                   {{"path", core::display_path(canonical)}});
  }
  return canonical;
}

std::shared_ptr<ingest::IngestState> prepare_ingest(const config::ServeArgs& args,
                                                    const std::filesystem::path& data_canonical,
                                                    const std::optional<std::filesystem::path>& org_canonical) {
  // Call this only when `repos_file` is set: it is dereferenced below without a check.
  if (!args.checkout_dir) throw Error("--repos-file requires --checkout-dir");
  std::string text;
  try {
    text = util::read_utf8_file(*args.repos_file);
  } catch (const std::exception& e) {
    throw Error("read repos file " + args.repos_file->string() + ": " + e.what());
  }
  // The list is parsed before the checkout directory is created, so a file that fails to load
  // leaves no new directory behind.
  ingest::RepoMap repos = ingest::load_repos_file(text);
  std::filesystem::path checkout = create_and_canonicalize(*args.checkout_dir, "checkout dir");
  if (overlap(checkout, data_canonical)) {
    throw Error("--checkout-dir " + core::display_path(checkout) + " must be OUTSIDE --data " +
                core::display_path(data_canonical));
  }
  // Git working trees inside the shared org brain would put foreign files
  // beside the org database; keep all three directories apart.
  if (org_canonical && overlap(checkout, *org_canonical)) {
    throw Error("--checkout-dir " + core::display_path(checkout) + " must be OUTSIDE --org-brain " +
                core::display_path(*org_canonical));
  }
  util::log_info(LOG_TARGET, "server-side ingest enabled",
                 {{"repos", static_cast<std::uint64_t>(repos.size())}, {"checkout", core::display_path(checkout)}});
  // The map is moved only now because the log line above still needs its size.
  return std::make_shared<ingest::IngestState>(checkout, std::move(repos));
}

std::optional<std::string> run_serve(config::ServeArgs args, const StartupServices& services) {
  // The filter is installed before anything is logged, so the user's choice applies to the
  // start-up messages too.
  install_log_filter(args.log);
  util::log_warn(LOG_TARGET,
                 "Morvane Remote is BETA \u2014 under active testing; expect rough edges and possible breaking "
                 "changes before the stable release. Please report issues.");
  core::pin_discover_to_root();
  // Every descriptor the hard limit allows; connections are capped below it
  // (see connection_cap) so that idle clients cannot starve brain work.
  const std::uint64_t descriptor_limit = raise_descriptor_limit();

  // Both are declared outside the try block because they are used after it: the runtime for the
  // shutdown, the result as the return value.
  std::optional<std::string> serve_result;
  std::unique_ptr<Runtime> runtime;
  try {
    // The tokens are read before the variable is removed on the next line; swapping the two would
    // lose those given through the environment.
    auth::AuthConfig auth = config::build_auth(args);
    // Nothing after this point (git, hooks, children) may see the tokens.
    ::unsetenv(std::string(config::TOKEN_ENV_VAR).c_str());

    std::filesystem::path data = prepare_data_dir(args.data);

    std::optional<std::filesystem::path> org;
    if (args.org_brain) {
      org = prepare_org_brain(*args.org_brain, data);
      // Set while no other thread exists yet: later readers see fixed values.
      ::setenv(USER_BRAIN_DIR_VAR, org->c_str(), 1);
      ::setenv(USER_BRAIN_VAR, "1", 1);
      try {
        // The brain is located through the variables set just above, so this call can't move ahead
        // of them.
        services.init_org_brain();
      } catch (const std::exception& e) {
        throw Error(std::string("init org brain: ") + e.what());
      }
      util::log_warn(LOG_TARGET,
                     "shared org brain ENABLED \u2014 global_user memories are shared across ALL repos on this server "
                     "and merged into every repo's retrieval",
                     {{"path", core::display_path(*org)}});
    } else {
      ::setenv(USER_BRAIN_VAR, "0", 1);
    }

    std::shared_ptr<ingest::IngestState> ingest_state;
    // `org` is passed even when empty; the checkout directory is then compared with the data
    // directory alone.
    if (args.repos_file) ingest_state = prepare_ingest(args, data, org);

    std::shared_ptr<embed::Reranker> reranker = embed::open_reranker_for_model(args.reranker);
    if (reranker) {
      std::string model = reranker->model_id();
      util::log_info(LOG_TARGET, "--reranker loaded; morvane_brain_context will rerank with " + model,
                     {{"model", model}});
    } else {
      util::log_info(LOG_TARGET, "--reranker '" + args.reranker + "' \u2192 disabled (off / lean build)");
    }

    state::AppState st = state::AppState::with_rate_limit(data, std::move(auth), args.rate_limit);
    // The with_ functions return a changed copy and leave the original as it was, so the result
    // must be assigned back.
    st = st.with_reranker(reranker);
    if (ingest_state) st = st.with_ingest(ingest_state);

    try {
      // From here on another thread may be running, so changes to the environment belong above
      // this line.
      spawn_prewarm(data, services.warmup);
    } catch (const std::system_error& e) {
      throw Error(std::string("start warm-up thread: ") + e.what());
    }

    std::optional<TlsPaths> tls;
    if (args.tls_cert && args.tls_key) tls = TlsPaths{*args.tls_cert, *args.tls_key};

    if (!tls && !is_loopback(args.addr.address()) && !args.allow_public_http) {
      return "refusing plaintext HTTP bind on non-loopback address " + display_endpoint(args.addr) +
             "; use --addr 127.0.0.1:8787, configure TLS, or pass --allow-public-http for a trusted network";
    }

    try {
      runtime = std::make_unique<Runtime>(args.max_blocking_threads);
    } catch (const std::exception& e) {
      // Threads refused by the system (EAGAIN under a thread or memory
      // limit) or no memory for them: a start-up error, never an abort.
      return std::string("build runtime: ") + e.what();
    }

    auto road = std::make_shared<rpc::Road>();
    road->state = std::move(st);
    road->tools = services.tools;
    Runtime* rt = runtime.get();
    // The task runner holds a plain pointer, not ownership, so the runtime must outlive every use
    // of `road`.
    road->run_blocking = [rt](std::function<void()> task) { rt->run_blocking(std::move(task)); };
    http::Limits limits;
    // The cap depends on the blocking pool's thread count as well as the descriptor limit, so it
    // can't be computed until the runtime exists.
    limits.max_connections = connection_cap(descriptor_limit, runtime->blocking_pool().max_threads());
    // Blocks until serving ends. An error text returned here is kept, not returned at once, so the
    // shutdown and index save below still run.
    serve_result = serve(args.addr, tls, road, *runtime, limits);
  } catch (const Error& e) {
    return std::string(e.what());
  }

  // Brain work still running (a request whose client left) ends before the
  // indexes are saved, so the save sees its writes.
  runtime->shutdown();
  services.save_indexes();
  return serve_result;
}

}  // namespace morvane::remote
