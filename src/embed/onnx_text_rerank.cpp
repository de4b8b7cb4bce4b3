/*
 * Scores documents against a query by running each pair through one cross-encoder model. Loading
 * checks the inputs and fixes the output name and the use of type ids; scoring then encodes pairs
 * batch by batch, fills the shared-layout buffers, runs the session and reads one number per row.
 * The scores are left raw, and the buffers and run counter are members, so calls must not overlap.
 */
#include "embed/onnx_text_rerank.h"

#include "core/util/error.h"
#include "embed/onnx_text_embedding.h"

namespace morvane::embed {
namespace {

constexpr const char* LOGITS = "logits";

}  // namespace

TextRerank::TextRerank(std::unique_ptr<ort::Session> session, Tokenizer tokenizer)
    : session_(std::move(session)), tokenizer_(std::move(tokenizer)) {}

std::unique_ptr<TextRerank> TextRerank::load(const std::filesystem::path& model_path, Tokenizer tokenizer,
                                             const ort::SessionOptions& options) {
  // Every pair would fail to encode otherwise (see TextEmbedding::load).
  tokenizer.check_special_tokens_fit(true);
  auto session = ort::Session::open(model_path, options);
  if (!session->has_input("input_ids") || !session->has_input("attention_mask")) {
    throw Error("model " + model_path.string() + " lacks the inputs input_ids and attention_mask");
  }
  if (session->outputs().empty()) throw Error("model " + model_path.string() + " has no outputs");
  std::string output = session->find_output(LOGITS) ? std::string(LOGITS) : session->outputs().front().name;
  // Must be read before the session is moved away on the next line.
  bool types = session->has_input("token_type_ids");
  std::unique_ptr<TextRerank> engine(new TextRerank(std::move(session), std::move(tokenizer)));
  engine->output_name_ = std::move(output);
  engine->token_types_ = types;
  return engine;
}

std::vector<float> TextRerank::score(std::string_view query, const std::vector<std::string>& documents,
                                     std::size_t batch_size) {
  std::vector<float> scores;
  scores.reserve(documents.size());
  // A step of 0 would keep `start` in place and loop forever.
  if (batch_size == 0) batch_size = ENGINE_BATCH_SIZE;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::size_t start = 0; start < documents.size(); start += batch_size) {
    const std::size_t end = std::min(documents.size(), start + batch_size);
    pairs.clear();
    // The query is repeated in each pair because the model reads query and document together as
    // one sequence.
    for (std::size_t i = start; i < end; ++i) pairs.emplace_back(std::string(query), documents[i]);
    std::vector<Encoding> encodings = tokenizer_.encode_pair_batch(pairs);
    const std::size_t rows = encodings.size();
    const std::size_t seq = fill_inputs(encodings, token_types_, ids_, mask_, types_);
    std::vector<ort::OutputTensor> outputs =
        session_->run(input_tensors(rows, seq, token_types_, ids_, mask_, types_), {output_name_});
    // Counted after the run returns, so a run that throws is not included.
    ++runs_;
    const ort::OutputTensor& out = outputs.front();
    const auto& shape = out.shape();
    // Accepts [rows] or [rows, k] with k at least 1. The emptiness test comes first because the
    // next one reads shape[0].
    if (shape.empty() || shape[0] != static_cast<std::int64_t>(rows) || shape.size() > 2 ||
        (shape.size() == 2 && shape[1] < 1)) {
      throw Error("output " + output_name_ + " does not hold one score per pair");
    }
    // The distance between the first columns of neighbouring rows: for shape [2, 3] the scores are
    // data[0] and data[3]; for shape [2] they are data[0] and data[1].
    const std::size_t stride = shape.size() == 2 ? static_cast<std::size_t>(shape[1]) : 1;
    const float* data = out.floats();
    for (std::size_t b = 0; b < rows; ++b) scores.push_back(data[b * stride]);
  }
  return scores;
}

}  // namespace morvane::embed
