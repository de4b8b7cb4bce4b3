/*
 * Turns the command line into a CliOutcome: parsed serve arguments, or text with an exit code.
 * parse_command_line looks at the first word and hands "serve" to parse_serve, which finds each
 * option in the OPTIONS table, fills a ServeArgs and then checks which options need each other.
 * The same table feeds the help text and the option names in error messages, so these cannot drift
 * apart. Nothing here prints or exits; that is left to whoever receives the outcome.
 */
#include "remote/cli.h"

#include <array>
#include <charconv>
#include <limits>

#include <arpa/inet.h>

#include "core/util/utf8.h"

namespace morvane::remote {

namespace {

using config::ServeArgs;

// A new option needs an id here, a row in OPTIONS with the array size raised, and a case in
// parse_serve's switch. If its value is a path it also belongs in is_path_opt.
enum class Opt {
  Addr, Data, Token, TokensFile, MaxBlockingThreads, RateLimit, AllowPublicHttp,
  OrgBrain, ReposFile, CheckoutDir, TlsCert, TlsKey, Reranker, Log,
};

struct OptionInfo {
  Opt id;
  std::string_view name;        // without the leading "--"
  std::string_view value_name;  // empty for a flag
  std::string_view help;
  std::string_view default_text;
  // Unless this is set, parse_serve rejects a second use of the option.
  bool repeatable = false;
};

constexpr std::string_view LOG_HELP =
    "Log filter directives, e.g. `info` or `morvane_remote=debug` (else `RUST_LOG` / `MORVANE_LOG`)";

// The numeric defaults' texts are constant; they are the decimal renderings
// of DEFAULT_MAX_BLOCKING_THREADS and DEFAULT_RATE_LIMIT.
constexpr std::array<OptionInfo, 14> OPTIONS = {{
    {Opt::Addr, "addr", "ADDR", "Address to bind, e.g. 127.0.0.1:8787", config::DEFAULT_ADDR},
    {Opt::Data, "data", "DATA",
     "Directory holding one brain per repo (`<data>/<repo-id>/.morvane/`). Should live OUTSIDE any git "
     "repository",
     ""},
    {Opt::Token, "token", "TOKENS",
     "A bearer token valid for every repo. Repeatable. Also accepts a comma-separated list via "
     "`MORVANE_REMOTE_TOKEN`",
     "", true},
    {Opt::TokensFile, "tokens-file", "TOKENS_FILE", "TOML file of tokens: `global = [..]` plus a `[per_repo]` map",
     ""},
    {Opt::MaxBlockingThreads, "max-blocking-threads", "MAX_BLOCKING_THREADS",
     "Upper bound on blocking threads (each request runs the brain on one)", "64"},
    {Opt::RateLimit, "rate-limit", "RATE_LIMIT", "Per-token request rate limit (requests/minute). `0` disables it",
     "60"},
    {Opt::AllowPublicHttp, "allow-public-http", "",
     "Allow plaintext HTTP on a non-loopback bind address. Prefer TLS or a local reverse proxy; this flag exists "
     "for explicitly trusted networks",
     ""},
    {Opt::OrgBrain, "org-brain", "ORG_BRAIN",
     "Enable a shared org brain at <dir>: `global_user`-scoped memories are stored here and merged into EVERY "
     "repo's retrieval (cross-project team memory). Off by default (each repo brain is standalone). Must be a "
     "path OUTSIDE --data",
     ""},
    {Opt::ReposFile, "repos-file", "REPOS_FILE",
     "Enable server-side ingest from a TOML file registering repo-id \u2192 git URL (`[repos]` table). The server "
     "clones/refreshes each registered repo and `morvane_brain_ingest_repo` indexes its files into that repo's "
     "brain. Requires --checkout-dir",
     ""},
    {Opt::CheckoutDir, "checkout-dir", "CHECKOUT_DIR",
     "Where server-side ingest keeps its managed git checkouts. Must be OUTSIDE --data", ""},
    {Opt::TlsCert, "tls-cert", "TLS_CERT",
     "TLS certificate chain (PEM). Serve HTTPS directly when set with --tls-key (otherwise plain HTTP \u2014 "
     "terminate TLS at a reverse proxy)",
     ""},
    {Opt::TlsKey, "tls-key", "TLS_KEY", "TLS private key (PEM). Pair with --tls-cert", ""},
    {Opt::Reranker, "reranker", "RERANKER",
     "Operator-level cross-encoder rerank stage for `morvane_brain_context`. `\"off\"` disables reranking. Any "
     "curated or HuggingFace model id is accepted. Default chosen by the 100-memory benchmark: jina-tiny MRR "
     "0.931 vs 0.914 for tinybert; remote has no hook-latency budget so the fastest reranker wins",
     config::DEFAULT_RERANKER},
    {Opt::Log, "log", "LOG", LOG_HELP, ""},
}};

constexpr std::string_view TOP_USAGE = "Usage: morvane-remote <COMMAND>";
constexpr std::string_view SERVE_USAGE = "Usage: morvane-remote serve [OPTIONS] --data <DATA>";

// Gives "--addr <ADDR>" for an option with a value and "--allow-public-http" for the flag, in help
// and error messages alike.
std::string display(const OptionInfo& o) {
  std::string s = "--" + std::string(o.name);
  if (!o.value_name.empty()) s += " <" + std::string(o.value_name) + ">";
  return s;
}

const OptionInfo& option_info(Opt id) {
  for (const OptionInfo& o : OPTIONS) {
    if (o.id == id) return o;
  }
  return OPTIONS[0];  // unreachable: every Opt has an entry
}

// Builds the outcome for a bad command line: exit code 2, text for the error stream, and args left
// unset.
CliOutcome failure(std::string_view message, std::string_view usage) {
  CliOutcome r;
  r.exit_code = 2;
  r.err = "error: " + std::string(message) + "\n\n" + std::string(usage) +
          "\n\nFor more information, try '--help'.\n";
  return r;
}

// Despite its name this writes nothing; it stores the text in the outcome with exit code 0.
CliOutcome print(std::string text) {
  CliOutcome r;
  r.exit_code = 0;
  r.out = std::move(text);
  return r;
}

// Decimal unsigned integer with an optional leading '+'; returns the error
// reason on failure.
template <typename T>
std::optional<std::string> parse_unsigned(std::string_view text, T& out) {
  // One sign is removed, so "+5" is 5, while "++5" fails the digit check below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return "cannot parse integer from empty string";
  // from_chars stops at the first character it cannot use and reports success for what came
  // before, so "12x" would read as 12. Checking each character first gives such input the digit
  // error.
  for (char c : text) {
    if (c < '0' || c > '9') return "invalid digit found in string";
  }
  // On overflow from_chars leaves `out` as it was, so the caller's earlier value survives the
  // error.
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc::result_out_of_range) return "number too large to fit in target type";
  if (ec != std::errc() || ptr != text.data() + text.size()) return "invalid digit found in string";
  return std::nullopt;
}

// Socket address: IPv4 "a.b.c.d:port" or IPv6 "[addr]:port"; no host names.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_addr(std::string_view text) {
  std::string_view host;
  std::string_view port;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    // The bracket has to be followed directly by a colon. For "[::1]:8787" the bracket closes at
    // index 4, the host is the three characters "::1" and the port starts at index 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    v6 = true;
  } else {
    // The last colon separates the port. An IPv6 address without brackets, such as "::1:80", gives
    // the host "::1", which the IPv4 conversion below then refuses.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // At most five digits keeps the sum below at 99999 or less, so it cannot overflow before the
  // range check. Leading zeros count as digits: "00080" is port 80 and "000080" is refused.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  // inet_pton needs a null-terminated string, which a view into the argument does not promise.
  const std::string h(host);
  if (v6) {
    // An optional numeric scope id ("[fe80::1%2]:80"); interface names are
    // not resolved.
    std::string ip = h;
    unsigned long scope = 0;
    if (const std::size_t pct = h.find('%'); pct != std::string::npos) {
      const std::string digits = h.substr(pct + 1);
      std::uint32_t id = 0;
      // parse_unsigned returns a reason on failure, so a true result here means the id is bad. The
      // plus sign is refused separately because parse_unsigned would skip it. For "fe80::1%2" the
      // digits are "2" and the address is "fe80::1".
      if (digits.empty() || digits.front() == '+' || parse_unsigned(digits, id)) return std::nullopt;
      scope = id;
      ip = h.substr(0, pct);
    }
    in6_addr a6{};
    if (inet_pton(AF_INET6, ip.c_str(), &a6) != 1) return std::nullopt;
    boost::asio::ip::address_v6::bytes_type bytes;
    // Both sides hold the sixteen bytes in network order, so they are copied without swapping.
    std::copy(std::begin(a6.s6_addr), std::end(a6.s6_addr), bytes.begin());
    return boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v6(bytes, scope),
                                          static_cast<unsigned short>(value));
  }
  // inet_pton accepts only the four-part dotted decimal form (no octal, no
  // shortened forms), which is what an address literal should be.
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) != 1) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4(ntohl(a4.s_addr)),
                                        static_cast<unsigned short>(value));
}

