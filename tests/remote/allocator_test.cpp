// The server's allocator settings: threads allocating at once share at most
// as many malloc arenas as the machine has CPUs.
#include "remote/allocator.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

namespace morvane::remote {
namespace {

// The arenas malloc has made so far (its report lists one <heap> each).
int arenas_in_use() {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (out == nullptr) return -1;
  malloc_info(0, out);
  fclose(out);
  int heaps = 0;
  for (std::string_view rest(text, size); rest.find("<heap nr=") != std::string_view::npos;) {
    rest.remove_prefix(rest.find("<heap nr=") + 1);
    ++heaps;
  }
  free(text);
  return heaps;
}

TEST(Allocator, ThreadsAllocatingAtOnceShareAsManyArenasAsThereAreCpus) {
  // This process's first threads, all allocating at the same moment, as a
  // burst of requests makes the blocking pool's threads do: each gets an
  // arena of its own where the bound allows.
  ASSERT_EQ(getenv("MALLOC_ARENA_MAX"), nullptr) << "the operator's bound would win";
  tune_allocator();
  constexpr int ALLOCATIONS = 2000;
  const std::size_t threads = 4 * allocator_arenas() + 2;
  const auto parties = static_cast<std::ptrdiff_t>(threads);
  std::barrier start(parties);
  std::barrier all_hold(parties + 1);
  std::barrier all_counted(parties + 1);
  std::vector<std::thread> pool;
  for (std::size_t i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      start.arrive_and_wait();
      std::vector<void*> held;
      for (int k = 0; k < ALLOCATIONS; ++k) held.push_back(malloc(64 + k % 512));
      all_hold.arrive_and_wait();
      all_counted.arrive_and_wait();
      for (void* p : held) free(p);
    });
  }
  all_hold.arrive_and_wait();
  const int arenas = arenas_in_use();
  all_counted.arrive_and_wait();
  for (std::thread& t : pool) t.join();
  EXPECT_GE(arenas, 1);
  EXPECT_LE(static_cast<std::size_t>(arenas), allocator_arenas());
}

}  // namespace
}  // namespace morvane::remote
