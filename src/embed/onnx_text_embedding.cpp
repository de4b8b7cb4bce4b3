/*
 * Turns texts into unit-length vectors with one ONNX model. Loading checks the model's inputs and
 * picks its output once; each call then cuts the texts into batches, tokenises a batch, fills the
 * input buffers, runs the session, and pools and normalises each row. The buffers and timings are
 * members changed by every batch, so two calls must not overlap. The buffer and tensor helpers
 * keep no state of their own and also serve the reranking engine.
 */
#include "embed/onnx_text_embedding.h"

#include <cmath>

#include "core/util/error.h"
#include "embed/blob.h"

namespace morvane::embed {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* INPUT_IDS = "input_ids";
constexpr const char* ATTENTION_MASK = "attention_mask";
constexpr const char* TOKEN_TYPE_IDS = "token_type_ids";
// Tried in order, so a model offering both gives its token vectors, which are pooled here by the
// configured method.
constexpr const char* OUTPUT_PREFERENCE[] = {"last_hidden_state", "sentence_embedding"};

// With an all-zero mask both the sum and the count are 0; dividing by this floor gives a zero
// vector instead of NaN.
constexpr float MASK_SUM_FLOOR = 1e-9f;
// Keeps a zero vector at zero instead of dividing 0 by 0. For a norm near 1 it is too small to
// change a 32-bit float.
constexpr float NORM_EPSILON = 1e-12f;

// A model that overflows or divides by zero for some input gives NaN or
// infinity; such a vector must fail the call instead of reaching storage.
// `text` counts the texts of the call from 0.
void check_finite(const std::vector<float>& v, std::size_t text) {
  if (auto at = first_non_finite(v)) {
    throw Error("non-finite vector for text " + std::to_string(text + 1) + " (component " + std::to_string(*at) + ")");
  }
}

}  // namespace

// Masked mean, worked: rows (1,2), (3,4), (9,9) with mask 1, 1, 0 sum to (4,6) with count 2,
// giving (2,3); the padded row adds nothing.
std::vector<float> pool_tokens(const float* hidden, std::size_t seq, std::size_t dim, const std::int64_t* mask,
                               Pooling pooling) {
  if (pooling == Pooling::Cls || seq == 0) {
    // With no tokens there is no first row to copy, so both pooling kinds return zeros.
    if (seq == 0) return std::vector<float>(dim, 0.0f);
    return std::vector<float>(hidden, hidden + dim);
  }
  std::vector<float> sum(dim, 0.0f);
  float count = 0.0f;
  for (std::size_t s = 0; s < seq; ++s) {
    const float m = static_cast<float>(mask[s]);
    count += m;
    const float* row = hidden + s * dim;
    for (std::size_t d = 0; d < dim; ++d) sum[d] += row[d] * m;
  }
  const float divisor = std::fmax(count, MASK_SUM_FLOOR);
  for (float& v : sum) v /= divisor;
  return sum;
}

// Example: (3,4) has squares summing to 25 and norm 5, so it becomes (0.6, 0.8).
void l2_normalize(std::vector<float>& v) {
  float squares = 0.0f;
  for (float x : v) squares += x * x;
  const float norm = std::sqrt(squares) + NORM_EPSILON;
  for (float& x : v) x /= norm;
}

// Lays the batch out row by row, each row as wide as the longest encoding. Lengths 3 and 2 give a
// width of 3 and 6 cells; the second row starts at index 3 and its last cell stays 0 in ids and
// mask.
std::size_t fill_inputs(const std::vector<Encoding>& batch, bool with_types, std::vector<std::int64_t>& ids,
                        std::vector<std::int64_t>& mask, std::vector<std::int64_t>& types) {
  std::size_t seq = 0;
  for (const Encoding& e : batch) seq = std::max(seq, e.size());
  const std::size_t cells = batch.size() * seq;
  // The buffers are reused, so each cell is reset first; otherwise the padding of a short row
  // could hold tokens from an earlier batch.
  ids.assign(cells, 0);
  mask.assign(cells, 0);
  if (with_types) types.assign(cells, 0);
  for (std::size_t b = 0; b < batch.size(); ++b) {
    const Encoding& e = batch[b];
    // The tokenizer pads a batch to its longest member already; an encoding
    // that comes back shorter is padded here with mask 0 all the same.
    std::copy(e.ids.begin(), e.ids.end(), ids.begin() + b * seq);
    std::copy(e.attention_mask.begin(), e.attention_mask.end(), mask.begin() + b * seq);
    if (with_types) std::copy(e.type_ids.begin(), e.type_ids.end(), types.begin() + b * seq);
  }
  return seq;
}

// The tensors are given raw pointers into the buffers, so the buffers must not be resized or
// refilled while the tensors are in use. Two rows of 3 tokens make 48 bytes per input.
std::vector<ort::InputTensor> input_tensors(std::size_t rows, std::size_t seq, bool with_types,
                                            const std::vector<std::int64_t>& ids,
                                            const std::vector<std::int64_t>& mask,
                                            const std::vector<std::int64_t>& types) {
  std::vector<std::int64_t> shape = {static_cast<std::int64_t>(rows), static_cast<std::int64_t>(seq)};
  const std::size_t bytes = rows * seq * sizeof(std::int64_t);
  std::vector<ort::InputTensor> inputs = {
      {INPUT_IDS, ort::TensorElementType::Int64, shape, ids.data(), bytes},
      {ATTENTION_MASK, ort::TensorElementType::Int64, shape, mask.data(), bytes},
  };
  if (with_types) inputs.push_back({TOKEN_TYPE_IDS, ort::TensorElementType::Int64, shape, types.data(), bytes});
  return inputs;
}