// Decides how parse_serve checks a value. A path may hold bytes that are not UTF-8, as file names
// can, but must not be empty; other values must be valid UTF-8 and may be empty as far as that
// check goes.
bool is_path_opt(Opt id) {
  switch (id) {
    case Opt::Data: case Opt::TokensFile: case Opt::OrgBrain: case Opt::ReposFile:
    case Opt::CheckoutDir: case Opt::TlsCert: case Opt::TlsKey:
      return true;
    default:
      return false;
  }
}

// `start` is the index of the first argument after the subcommand. Arguments are handled from left
// to right and the first error or help request ends the parse, so a bad option before "--help"
// wins over the help text.
CliOutcome parse_serve(const std::vector<std::string>& args, std::size_t start) {
  ServeArgs out;
  // The result is dereferenced unchecked, so DEFAULT_ADDR must stay a literal that
  // parse_socket_addr accepts.
  out.addr = *parse_socket_addr(config::DEFAULT_ADDR);
  // Counts uses by position in OPTIONS, not by the numeric value of Opt, so the two orders need
  // not agree.
  std::array<int, OPTIONS.size()> seen{};
  bool options_ended = false;

  for (std::size_t i = start; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!options_ended && a == "--") {
      options_ended = true;
      continue;
    }
    // serve takes no positional arguments, so anything after "--" is refused, a second "--"
    // included. The size test catches "" and a lone "-", and makes reading a[1] below valid.
    if (options_ended || a.size() < 2 || a[0] != '-') {
      return failure("unexpected argument '" + util::to_utf8_lossy(a) + "' found", SERVE_USAGE);
    }
    if (a == "-h") return print(serve_help());
    if (a[1] != '-') return failure("unexpected argument '" + util::to_utf8_lossy(a) + "' found", SERVE_USAGE);

    const std::size_t eq = a.find('=');
    const std::string_view name = std::string_view(a).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    // Being optional, this tells "--log=", which has an empty value, from "--log", whose value is
    // the next argument.
    std::optional<std::string> joined;
    if (eq != std::string::npos) joined = a.substr(eq + 1);

    // Help is handled before the table lookup because it has no row in OPTIONS.
    if (name == "help") {
      if (joined) {
        return failure("unexpected value '" + util::to_utf8_lossy(*joined) + "' for '--help' found; no more were expected",
                       SERVE_USAGE);
      }
      return print(serve_help());
    }
    const OptionInfo* o = nullptr;
    std::size_t index = 0;
    for (; index < OPTIONS.size(); ++index) {
      if (OPTIONS[index].name == name) {
        o = &OPTIONS[index];
        break;
      }
    }
    if (!o) {
      return failure("unexpected argument '" + util::to_utf8_lossy(eq == std::string::npos ? a : a.substr(0, eq)) +
                         "' found",
                     SERVE_USAGE);
    }
    // The count is raised after it is read, so the first use sees 0 and passes, and the second
    // sees 1 and fails unless the option is repeatable.
    if (seen[index]++ && !o->repeatable) {
      return failure("the argument '" + display(*o) + "' cannot be used multiple times", SERVE_USAGE);
    }

    // This branch sets allow_public_http without looking at the id, so it holds only while a
    // single row has an empty value_name.
    if (o->value_name.empty()) {  // the one flag
      if (joined) {
        return failure("unexpected value '" + util::to_utf8_lossy(*joined) + "' for '" + display(*o) +
                           "' found; no more were expected",
                       SERVE_USAGE);
      }
      out.allow_public_http = true;
      continue;
    }

    std::string value;
    if (joined) {
      value = *joined;
    } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
      // Moving the index on consumes the value, so the loop does not read it again as an argument.
      value = args[++i];
    } else {
      return failure("a value is required for '" + display(*o) + "' but none was supplied", SERVE_USAGE);
    }

    auto invalid = [&](std::string_view reason) {
      return failure("invalid value '" + util::to_utf8_lossy(value) + "' for '" + display(*o) + "': " +
                         std::string(reason),
                     SERVE_USAGE);
    };
    if (is_path_opt(o->id)) {
      if (value.empty()) return failure("a value is required for '" + display(*o) + "' but none was supplied", SERVE_USAGE);
    } else if (!util::is_valid_utf8(value)) {
      return failure("invalid UTF-8 was detected in one or more arguments", SERVE_USAGE);
    }

    switch (o->id) {
      case Opt::Addr: {
        auto ep = parse_socket_addr(value);
        if (!ep) return invalid("invalid socket address syntax");
        out.addr = *ep;
        break;
      }
      case Opt::Data: out.data = value; break;
      // Uses add up in the order given, and a value containing commas is stored whole here.
      case Opt::Token: out.tokens.push_back(value); break;
      case Opt::TokensFile: out.tokens_file = value; break;
      case Opt::MaxBlockingThreads:
        // The number is written straight into `out`; on failure the whole of `out` is dropped with
        // the early return.
        if (auto why = parse_unsigned(value, out.max_blocking_threads)) return invalid(*why);
        break;
      case Opt::RateLimit:
        if (auto why = parse_unsigned(value, out.rate_limit)) return invalid(*why);
        break;
      // The flag has already been dealt with above and does not get here. Since the switch has no
      // default, this case lets a compiler warning point out an id that lacks one.
      case Opt::AllowPublicHttp: break;
      case Opt::OrgBrain: out.org_brain = value; break;
      case Opt::ReposFile: out.repos_file = value; break;
      case Opt::CheckoutDir: out.checkout_dir = value; break;
      case Opt::TlsCert: out.tls_cert = value; break;
      case Opt::TlsKey: out.tls_key = value; break;
      case Opt::Reranker: out.reranker = value; break;
      case Opt::Log: out.log = value; break;
    }
  }

  // These checks run after the loop, so options may come in any order and "serve --help" works
  // without --data. Missing options are gathered and reported together: --repos-file alone yields
  // both "--data <DATA>" and "--checkout-dir <CHECKOUT_DIR>".
  std::vector<Opt> missing;
  // An empty path means --data was not given, since the loop has already refused an empty value
  // for it.
  if (out.data.empty()) missing.push_back(Opt::Data);
  if (out.repos_file && !out.checkout_dir) missing.push_back(Opt::CheckoutDir);
  if (out.checkout_dir && !out.repos_file) missing.push_back(Opt::ReposFile);
  if (out.tls_cert && !out.tls_key) missing.push_back(Opt::TlsKey);
  if (out.tls_key && !out.tls_cert) missing.push_back(Opt::TlsCert);
  if (!missing.empty()) {
    std::string m = "the following required arguments were not provided:";
    for (Opt id : missing) m += "\n  " + display(option_info(id));
    return failure(m, SERVE_USAGE);
  }

  CliOutcome r;
  // Among the outcomes built in this file only this one carries args, which is how a caller can
  // tell that there is a server to start.
  r.args = std::move(out);
  return r;
}

