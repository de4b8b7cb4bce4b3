// Repository ingest of a generated tree of 20k files (mixed sizes, about a
// tenth ignored by .gitignore), in files per second, next to the baseline of
// `git ls-files --others --exclude-standard` plus reading the same files
// (`cat`) on the same tree. The tree lives in a temporary directory that is
// removed at exit.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "brain/ingest.h"
#include "brain/project.h"
#include "core/util/process.h"

namespace {

namespace fs = std::filesystem;
using namespace morvane;

constexpr int FILES = 20000;
constexpr int DIRS = 200;

class Tree {
 public:
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "morvane-bench-ingest-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    base_ = tmpl;
    root_ = base_ / "repo";
    brain_ = base_ / "brain";
    fs::create_directories(root_);
    fs::create_directories(brain_);
    run({"git", "init", "-q", root_.string()});
    std::ofstream(root_ / ".gitignore") << "*.log\nbuild-output/\n";
    std::mt19937 rng(7);
    const std::string words = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor\n";
    const char* exts[] = {".rs", ".md", ".py", ".ts", ".json", ".txt", ".go", ".toml", ".log"};
    for (int i = 0; i < FILES; ++i) {
      const int d = i % DIRS;
      fs::path dir = root_ / ("pkg" + std::to_string(d / 20)) / ("mod" + std::to_string(d));
      if (i % 97 == 0) dir = root_ / "build-output" / std::to_string(d);
      fs::create_directories(dir);
      const std::string ext = exts[rng() % 9];
      // Mostly small files, some medium, a few large.
      const unsigned r = rng() % 100;
      const std::size_t size = r < 70 ? 200 + rng() % 2000 : r < 97 ? 4000 + rng() % 30000 : 100000 + rng() % 150000;
      std::string content;
      while (content.size() < size) content += words;
      content.resize(size);
      std::ofstream(dir / ("file" + std::to_string(i) + ext), std::ios::binary) << content;
    }
    brain::init_project_at_root(brain_, false);
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  const fs::path& root() const { return root_; }
  const fs::path& brain() const { return brain_; }

  static util::ProcessResult run(std::vector<std::string> argv) {
    util::ProcessOptions o;
    o.argv = std::move(argv);
    o.max_output_bytes = 64 * 1024 * 1024;
    return util::run_process(o);
  }

 private:
  fs::path base_, root_, brain_;
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_IngestRepo(benchmark::State& state) {
  Tree& t = tree();
  brain::ProjectHandle project = brain::load_project_at_root(t.brain());
  project.config.ingestion.max_file_bytes = 2097152;
  project.config.ingestion.max_total_files = 100000;
  std::uint64_t files = 0;
  for (auto _ : state) {
    brain::RepoIngestSummary s = brain::ingest::ingest_repo(project.conn, t.root(), project.config);
    files = s.indexed_files;
    benchmark::DoNotOptimize(files);
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(files) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IngestRepo)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The baseline: list the files git would consider, then read them all.
void BM_GitLsFilesPlusCat(benchmark::State& state) {
  Tree& t = tree();
  // Counted once, outside the timing: the timed pipeline lists only once.
  util::ProcessResult listed =
      Tree::run({"git", "-C", t.root().string(), "ls-files", "--others", "--exclude-standard", "-z"});
  std::uint64_t files = 0;
  for (char c : listed.out) files += c == '\0';
  for (auto _ : state) {
    util::ProcessResult read = Tree::run(
        {"sh", "-c", "cd \"$1\" && git ls-files --others --exclude-standard -z | xargs -0 cat > /dev/null", "sh",
         t.root().string()});
    benchmark::DoNotOptimize(read.exit_code);
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(files) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GitLsFilesPlusCat)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
