// Loads one tokenizer.json (with its companion files when they lie beside
// it) and prints what the load cost: the file's size, the growth of the
// peak resident memory over the resident memory before the file was read,
// the wall time of the load and the time to encode the text "x". Used by
// bench/tokenizer_load.sh.
// Usage: tokenizer_load DIR_OR_FILE
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/util/error.h"
#include "core/util/fs.h"
#include "embed/tokenizer/tokenizer.h"

namespace {

// A field of /proc/self/status, in KiB.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tokenizer_load DIR_OR_FILE\n");
    return 2;
  }
  std::filesystem::path path = argv[1];
  std::filesystem::path dir = std::filesystem::is_directory(path) ? path : path.parent_path();
  std::filesystem::path file = std::filesystem::is_directory(path) ? path / "tokenizer.json" : path;
  const auto bytes = std::filesystem::file_size(file);
  const long before = status_kib("VmRSS");
  // Start the peak over from here.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const auto start = std::chrono::steady_clock::now();
  std::string outcome = "loaded";
  double load_seconds = 0.0;
  double encode_ms = -1.0;
  try {
    morvane::embed::Tokenizer tok = std::filesystem::is_directory(path)
                                        ? morvane::embed::Tokenizer::from_files(dir)
                                        : [&] {
                                            morvane::embed::TokenizerFiles files;
                                            files.tokenizer_json = morvane::util::read_file(file);
                                            return morvane::embed::Tokenizer::from_json(files);
                                          }();
    load_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A one-character text: what every added token and rule costs an
    // encode whatever the text.
    const auto encode_start = std::chrono::steady_clock::now();
    const auto x = tok.encode("x");
    encode_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - encode_start).count();
    const auto e = tok.encode("The quick brown fox jumps over the lazy dog.");
    outcome += " (" + std::to_string(e.size()) + " tokens; \"x\": " + std::to_string(x.size()) + ")";
  } catch (const morvane::Error& e) {
    load_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    outcome = std::string("refused: ") + e.what();
  }
  const long peak = status_kib("VmHWM");
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  const double growth = static_cast<double>(peak - before) / 1024.0;
  char encode[32] = "-";
  if (encode_ms >= 0.0) std::snprintf(encode, sizeof encode, "%.2f ms", encode_ms);
  std::printf("%-44s %9.2f MiB  peak growth %9.1f MiB (%6.1fx)  load %7.2f s  encode \"x\" %10s  %.200s\n",
              file.filename().c_str(), mib, growth, growth / mib, load_seconds, encode, outcome.c_str());
  return 0;
}