std::string version_text() {
  return std::string(PROGRAM_NAME) + " " + std::string(PROGRAM_VERSION) + "\n";
}

}  // namespace

std::string top_level_help() {
  return "Server-hosted Morvane brain over HTTP MCP (repo-keyed).\n"
         "\n" +
         std::string(TOP_USAGE) +
         "\n"
         "\n"
         "Commands:\n"
         "  serve  Serve the HTTP MCP brain\n"
         "  help   Print this message or the help of the given subcommand(s)\n"
         "\n"
         "Options:\n"
         "  -h, --help     Print help\n"
         "  -V, --version  Print version\n";
}

std::string serve_help() {
  std::string h = "Serve the HTTP MCP brain\n\n" + std::string(SERVE_USAGE) + "\n\nOptions:\n";
  for (const OptionInfo& o : OPTIONS) {
    h += "      " + display(o) + "\n";
    h += "          " + std::string(o.help) + "\n";
    // A default line appears only for rows with a default text, so an option without one shows its
    // help alone.
    if (!o.default_text.empty()) h += "\n          [default: " + std::string(o.default_text) + "]\n";
    h += "\n";
  }
  h += "  -h, --help\n          Print help\n";
  return h;
}

// Expects the arguments without the program name, so args[0] is the command. With none, the help
// text goes to the error stream with exit code 2, unlike "--help", which yields it as normal
// output with code 0.
CliOutcome parse_command_line(const std::vector<std::string>& args) {
  if (args.empty()) {
    CliOutcome r;
    r.exit_code = 2;
    r.err = top_level_help();
    return r;
  }
  const std::string& first = args[0];
  // Help and version requests answer at once, and arguments after them are not looked at.
  if (first == "-h" || first == "--help") return print(top_level_help());
  if (first == "-V" || first == "--version") return print(version_text());
  if (first == "serve") return parse_serve(args, 1);
  if (first == "help") {
    // "help" and "help help" give the same text. A third word is refused by name, so "help serve
    // x" complains about x.
    if (args.size() == 1 || args[1] == "help") {
      if (args.size() > 2) return failure("unexpected argument '" + util::to_utf8_lossy(args[2]) + "' found", TOP_USAGE);
      return print(top_level_help());
    }
    if (args[1] == "serve") {
      if (args.size() > 2) return failure("unexpected argument '" + util::to_utf8_lossy(args[2]) + "' found", TOP_USAGE);
      return print(serve_help());
    }
    return failure("unrecognized subcommand '" + util::to_utf8_lossy(args[1]) + "'", TOP_USAGE);
  }
  // A leading dash only changes the wording: "-x" is an unexpected argument, while "run" or an
  // empty string is an unrecognized subcommand.
  if (!first.empty() && first[0] == '-') {
    return failure("unexpected argument '" + util::to_utf8_lossy(first) + "' found", TOP_USAGE);
  }
  return failure("unrecognized subcommand '" + util::to_utf8_lossy(first) + "'", TOP_USAGE);
}

}  // namespace morvane::remote
