// A brain database that another program wrote or damaged: the tool calls
// that read it (status, listing, search, context, a write) each end in an
// answer or an error of their own, valid UTF-8; none ends the process.
//
// The input is a list of patches to a real brain (made once, with a few
// memories), so that mutations reach past SQLite's header checks into its
// pages, the schema and the full-text index. Each patch is a 4-byte little-
// endian offset (taken modulo the file's size), a length byte and that many
// bytes. An input that begins with SQLite's own header is taken as the whole
// file instead.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "brain/project.h"
#include "core/paths.h"
#include "core/util/error.h"
#include "core/util/fs.h"
#include "core/util/json.h"
#include "embed/engine_factory.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/scratch_dir.h"
#include "fuzz/tool_layer_env.h"
#include "mcp/dispatch.h"
#include "remote/catalog.h"

namespace {

namespace fs = std::filesystem;
using morvane::util::Json;

constexpr std::string_view SQLITE_HEADER{"SQLite format 3\0", 16};

fs::path brain_root() { return morvane::fuzz::scratch_dir() / "brain"; }

const morvane::mcp::ToolAllowlist& allowlist() {
  static const morvane::mcp::ToolAllowlist list = [] {
    morvane::mcp::ToolAllowlist l;
    for (std::string_view name : morvane::remote::catalog::allowlist(false)) l.names.emplace_back(name);
    return l;
  }();
  return list;
}

Json call(const char* tool, Json arguments) {
  return morvane::mcp::dispatch("tools/call", Json{{"name", tool}, {"arguments", std::move(arguments)}},
                                brain_root(), {}, &allowlist());
}

// The calls made on every brain; the write last, so the reads see the file
// as it was given.
void exercise() {
  const std::vector<std::pair<const char*, Json>> calls = {
      {"morvane_brain_status", Json::object()},
      {"morvane_brain_memory_list", Json{{"limit", 5}}},
      {"morvane_brain_memory_search", Json{{"query", "tests release"}, {"limit", 5}}},
      {"morvane_brain_context", Json{{"query", "how do I run the tests before a release"}, {"budget_tokens", 400}}},
      {"morvane_brain_memory_add",
       Json{{"scope", "project"}, {"kind", "command"}, {"text", "Run make lint before pushing."}}},
  };
  for (const auto& [tool, arguments] : calls) {
    try {
      (void)call(tool, arguments);
    } catch (const morvane::Error& e) {
      morvane::fuzz::check_error_text(e.what());
    }
  }
}

// A brain with a few memories, as its bytes once every connection is closed.
const std::string& template_brain() {
  static const std::string bytes = [] {
    const fs::path root = brain_root();
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root);
    morvane::brain::init_project_at_root(root, false);
    for (const char* text : {"Use make test to run the suite before a release.",
                             "The release checklist lives in docs/release.md; tag after CI is green.",
                             "Prefer small commits with an area prefix in the message."}) {
      (void)call("morvane_brain_memory_add", Json{{"scope", "project"}, {"kind", "command"}, {"text", text}});
    }
    return morvane::util::read_file(morvane::core::ProjectPaths::at_root(root).brain_db_path);
  }();
  return bytes;
}

std::string patched(const uint8_t* data, std::size_t size) {
  std::string file = template_brain();
  std::size_t at = 0;
  while (at + 5 <= size && !file.empty()) {
    std::uint32_t offset = static_cast<std::uint32_t>(data[at]) | static_cast<std::uint32_t>(data[at + 1]) << 8 |
                           static_cast<std::uint32_t>(data[at + 2]) << 16 |
                           static_cast<std::uint32_t>(data[at + 3]) << 24;
    std::size_t length = data[at + 4];
    at += 5;
    length = std::min(length, size - at);
    std::size_t where = offset % file.size();
    std::size_t fits = std::min(length, file.size() - where);
    file.replace(where, fits, reinterpret_cast<const char*>(data + at), fits);
    at += length;
  }
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  morvane::fuzz::set_up_tool_layer_process();
  (void)template_brain();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string file =
      input.substr(0, SQLITE_HEADER.size()) == SQLITE_HEADER ? std::string(input) : patched(data, size);

  // The whole state folder is laid anew, as another program would leave
  // it: the database alone, no journal beside it. The new file is renamed
  // into place, as a copy made elsewhere would arrive.
  const auto paths = morvane::core::ProjectPaths::at_root(brain_root());
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::error_code ec;
    fs::remove(paths.brain_db_path.string() + suffix, ec);
  }
  const fs::path incoming = paths.state_dir / "incoming.db";
  morvane::fuzz::write_file(incoming, file);
  fs::rename(incoming, paths.brain_db_path);
  exercise();
  return 0;
}
