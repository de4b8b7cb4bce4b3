// Post-processors: add the model's special tokens around one sequence or a
// pair and set the type ids. Immutable after loading; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "embed/tokenizer/json_reader.h"

namespace morvane::embed::tokenizer {

// Token ids of one sequence before post-processing.
struct Sequence {
  std::vector<int64_t> ids;
};

struct Processed {
  std::vector<int64_t> ids;
  std::vector<int64_t> type_ids;
};

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  // How many special tokens process() adds for one sequence or a pair.
  virtual std::size_t added_tokens(bool pair) const = 0;
  // Joins `a` (and `b` when given) with the special tokens.
  virtual Processed process(const Sequence& a, const Sequence* b) const = 0;
};

// Without a post-processor: the sequences joined, type id 0 then 1.
Processed join_plain(const Sequence& a, const Sequence* b);

// Builds the post-processor of a `post_processor` section (null gives
// nullptr). Throws morvane::Error naming an unknown type.
std::unique_ptr<PostProcessor> load_post_processor(const Json& section);

}  // namespace morvane::embed::tokenizer
