// The pattern matcher and ignore files: any pattern against any path ends
// (the matcher must not backtrack without bound) and never reads outside its
// inputs; any ignore file parses.
#include <cstdint>
#include <string>

#include "brain/walk/ignore_rules.h"
#include "brain/walk/wildmatch.h"
#include "fuzz/fuzz_input.h"

namespace walk = morvane::brain::walk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Field 0: a pattern (and the ignore file); field 1: a path.
  auto fields = morvane::fuzz::split_fields(data, size, 2);
  std::string pattern(fields[0]);
  std::string path(fields[1]);
  (void)walk::wildmatch(pattern, path, false);
  (void)walk::wildmatch(pattern, path, true);

  auto rules = walk::IgnoreRules::parse(fields[0]);
  std::string rel(fields[1]);
  while (!rel.empty() && rel.front() == '/') rel.erase(rel.begin());
  (void)rules.match(rel, false);
  (void)rules.match(rel, true);
  return 0;
}
