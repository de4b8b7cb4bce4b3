// An English-like memory corpus for the retrieval benchmarks: words drawn
// with the frequencies they have in real English prose (the licence texts
// every Debian system ships under /usr/share/common-licenses, about 50k
// words), mixed with a long tail of project-specific words (the made-up
// vocabulary of memory_corpus.h), and natural-language queries over it in
// four classes. Deterministic for a given system, so every run searches the
// same brain.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "memory_corpus.h"

namespace morvane::bench {

inline constexpr const char* ENGLISH_SOURCE_DIR = "/usr/share/common-licenses";
// Share of a memory's words drawn from English (the rest: project words).
inline constexpr double ENGLISH_SHARE = 0.85;

struct EnglishWords {
  std::vector<std::string> words;  // by falling frequency
  std::vector<double> counts;
};

// The words of the licence texts with their counts, most frequent first.
// Each file is read once (several names link to the same text).
inline const EnglishWords& english_words() {
  static const EnglishWords w = [] {
    std::set<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(ENGLISH_SOURCE_DIR, ec)) {
      files.insert(std::filesystem::canonical(e.path(), ec));
    }
    std::map<std::string, double> counts;
    for (const auto& f : files) {
      std::ifstream in(f);
      std::stringstream ss;
      ss << in.rdbuf();
      const std::string text = ss.str();
      std::string word;
      for (char ch : text + " ") {
        if (std::isalpha(static_cast<unsigned char>(ch)) || (ch == '\'' && !word.empty())) {
          word += ch;
        } else if (!word.empty()) {
          while (!word.empty() && word.back() == '\'') word.pop_back();
          if (!word.empty()) counts[word] += 1;
          word.clear();
        }
      }
    }
    std::vector<std::pair<std::string, double>> ranked(counts.begin(), counts.end());
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    EnglishWords out;
    for (auto& [w, c] : ranked) {
      out.words.push_back(w);
      out.counts.push_back(c);
    }
    return out;
  }();
  return w;
}

inline bool english_corpus_available() { return english_words().words.size() > 1000; }

// Yields memory texts of 12 to 40 words.
class EnglishMemoryTexts {
 public:
  explicit EnglishMemoryTexts(unsigned seed = 42)
      : gen_(seed), english_(english_words().counts.begin(), english_words().counts.end()) {}

  std::string next() {
    std::string text;
    for (int k = length_(gen_); k > 0; --k) {
      if (!text.empty()) text += ' ';
      if (share_(gen_) < ENGLISH_SHARE) {
        text += english_words().words[english_(gen_)];
      } else {
        text += project_[static_cast<std::size_t>(pick_(gen_)) % project_.size()];
      }
    }
    return text;
  }

 private:
  std::mt19937 gen_;
  std::discrete_distribution<std::size_t> english_;
  std::uniform_real_distribution<double> share_{0.0, 1.0};
  std::uniform_int_distribution<int> length_{12, 40};
  std::vector<std::string> project_ = corpus_vocabulary();
  std::geometric_distribution<int> pick_{0.004};
};

struct QueryClass {
  std::string name;
  std::vector<std::string> queries;
};

// common: questions a user types, made of frequent English words; rare: two
// or three words that only a handful of memories hold; mixed: a question
// with one project word; long: 50 words of running text.
inline std::vector<QueryClass> english_query_classes() {
  const auto& en = english_words().words;
  QueryClass common{"common",
                    {"how do I run the tests before a release",
                     "what is the license of this program and where is it",
                     "where do we keep the source code of the library",
                     "why does the program fail when it is modified",
                     "how should we distribute copies of the work",
                     "what are the terms and conditions for using the software",
                     "can you tell me who is the author of this version",
                     "what must I do to make the changes available to others",
                     "is there a notice that has to be kept in each file",
                     "how do we convey the object code to the users",
                     "what happens if the patent holder does not grant a license",
                     "which parts of the work are covered by this agreement",
                     "where is the warranty and what does it say",
                     "how can the contributor add an exception to the terms",
                     "what does the library need from the application",
                     "when is a modified version considered a new work"}};
  QueryClass rare{"rare", {}};
  QueryClass mixed{"mixed", {}};
  QueryClass long_text{"long", {}};
  std::mt19937 gen(5);
  const std::vector<std::string> project = corpus_vocabulary();
  for (int i = 0; i < 16; ++i) {
    std::string q;
    for (int k = 0; k < 2 + i % 2; ++k) q += (k ? " " : "") + en[1500 + gen() % std::min<std::size_t>(en.size() - 1500, 2000)];
    rare.queries.push_back(q);
    mixed.queries.push_back(common.queries[i] + " " + project[600 + gen() % 500]);
    EnglishMemoryTexts text(1000 + static_cast<unsigned>(i));
    std::string l;
    while (std::count(l.begin(), l.end(), ' ') < 49) l += (l.empty() ? "" : " ") + text.next();
    std::istringstream words(l);
    std::string w, cut;
    for (int k = 0; k < 50 && words >> w; ++k) cut += (k ? " " : "") + w;
    long_text.queries.push_back(cut);
  }
  return {common, rare, mixed, long_text};
}

}  // namespace morvane::bench
