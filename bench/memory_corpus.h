// The memory texts the search benchmarks seed brains with: 12 to 30 words
// drawn with a skewed (geometric) distribution over 4000 made-up words, among
// which the words of the benchmarks' query. Deterministic, so every run
// searches the same brain.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace morvane::bench {

inline std::vector<std::string> corpus_vocabulary() {
  static const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "ta", "vo", "zi",
                                    "pe", "su", "gra", "tor", "bel", "quin", "dax", "rem"};
  std::vector<std::string> words;
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> syl(0, 15);
  std::uniform_int_distribution<int> len(2, 4);
  while (words.size() < 4000) {
    std::string w;
    for (int i = len(gen); i > 0; --i) w += syllables[syl(gen)];
    words.push_back(w);
  }
  // The query's words sit at ranks 600..1100 of the skewed draw: each is in
  // well under 1% of the memories, together in a few hundred of 10k.
  const char* query_words[] = {"sqlite", "migration", "cache", "worker", "token", "parser"};
  for (int i = 0; i < 6; ++i) words[static_cast<std::size_t>(600 + 100 * i)] = query_words[i];
  return words;
}

// Yields the corpus's memory texts in order.
class MemoryTexts {
 public:
  std::string next() {
    std::string text;
    for (int k = length_(gen_); k > 0; --k) {
      if (!text.empty()) text += ' ';
      text += words_[static_cast<std::size_t>(pick_(gen_)) % words_.size()];
    }
    return text;
  }

 private:
  std::vector<std::string> words_ = corpus_vocabulary();
  std::mt19937 gen_{42};
  std::geometric_distribution<int> pick_{0.004};
  std::uniform_int_distribution<int> length_{12, 30};
};

}  // namespace morvane::bench
