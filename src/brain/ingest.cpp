/*
 * Works in two phases: a tree walk that gathers accepted files in memory, then one database
 * transaction that swaps them in. For each entry the cheap name tests run first, then the bounded
 * read, the content test, and last the hashing, redaction and manifest summary. The order matters,
 * since names refused early are never opened and the manifest preview is cut from the snippet only
 * after redaction. A single read buffer is shared by all entries of a walk. Because writing starts
 * only after the walk has ended, a failure while gathering leaves the earlier rows untouched.
 */
#include "brain/ingest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "brain/redact.h"
#include "brain/walk/walker.h"
#include "core/util/blake3_hash.h"
#include "core/util/error.h"
#include "core/util/fs.h"
#include "core/util/json.h"
#include "core/util/time_text.h"
#include "core/util/utf8.h"

namespace morvane::brain::ingest {
namespace {

namespace fs = std::filesystem;

// Names left out of every walk, with everything below them.
constexpr std::array<std::string_view, 10> BUILTIN_SKIP_NAMES = {
    ".git", ".morvane", "node_modules", "target", "dist", "build", ".next", "vendor", ".venv", "__pycache__"};

// Entries must be lower case and without the dot, since has_binary_extension lowers the path
// before comparing; an upper-case entry would never match.
constexpr std::array<std::string_view, 24> BINARY_EXTENSIONS = {
    "gz",  "xz",  "7z",  "png", "jpg", "gif", "ico", "pdf", "zip", "rar",  "exe",  "dll",
    "pdb", "mp3", "mp4", "mov", "avi", "ttf", "otf", "jpeg", "webp", "wasm", "woff", "woff2"};

struct Signature {
  std::string_view bytes;
};
// The lengths are given explicitly, so they must match the bytes written. The ELF literal is split
// in two because a hex escape takes as many hex digits as follow it: unsplit, the "E" would be
// read as part of the escape.
const std::array<Signature, 6> BINARY_SIGNATURES = {{
    {std::string_view("\x7f" "ELF", 4)},
    {std::string_view("MZ", 2)},
    {std::string_view("%PDF", 4)},
    {std::string_view("PK\x03\x04", 4)},
    {std::string_view("\x89PNG", 4)},
    {std::string_view("\xff\xd8\xff", 3)},
}};

struct LanguageRow {
  std::string_view ext;
  std::string_view word;
};
// Matched without lower-casing, unlike the binary extensions: "a.md" gives "markdown" while "A.MD"
// gives "unknown".
constexpr std::array<LanguageRow, 18> LANGUAGES = {{
    {"rs", "rust"},       {"js", "javascript"}, {"mjs", "javascript"}, {"cjs", "javascript"},
    {"jsx", "javascript"}, {"ts", "typescript"}, {"tsx", "typescript"}, {"py", "python"},
    {"go", "go"},         {"md", "markdown"},   {"mdx", "markdown"},   {"yml", "yaml"},
    {"yaml", "yaml"},     {"toml", "toml"},     {"json", "json"},      {"html", "html"},
    {"css", "css"},       {"sql", "sql"},
}};
constexpr std::string_view UNKNOWN_LANGUAGE = "unknown";

struct ManifestRow {
  std::string_view file_name;
  std::string_view kind;
};
// Compared with the last path component in exact case, so "sub/package.json" is a manifest too,
// and "cargo.toml" is not.
constexpr std::array<ManifestRow, 4> MANIFESTS = {{
    {"go.mod", "go_mod"},
    {"Cargo.toml", "cargo"},
    {"package.json", "package_json"},
    {"pyproject.toml", "pyproject"},
}};

// Each statement takes the root text as its only parameter, so rows stored under other roots
// survive. A new table filled by store needs its own entry here, or repeated ingests would pile up
// rows in it.
constexpr const char* DELETE_STATEMENTS[] = {
    "DELETE FROM repo_files WHERE repo_root = ?1",
    "DELETE FROM repo_files_fts WHERE repo_root = ?1",
    "DELETE FROM repo_manifests WHERE repo_root = ?1",
    "DELETE FROM repo_manifests_fts WHERE repo_root = ?1",
};
constexpr const char* INSERT_FILE =
    "INSERT INTO repo_files (repo_root, path, hash, size, mtime, language_guess, snippet) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr const char* INSERT_FILE_FTS =
    "INSERT INTO repo_files_fts (repo_root, path, snippet, language_guess) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* INSERT_MANIFEST =
    "INSERT INTO repo_manifests (repo_root, manifest_path, manifest_kind, parsed_summary_json, hash, mtime) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr const char* INSERT_MANIFEST_FTS =
    "INSERT INTO repo_manifests_fts (repo_root, manifest_path, manifest_kind, parsed_summary_json) "
    "VALUES (?1, ?2, ?3, ?4)";

std::string_view last_component(std::string_view rel_path) {
  const std::size_t slash = rel_path.rfind('/');
  return slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
}

// Looks at the whole path, not just the last component: "a.b/Makefile" yields "b/Makefile", which
// matches no table row.
std::string_view extension_of(std::string_view rel_path) {
  const std::size_t dot = rel_path.rfind('.');
  return dot == std::string_view::npos ? rel_path : rel_path.substr(dot + 1);
}

// Changes only A to Z and leaves other bytes alone, so the result does not depend on the locale
// and multi-byte UTF-8 characters stay intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size test must come first: without it the unsigned subtraction would wrap for an `s` shorter
// than `p`, and substr would throw.
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's
// civil_from_days), valid far beyond the years we accept.
void civil_from_days(long long z, long long& y, unsigned& m, unsigned& d) {
  // Moves the origin to 1 March of year 0, so that a leap day falls at the end of a counted year.
  // Day 0 traced: z = 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, which gives day 1, month
  // 1 and, after the last step, year 1970.
  z += 719468;
  // Division truncates toward zero, so negative values are shifted first to round down; this keeps
  // doe within 0..146096.
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the counted year that began the March before, hence the extra
  // year.
  if (m <= 2) ++y;
}

// RFC 3339 UTC text of a file time; nullopt for a year outside 0..9999,
// which the text cannot hold.
std::optional<std::string> mtime_text(const timespec& ts) {
  const long long secs = ts.tv_sec;
  long long days = secs / 86400;
  long long rem = secs % 86400;
  // Times before 1970 leave a negative remainder. For -1 second, days 0 and rem -1 become days -1
  // and rem 86399, printed as 1969-12-31T23:59:59Z.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  long long year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  if (year < 0 || year > 9999) return std::nullopt;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", year, month, day, rem / 3600,
                (rem / 60) % 60, rem % 60);
  std::string out = buf;
  long nanos = ts.tv_nsec;
  // Whole seconds get no fraction at all. Otherwise nine digits are padded first and trailing
  // zeros dropped after: 500000000 ns becomes ".5" and 1000 ns becomes ".000001".
  if (nanos > 0 && nanos < 1000000000L) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09ld", nanos);
    std::string f = frac;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

std::string root_text(const fs::path& p) { return util::path_text(p); }

// Skip stands for every reason a file is not taken, from a failed open to an oversized file; the
// caller only counts it, so the cause is not kept.
enum class ReadOutcome { Ok, Skip };

// Opens `name` below `dir_fd` without following a link (non-blocking, so a
// pipe swapped in after the listing cannot hang us), checks on the
// descriptor that it is a regular file within the limit, and reads at most
// limit + 1 bytes into `buf`.
ReadOutcome read_entry(int dir_fd, const char* name, std::uint64_t limit, std::string& buf, struct stat& st) {
  const int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ReadOutcome::Skip;
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return ReadOutcome::Skip;
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit) return ReadOutcome::Skip;
  // The extra byte tells a file of exactly `limit` bytes from a longer one. The addition cannot
  // wrap for the caller here, which caps the limit at MAX_FILE_BYTES_CEILING.
  const std::size_t want = static_cast<std::size_t>(limit) + 1;
  buf.clear();
  // Start from the reported size; a file that grew meanwhile grows the
  // buffer up to the one byte past the limit that proves it.
  buf.resize(std::min<std::size_t>(want, static_cast<std::size_t>(st.st_size) + 1));
  std::size_t have = 0;
  for (;;) {
    // A full buffer does not yet mean end of file. A steady 10-byte file gets 11 bytes of room:
    // the first read typically returns 10, the next returns 0 and ends the loop without growing.
    // Only at limit + 1 bytes does reading stop early, and the check after the loop then refuses
    // the file.
    if (have == buf.size()) {
      if (buf.size() >= want) break;
      buf.resize(std::min<std::size_t>(want, buf.size() * 2 + 4096));
    }
    const ssize_t n = read(fd, buf.data() + have, buf.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadOutcome::Skip;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  buf.resize(have);
  if (have > limit) return ReadOutcome::Skip;
  return ReadOutcome::Ok;
}

// The redacted snippet: the first SNIPPET_BYTES bytes as text (a character
// cut at the edge becomes U+FFFD). Redaction sees REDACTION_WINDOW_BYTES
// more than the head, so a secret straddling the cut is still recognised
// and replaced whole rather than stored shortened below its pattern's
// length.
std::string snippet_of(std::string_view content) {
  // Head and tail are decoded separately so that `cut` lands exactly where the head's text ends.
  // It is measured in decoded bytes and may exceed SNIPPET_BYTES, since each U+FFFD takes three
  // bytes.
  std::string text = util::to_utf8_lossy(content.substr(0, SNIPPET_BYTES));
  const std::size_t cut = text.size();
  if (content.size() > SNIPPET_BYTES) {
    text += util::to_utf8_lossy(content.substr(SNIPPET_BYTES, REDACTION_WINDOW_BYTES));
  }
  return redacted_head(text, cut);
}

// Replaces all rows of `root` with `files`. An empty list still runs the deletes, leaving the root
// without rows. `manifests` is raised as rows are inserted, before the commit, so its value counts
// only when the call returns normally.
void store(Connection& conn, const std::string& root, const std::vector<IndexedFile>& files, std::uint64_t& manifests) {
  Transaction tx(conn, TransactionKind::Deferred);
  for (const char* sql : DELETE_STATEMENTS) conn.prepare(sql).bind(1, root).run();
  Statement file = conn.prepare(INSERT_FILE);
  Statement file_fts = conn.prepare(INSERT_FILE_FTS);
  Statement manifest = conn.prepare(INSERT_MANIFEST);
  Statement manifest_fts = conn.prepare(INSERT_MANIFEST_FTS);
  for (const IndexedFile& f : files) {
    // The four insert statements are prepared once and reused, so each must be reset before it
    // takes the next row's values.
    file.reset();
    file.bind(1, root).bind(2, f.path).bind(3, f.hash).bind(4, static_cast<std::int64_t>(f.size));
    file.bind(5, f.mtime).bind(6, f.language_guess).bind(7, f.snippet).run();
    file_fts.reset();
    file_fts.bind(1, root).bind(2, f.path).bind(3, f.snippet).bind(4, f.language_guess).run();
    if (f.manifest) {
      const ManifestRecord& m = *f.manifest;
      manifest.reset();
      manifest.bind(1, root).bind(2, m.manifest_path).bind(3, m.manifest_kind).bind(4, m.parsed_summary_json);
      manifest.bind(5, m.hash).bind(6, m.mtime).run();
      manifest_fts.reset();
      manifest_fts.bind(1, root).bind(2, m.manifest_path).bind(3, m.manifest_kind).bind(4, m.parsed_summary_json).run();
      ++manifests;
    }
  }
  tx.commit();
}

}  // namespace

bool looks_binary(std::string_view content) {
  // substr clamps to the content's length, so short and empty content needs no separate case here
  // or in the signature test.
  if (content.substr(0, BINARY_SCAN_BYTES).find('\0') != std::string_view::npos) return true;
  for (const Signature& s : BINARY_SIGNATURES) {
    if (starts_with(content, s.bytes)) return true;
  }
  return false;
}

std::string_view language_guess(std::string_view rel_path) {
  const std::string_view ext = extension_of(rel_path);
  for (const LanguageRow& row : LANGUAGES) {
    if (row.ext == ext) return row.word;
  }
  return UNKNOWN_LANGUAGE;
}

bool is_sensitive_name(std::string_view rel_path) {
  // Lower-casing makes "ID_RSA.pub" match by prefix. ".env.example" matches as well, while
  // ".envrc" does not, because the prefix includes the second dot.
  const std::string name = ascii_lower(last_component(rel_path));
  return name == ".env" || starts_with(name, ".env.") || ends_with(name, ".pem") || ends_with(name, ".key") ||
         starts_with(name, "id_rsa");
}

bool has_binary_extension(std::string_view rel_path) {
  // Kept in a named local because `ext` is a view into it.
  const std::string lower = ascii_lower(rel_path);
  const std::string_view ext = extension_of(lower);
  return std::find(BINARY_EXTENSIONS.begin(), BINARY_EXTENSIONS.end(), ext) != BINARY_EXTENSIONS.end();
}

std::optional<ManifestRecord> manifest_record(std::string_view rel_path, std::string_view snippet,
                                              std::string_view hash, std::string_view mtime) {
  const std::string_view name = last_component(rel_path);
  const auto row = std::find_if(MANIFESTS.begin(), MANIFESTS.end(),
                                [&](const ManifestRow& r) { return r.file_name == name; });
  if (row == MANIFESTS.end()) return std::nullopt;

  std::string preview;
  std::size_t start = 0;
  // "a\r\nb\n" gives "a\nb": separators go between lines, and a final newline adds no empty line.
  // Blank lines in the middle are kept and count toward the limit. A last line without "\n" keeps
  // a trailing "\r".
  for (std::size_t lines = 0; lines < MANIFEST_PREVIEW_LINES && start < snippet.size(); ++lines) {
    std::size_t end = snippet.find('\n', start);
    std::string_view line = snippet.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (lines > 0) preview += '\n';
    preview += line;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  util::OrderedJson summary = util::OrderedJson::object();
  summary["kind"] = std::string(row->kind);
  summary["path"] = std::string(rel_path);
  summary["preview"] = std::move(preview);

  ManifestRecord record;
  record.manifest_path = std::string(rel_path);
  record.manifest_kind = std::string(row->kind);
  record.parsed_summary_json = util::json_compact(summary);
  record.hash = std::string(hash);
  record.mtime = std::string(mtime);
  return record;
}

RepoIngestSummary ingest_repo(Connection& conn, const std::filesystem::path& root_arg,
                              const core::ProjectConfig& config, const std::optional<std::string>& stored_root) {
  // With a null buffer realpath allocates the result, which is why it is freed once copied into
  // `root`.
  char* resolved = realpath(root_arg.c_str(), nullptr);
  if (resolved == nullptr) throw Error(os_error_text(errno));
  const fs::path root(resolved);
  std::free(resolved);

  // A handful of names: a linear scan beats hashing each entry's name.
  std::vector<std::string> skip(BUILTIN_SKIP_NAMES.begin(), BUILTIN_SKIP_NAMES.end());
  for (const std::string& name : config.ingestion.extra_skip_dirs) {
    if (std::find(skip.begin(), skip.end(), name) == skip.end()) skip.push_back(name);
  }
  // The configuration can lower these limits but not raise them past the ceilings. A byte limit of
  // 0 admits only empty files.
  const std::uint64_t byte_limit = std::min(config.ingestion.max_file_bytes, MAX_FILE_BYTES_CEILING);
  const std::uint64_t file_cap = std::min(config.ingestion.max_total_files, MAX_TOTAL_FILES_CEILING);

  RepoIngestSummary summary;
  summary.repo_root = root;
  std::vector<IndexedFile> files;
  std::string buf;

  walk::WalkOptions options;
  // Hidden entries are walked, so dot files can be indexed; this is why the skip list names ".git"
  // and ".venv" and why ".env" names are tested per file.
  options.skip_hidden = false;
  options.parents = true;
  options.skip_name = [&skip](std::string_view name) { return std::find(skip.begin(), skip.end(), name) != skip.end(); };
  walk::walk(root, options, [&](const walk::WalkEntry& e) {
    if (!e.error.empty()) {
      ++summary.skipped_files;
      return walk::Visit::Continue;
    }
    if (e.depth == 0) return walk::Visit::Continue;
    if (e.type == walk::EntryType::None) {
      ++summary.skipped_files;
      return walk::Visit::Continue;
    }
    if (e.type != walk::EntryType::File) return walk::Visit::Continue;
    // Checked before the entry is examined or counted, so files beyond the cap do not appear in
    // skipped_files.
    if (files.size() >= file_cap) return walk::Visit::Stop;
    if (!util::is_valid_utf8(e.rel) || is_sensitive_name(e.rel) || has_binary_extension(e.rel)) {
      ++summary.skipped_files;
      return walk::Visit::Continue;
    }
    // openat needs a terminated string, which a string_view does not promise.
    const std::string name(e.name);
    struct stat st {};
    if (read_entry(e.parent_fd, name.c_str(), byte_limit, buf, st) != ReadOutcome::Ok || looks_binary(buf)) {
      ++summary.skipped_files;
      return walk::Visit::Continue;
    }
    std::optional<std::string> mtime = mtime_text(st.st_mtim);
    if (!mtime) {
      ++summary.skipped_files;
      return walk::Visit::Continue;
    }
    IndexedFile f;
    f.path = std::string(e.rel);
    f.hash = util::blake3_hex(buf);
    f.size = static_cast<std::uint64_t>(st.st_size);
    f.mtime = std::move(*mtime);
    f.language_guess = std::string(language_guess(f.path));
    // Must precede the manifest step, which builds its preview from this redacted text instead of
    // the raw buffer.
    f.snippet = snippet_of(buf);
    f.manifest = manifest_record(f.path, f.snippet, f.hash, f.mtime);
    files.push_back(std::move(f));
    return walk::Visit::Continue;
  });

  // `stored_root` changes only the text the rows are keyed by; summary.repo_root remains the
  // directory that was walked.
  store(conn, stored_root ? *stored_root : root_text(root), files, summary.manifests);
  summary.indexed_files = files.size();
  return summary;
}

}  // namespace morvane::brain::ingest