TextEmbedding::TextEmbedding(std::unique_ptr<ort::Session> session, Tokenizer tokenizer, Pooling pooling)
    : session_(std::move(session)), tokenizer_(std::move(tokenizer)), pooling_(pooling) {}

std::unique_ptr<TextEmbedding> TextEmbedding::load(const std::filesystem::path& model_path, Tokenizer tokenizer,
                                                   Pooling pooling, const ort::SessionOptions& options) {
  // A tokenizer whose special tokens alone pass the length limit makes
  // every embedding fail: such a model is no model at all.
  tokenizer.check_special_tokens_fit(false);
  auto session = ort::Session::open(model_path, options);
  if (!session->has_input(INPUT_IDS) || !session->has_input(ATTENTION_MASK)) {
    throw Error("model " + model_path.string() + " lacks the inputs input_ids and attention_mask");
  }
  // Must come before the next line, since front() on an empty list is undefined.
  if (session->outputs().empty()) throw Error("model " + model_path.string() + " has no outputs");
  std::string output = session->outputs().front().name;
  for (const char* preferred : OUTPUT_PREFERENCE) {
    if (session->find_output(preferred)) {
      output = preferred;
      break;
    }
  }
  // Asked before the session is moved into the engine; afterwards `session` is null.
  bool types = session->has_input(TOKEN_TYPE_IDS);
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<TextEmbedding> engine(new TextEmbedding(std::move(session), std::move(tokenizer), pooling));
  engine->output_name_ = std::move(output);
  engine->token_types_ = types;
  return engine;
}

std::vector<std::vector<float>> TextEmbedding::embed(const std::vector<std::string>& texts, std::size_t batch_size) {
  const auto started = Clock::now();
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  // A step of 0 would never advance the loop below.
  if (batch_size == 0) batch_size = ENGINE_BATCH_SIZE;
  std::vector<std::string> batch;
  // 600 texts at 256 per batch run as 256, 256 and 88. Each batch appends to `out`, which keeps
  // the vectors in text order.
  for (std::size_t start = 0; start < texts.size(); start += batch_size) {
    std::size_t end = std::min(texts.size(), start + batch_size);
    batch.assign(texts.begin() + static_cast<std::ptrdiff_t>(start), texts.begin() + static_cast<std::ptrdiff_t>(end));
    embed_batch(batch, out);
  }
  // Reached only when all batches succeed, so a call that throws adds nothing to the total, though
  // its finished runs are already counted in `run`.
  timings_.total += Clock::now() - started;
  return out;
}

void TextEmbedding::embed_batch(const std::vector<std::string>& texts, std::vector<std::vector<float>>& out) {
  std::vector<Encoding> encodings = tokenizer_.encode_batch(texts);
  const std::size_t rows = encodings.size();
  const std::size_t seq = fill_inputs(encodings, token_types_, ids_, mask_, types_);

  const auto run_started = Clock::now();
  std::vector<ort::OutputTensor> outputs =
      session_->run(input_tensors(rows, seq, token_types_, ids_, mask_, types_), {output_name_});
  timings_.run += Clock::now() - run_started;

  const ort::OutputTensor& result = outputs.front();
  const std::vector<std::int64_t>& shape = result.shape();
  const float* data = result.floats();
  // The row count is checked before any data is read, because the offsets below are computed from
  // `rows` and not from the output's own shape.
  if (shape.empty() || shape[0] != static_cast<std::int64_t>(rows)) {
    throw Error("output " + output_name_ + " has " + (shape.empty() ? std::string("no") : std::to_string(shape[0])) +
                " rows for a batch of " + std::to_string(rows));
  }
  if (shape.size() == 3) {
    const auto out_seq = static_cast<std::size_t>(shape[1]);
    const auto dim = static_cast<std::size_t>(shape[2]);
    // Both the row offsets and the mask use `seq`, so a different position count would pair
    // vectors with the wrong mask cells.
    if (out_seq != seq) {
      throw Error("output " + output_name_ + " has " + std::to_string(out_seq) + " positions for " +
                  std::to_string(seq) + " tokens");
    }
    for (std::size_t b = 0; b < rows; ++b) {
      // Row b starts b * seq * dim floats into the output, and its mask b * seq cells into the
      // mask buffer.
      std::vector<float> v = pool_tokens(data + b * seq * dim, seq, dim, mask_.data() + b * seq, pooling_);
      l2_normalize(v);
      // `out.size()` is the text's index in the whole call, not in the batch: row 3 of a second
      // batch of 256 is index 259, reported as text 260. Checking after normalising still catches
      // an infinite component, since infinity divided by an infinite norm is NaN.
      check_finite(v, out.size());
      out.push_back(std::move(v));
    }
  } else if (shape.size() == 2) {
    // Each row is already one vector per text, so neither the mask nor the pooling kind is used
    // here.
    const auto dim = static_cast<std::size_t>(shape[1]);
    for (std::size_t b = 0; b < rows; ++b) {
      std::vector<float> v(data + b * dim, data + (b + 1) * dim);
      l2_normalize(v);
      check_finite(v, out.size());
      out.push_back(std::move(v));
    }
  } else {
    throw Error("output " + output_name_ + " has rank " + std::to_string(shape.size()) + ", expected 2 or 3");
  }
}

}  // namespace morvane::embed
