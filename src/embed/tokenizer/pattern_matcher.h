// Finds the added tokens in a text: for every byte position, the longest
// of a set of byte patterns that starts there. One pass over the text,
// whatever the patterns share: an Aho-Corasick automaton over the patterns
// written backwards, run from the text's end, knows at each position the
// longest pattern that starts there. Searching pattern by pattern from each
// position instead walks a long common prefix again at every position, and a
// file whose normalizer puts 60 KB before every added token made encoding
// one character take half a minute.
//
// A trie node costs 13 bytes and there are at most as many as pattern
// bytes: callers bound the patterns' total size (AddedVocabulary refuses a
// file whose patterns pass its budget). Built once, then read-only and safe
// to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::embed::tokenizer {

class PatternMatcher {
 public:
  static constexpr uint32_t NONE = UINT32_MAX;

  // Collects the patterns, then builds the matcher.
  class Builder {
   public:
    // Adds a non-empty `pattern` with `value`; of equal patterns the one
    // added first counts.
    void add(std::string_view pattern, int64_t value);
    // The bytes of the patterns added so far.
    std::size_t bytes() const { return bytes_.size(); }
    PatternMatcher build();

   private:
    std::string bytes_;              // the patterns, each written backwards
    std::vector<uint32_t> offsets_;  // pattern i is bytes_[offsets_[i], offsets_[i + 1])
    std::vector<int64_t> values_;
  };

  bool empty() const { return lengths_.empty(); }

  // Sets longest[i] to the pattern (an index for length() and value())
  // that is the longest of those starting at byte i of `text`, or NONE;
  // longest gets text.size() entries. Linear in the text's size.
  void longest_at(std::string_view text, std::vector<uint32_t>& longest) const;

  std::size_t length(uint32_t pattern) const { return lengths_[pattern]; }
  int64_t value(uint32_t pattern) const { return values_[pattern]; }

 private:
  // The child of `node` along `byte`, or NONE.
  uint32_t child(uint32_t node, unsigned char byte) const;

  // Trie nodes in breadth-first order (0 is the root, the empty string);
  // a node stands for a suffix of some pattern, read backwards.
  std::vector<unsigned char> label_;   // the byte on the edge into the node
  std::vector<uint32_t> first_child_;  // children of v: [first_child_[v], first_child_[v + 1])
  std::vector<uint32_t> fail_;         // the longest proper suffix that is a node
  std::vector<uint32_t> out_;          // the longest pattern that is a suffix, or NONE
  std::vector<uint32_t> lengths_;      // per distinct pattern
  std::vector<int64_t> values_;
};

}  // namespace morvane::embed::tokenizer
