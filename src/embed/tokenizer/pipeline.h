// The loaded components of a tokenizer and the rules the embedding engine
// configures around them (truncation length, padding id).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "embed/tokenizer/added_vocabulary.h"
#include "embed/tokenizer/model.h"
#include "embed/tokenizer/normalizer.h"
#include "embed/tokenizer/post_processor.h"
#include "embed/tokenizer/pre_tokenizer.h"

namespace morvane::embed::tokenizer {

struct Pipeline {
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
  std::unique_ptr<PostProcessor> post_processor;
  AddedVocabulary added;
  std::size_t max_length = 0;
  int64_t pad_id = 0;

  // The model ids of one text, before truncation and special tokens.
  std::vector<int64_t> tokenize(std::string_view text) const;
};

// Cuts the sequences to `max_length` tokens together: a lone sequence keeps
// its head; a pair loses tokens from the longer one first (both halves when
// neither fits alone).
void truncate_longest_first(std::vector<int64_t>& a, std::vector<int64_t>* b, std::size_t max_length);

}  // namespace morvane::embed::tokenizer
