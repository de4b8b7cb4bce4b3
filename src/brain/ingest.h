// Repository ingest: the index of a repository's text files and package
// manifests that retrieval searches (tables repo_files, repo_manifests and
// their full-text twins). An ingest walks the tree with the ignore-aware
// walker, keeps regular text files within the configured limits, leaves out
// secret-bearing names, binary extensions and binary content, and replaces
// every earlier row of the same repository root in one transaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "brain/sqlite.h"
#include "core/config.h"

namespace morvane::brain {

// The outcome of one ingest. Callers that report it as JSON use the field
// names as keys.
struct RepoIngestSummary {
  std::filesystem::path repo_root;  // canonical path of the walked root
  std::uint64_t indexed_files = 0;  // files stored
  std::uint64_t skipped_files = 0;  // entries counted as skipped
  std::uint64_t manifests = 0;      // manifest rows stored
};

// One recognised package manifest.
struct ManifestRecord {
  std::string manifest_path;        // relative path
  std::string manifest_kind;        // "go_mod", "cargo", "package_json", "pyproject"
  std::string parsed_summary_json;  // {"kind","path","preview"}, compact, in that order
  std::string hash;
  std::string mtime;
};

// One gathered file.
struct IndexedFile {
  std::string path;            // relative path, components joined with "/"
  std::string hash;            // BLAKE3 of the whole content, lower-case hex
  std::uint64_t size = 0;      // length from the file's metadata
  std::string mtime;           // RFC 3339 UTC
  std::string language_guess;  // see language_guess
  std::string snippet;         // redacted text of the first 4096 bytes
  std::optional<ManifestRecord> manifest;
};

namespace ingest {

// Files longer than this are never read, whatever the configuration says.
inline constexpr std::uint64_t MAX_FILE_BYTES_CEILING = 2097152;
// No ingest stores more files than this.
inline constexpr std::uint64_t MAX_TOTAL_FILES_CEILING = 100000;
inline constexpr std::size_t SNIPPET_BYTES = 4096;
// How far past the snippet's cut redaction looks. Every pattern needs far
// fewer bytes than this to recognise a secret that begins before the cut
// (the longest fixed form, a fine-grained GitHub token, takes 61; a PEM
// block without its end marker in sight runs to the window's end); only a
// single unbroken run of this length (a JWT segment, a URL password, blanks
// after a keyword) could carry a match past it.
inline constexpr std::size_t REDACTION_WINDOW_BYTES = 4096;
inline constexpr std::size_t BINARY_SCAN_BYTES = 8192;
inline constexpr std::size_t MANIFEST_PREVIEW_LINES = 12;

// True when a zero byte occurs in the first 8192 bytes, or the content
// begins with an ELF, DOS/Windows executable, PDF, ZIP, PNG or JPEG
// signature. Empty content is not binary. Pure.
bool looks_binary(std::string_view content);

// The language word of a relative path, from the text after its last "."
// (the whole path when it holds none), compared exactly as found: "rust",
// "javascript", "typescript", "python", "go", "markdown", "yaml", "toml",
// "json", "html", "css", "sql" or "unknown". Pure.
std::string_view language_guess(std::string_view rel_path);

// True for file names (last component) ".env", ".env.*", "*.pem", "*.key"
// and "id_rsa*", compared after ASCII lower-casing. Pure.
bool is_sensitive_name(std::string_view rel_path);

// True when the text after the last "." of the ASCII-lower-cased relative
// path (the whole path when it holds none) is one of the 24 binary
// extensions (png, zip, woff2, ...). Pure.
bool has_binary_extension(std::string_view rel_path);

// The manifest record of a file whose name (last component, exact case) is
// go.mod, Cargo.toml, package.json or pyproject.toml; nullopt otherwise.
// The preview is the first 12 lines of `snippet` ("\r\n" read as a line
// end) joined with "\n". Pure.
std::optional<ManifestRecord> manifest_record(std::string_view rel_path, std::string_view snippet,
                                              std::string_view hash, std::string_view mtime);

// Walks `root` and replaces the rows of the repository root text in one
// transaction on `conn` (read-write, not inside a transaction). The root
// text is the canonical root with invalid UTF-8 replaced, unless
// `stored_root` gives the text to store the rows under (a server keeps a
// repository's rows under its brain's root while walking a separate
// checkout). Takes no lock and records no event: callers hold the project
// writer lock. Every problem with a single entry only counts it as skipped;
// throws morvane::Error with the cause alone (no context) when the root
// cannot be canonicalised (nothing is read or written then), or the
// database error (the transaction is rolled back, earlier rows stay).
// Files are opened without following links, non-blocking, and checked to be
// regular on the descriptor. Runs on the calling thread.
RepoIngestSummary ingest_repo(Connection& conn, const std::filesystem::path& root, const core::ProjectConfig& config,
                              const std::optional<std::string>& stored_root = std::nullopt);

}  // namespace ingest

// The workspace road: opens the project discovered from `start` for writing
// and ingests its root inside an admin run ("repo ingest", lock label
// "brain ingest-repo"), recording a "repo.ingested" event with the counts.
// Throws the errors of opening the project, the lock, the ingest and the
// event batch unchanged. When the ingest fails no event is recorded; when
// the events fail the committed rows stay.
RepoIngestSummary ingest_repo(const std::filesystem::path& start);

// The server road: opens the brain at `brain_root` without discovery and
// ingests `checkout_dir` (canonicalised; taken unchanged when that fails) in
// an admin run whose repository root is the checkout (lock label "brain
// ingest-repo (remote)"). The rows are stored under the canonical brain
// root's text, the root that retrieval and the status tool look up.
RepoIngestSummary ingest_repo_at_root(const std::filesystem::path& brain_root,
                                      const std::filesystem::path& checkout_dir);

}  // namespace morvane::brain
