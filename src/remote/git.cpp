#include "remote/git.h"

#include <cstdlib>

#include "core/util/error.h"
#include "core/util/process.h"
#include "core/util/text.h"
#include "core/util/utf8.h"
#include "remote/private_dirs.h"

namespace morvane::remote::git {

namespace {

bool ends_run(char32_t cp) {
  return util::is_unicode_whitespace(cp) || cp == U'"' || cp == U'\'' || cp == U'<' || cp == U'>';
}

std::string joined_args(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) {
    if (!s.empty()) s += ' ';
    s += redact_url_credentials(a);
  }
  return s;
}

std::string seconds_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  std::string s = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    while (frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  return s + "s";
}

}  // namespace

std::string redact_url_credentials(std::string_view input) {
  // Messages are text: ill-formed bytes become U+FFFD first.
  const std::string owned = util::is_valid_utf8(input) ? std::string() : util::to_utf8_lossy(input);
  const std::string_view text = owned.empty() ? input : std::string_view(owned);

  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, sep + 3 - pos));
    const std::size_t run_start = sep + 3;
    std::size_t run_end = run_start;
    for (std::size_t p = run_start;;) {
      const std::size_t before = p;
      const auto cp = util::next_scalar(text, p);
      if (!cp || ends_run(*cp)) {
        run_end = before;
        break;
      }
    }
    const std::string_view run = text.substr(run_start, run_end - run_start);
    const std::size_t at = run.find('@');
    if (at == std::string_view::npos) {
      out.append(run);
    } else {
      out.append("[redacted]@");
      out.append(run.substr(at + 1));
    }
    pos = run_end;
  }
}

void run_git(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  util::ProcessOptions options;
  options.argv.reserve(args.size() + 1);
  options.argv.push_back("git");
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // Never wait for a human: no terminal prompt for credentials, and ssh in
  // batch mode unless the operator chose an ssh command.
  options.env_set.push_back("GIT_TERMINAL_PROMPT=0");
  if (!std::getenv("GIT_SSH_COMMAND") && !std::getenv("GIT_SSH")) {
    options.env_set.push_back("GIT_SSH_COMMAND=ssh -o BatchMode=yes");
  }
  options.timeout = timeout;

  util::ProcessResult result;
  try {
    result = util::run_process(options);
  } catch (const Error& e) {
    std::string_view m = error_text(e);
    constexpr std::string_view prefix = "spawn git: ";
    if (m.substr(0, prefix.size()) == prefix) m.remove_prefix(prefix.size());
    throw Error("spawn git: " + redact_url_credentials(m));
  }
  if (result.timed_out) {
    throw Error("git " + joined_args(args) + " timed out after " + seconds_text(timeout));
  }
  if (!result.success()) {
    const std::string err = util::to_utf8_lossy(result.err);
    throw Error("git " + joined_args(args) + " failed: " + redact_url_credentials(util::trim(err)));
  }
}

std::filesystem::path ensure_checkout(const std::filesystem::path& checkout_dir, std::string_view repo_id,
                                      std::string_view url, const std::optional<std::string>& branch,
                                      std::chrono::milliseconds timeout) {
  const std::filesystem::path dest = checkout_dir / std::string(repo_id);
  if (!util::is_valid_utf8(dest.native())) throw Error("checkout path is not valid UTF-8");
  // A leading "-" would make git read the value as an option.
  if (!url.empty() && url.front() == '-') throw Error("repo url may not begin with '-'");
  if (branch) {
    if (!branch->empty() && branch->front() == '-') throw Error("branch may not begin with '-'");
    try {
      run_git({"check-ref-format", "--branch", *branch}, timeout);
    } catch (const Error& e) {
      throw Error("invalid branch name " + util::debug_quote(*branch) + ": " + std::string(error_text(e)));
    }
  }
  const std::string d = dest.native();

  std::error_code ec;
  if (std::filesystem::is_directory(dest / ".git", ec)) {
    run_git({"-C", d, "fetch", "--depth", "1", "--end-of-options", "origin", branch ? *branch : "HEAD"}, timeout);
    run_git({"-C", d, "reset", "--hard", "FETCH_HEAD"}, timeout);
    run_git({"-C", d, "clean", "-fdq"}, timeout);
    return dest;
  }

  try {
    create_private_dirs(checkout_dir);
  } catch (const Error& e) {
    throw Error("create checkout dir " + util::to_utf8_lossy(checkout_dir.native()) + ": " + std::string(error_text(e)));
  }
  std::vector<std::string> clone = {"clone", "--depth", "1"};
  if (branch) {
    clone.push_back("--branch");
    clone.push_back(*branch);
  }
  clone.push_back("--end-of-options");
  clone.emplace_back(url);
  clone.push_back(d);
  const bool existed = std::filesystem::exists(std::filesystem::symlink_status(dest, ec));
  try {
    run_git(clone, timeout);
  } catch (const Error&) {
    // git removes a destination it created when it fails, but not when it is
    // killed at the time limit; a half-written `.git` left behind would turn
    // every later ingest into a failing fetch. Remove what this clone made.
    if (!existed) std::filesystem::remove_all(dest, ec);
    throw;
  }
  return dest;
}

}  // namespace morvane::remote::git
