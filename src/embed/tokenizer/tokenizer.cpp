/*
 * Loads the four tokenizer documents into one Pipeline and runs texts through it. from_files reads
 * the documents and from_json parses them; the model is loaded first because the added tokens are
 * registered against it, and the added tokens are finished last. An encode call asks the
 * post-processor how many special tokens it will insert, tokenizes the text as valid UTF-8, cuts
 * the ids to the room left and lets the post-processor build the final sequence. Batch calls
 * encode one input after another and pad at the end.
 */
#include "embed/tokenizer/tokenizer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/util/error.h"
#include "core/util/fs.h"
#include "core/util/utf8.h"
#include "embed/tokenizer/json_read.h"
#include "embed/tokenizer/json_reader.h"
#include "embed/tokenizer/pipeline.h"

namespace morvane::embed {

namespace tk = tokenizer;

namespace tokenizer {

// Added tokens are split off first: their pieces already carry an id (token >= 0) and go straight
// to the output. The other pieces go to the model, which appends to the same vector, so ids keep
// the order of the pieces.
std::vector<int64_t> Pipeline::tokenize(std::string_view text) const {
  std::vector<Piece> pieces = added.extract_and_normalize(text, normalizer.get());
  if (pre_tokenizer) pre_tokenize(*pre_tokenizer, pieces);
  std::vector<int64_t> ids;
  ids.reserve(text.size() / 3 + 4);
  for (const Piece& p : pieces) {
    if (p.token >= 0) {
      ids.push_back(p.token);
    } else if (!p.text.empty()) {
      model->tokenize(p.text, ids);
    }
  }
  return ids;
}

// Cuts `a` and `b` at the end to at most `max_length` ids together, computing target lengths
// rather than dropping ids one by one. The shorter sequence stays whole where it can: 20 and 1000
// ids with room for 509 become 20 and 489. When both are too long for that, the room is halved:
// 300 and 200 ids with room for 101 become 51 and 50.
void truncate_longest_first(std::vector<int64_t>& a, std::vector<int64_t>* b, std::size_t max_length) {
  if (max_length == 0) {
    a.clear();
    if (b != nullptr) b->clear();
    return;
  }
  const std::size_t total = a.size() + (b != nullptr ? b->size() : 0);
  if (total <= max_length) return;
  if (b == nullptr) {
    a.resize(max_length);
    return;
  }
  std::size_t n1 = a.size();
  std::size_t n2 = b->size();
  const bool swapped = n1 > n2;
  // From here n1 is the shorter length, until the swap back below. Equal lengths are not swapped,
  // so an odd leftover id goes to `b`.
  if (swapped) std::swap(n1, n2);
  // The subtraction in the other branch is unsigned and would wrap for such an n1. Setting n2 to
  // n1 makes the sum exceed the limit, which leads to the even split.
  if (n1 > max_length) {
    n2 = n1;
  } else {
    n2 = std::max(n1, max_length - n1);
  }
  if (n1 + n2 > max_length) {
    n1 = max_length / 2;
    n2 = n1 + max_length % 2;
  }
  if (swapped) std::swap(n1, n2);
  // Shrink only: resizing to a larger length would append zeros, which would pass for ids.
  if (a.size() > n1) a.resize(n1);
  if (b->size() > n2) b->resize(n2);
}

}  // namespace tokenizer

namespace {

// Deeply nested documents are refused (as the reference's JSON reader
// refuses them) before they can exhaust the stack; numbers are read as that
// reader reads them. A missing optional file is an empty document.
std::unique_ptr<tk::JsonDoc> parse_file(const std::string& text, const char* name, bool required) {
  if (text.empty()) {
    if (required) throw Error(std::string("tokenizer: ") + name + " is missing");
    return nullptr;
  }
  // Contents handed directly to from_json have not passed through read_tokenizer_file, so the size
  // is checked here too, before parsing.
  check_tokenizer_file_size(name, text.size());
  std::unique_ptr<tk::JsonDoc> doc = tk::JsonDoc::parse(text);
  if (!doc) throw Error(std::string("tokenizer: ") + name + " is not JSON (or nests too deeply)");
  return doc;
}

tk::Json root_of(const std::unique_ptr<tk::JsonDoc>& doc) { return doc ? doc->root() : tk::Json{}; }

// model_max_length as the engine reads it: a float narrowed to 32 bits, then
// converted to an integer with saturation.
std::size_t model_max_length(const tk::Json& config, std::size_t fallback) {
  const tk::Json v = tk::find_key(config, "model_max_length");
  if (!v.is_number()) return fallback;
  const auto f = static_cast<float>(v.get_double());
  // The negated comparison also catches NaN, along with zero and negative values.
  if (!(f > 0.0f)) return 0;
  // The constant is 2^64 as a float. Converting a value that large to a 64-bit integer is
  // undefined, so it saturates first; 1e30 then leaves just the caller's limit.
  if (f >= 1.8446744e19f) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(f);
}

// Hands each entry of "added_tokens" to `add`, one at a time.
template <typename Add>
void read_added_tokens(const tk::Json& list, Add&& add) {
  if (list.is_null()) return;
  if (!list.is_array()) tk::load_error("\"added_tokens\" is not an array");
  // One object serves all entries, so each field read below is assigned on every round; otherwise
  // it would keep the previous entry's value.
  tk::AddedToken t;
  for (const tk::Json entry : list) {
    auto content = tk::read_string(entry, "content");
    if (!content) tk::load_error("added token without \"content\"");
    // The id a file gives is not used (the token's id follows from the
    // vocabulary, as in the reference), but one outside 32 bits is refused
    // as the reference refuses it.
    tk::read_token_id(entry, "id");
    t.content = std::move(*content);
    t.single_word = tk::read_bool(entry, "single_word", false);
    t.lstrip = tk::read_bool(entry, "lstrip", false);
    t.rstrip = tk::read_bool(entry, "rstrip", false);
    t.special = tk::read_bool(entry, "special", false);
    t.normalized = tk::read_bool(entry, "normalized", !t.special);
    add(t);
  }
}

Encoding to_encoding(tk::Processed&& p) {
  Encoding e;
  e.ids = std::move(p.ids);
  e.type_ids = std::move(p.type_ids);
  e.attention_mask.assign(e.ids.size(), 1);
  return e;
}

// Lengths 3 and 5 bring the first encoding to 5 with two pad ids, each with type 0 and mask 0. The
// three vectors grow by the same count and so stay equally long.
void pad_batch(std::vector<Encoding>& batch, int64_t pad_id) {
  std::size_t longest = 0;
  for (const Encoding& e : batch) longest = std::max(longest, e.size());
  for (Encoding& e : batch) {
    const std::size_t missing = longest - e.size();
    e.ids.insert(e.ids.end(), missing, pad_id);
    e.type_ids.insert(e.type_ids.end(), missing, 0);
    e.attention_mask.insert(e.attention_mask.end(), missing, 0);
  }
}

// The room left for the text's own tokens. The special tokens alone must
// fit: a file may ask for more of them than any model takes, and every
// encoding would then be that long.
std::size_t room_for_text(std::size_t added, std::size_t max_length) {
  // Refusing first also keeps the unsigned subtraction below from wrapping. An exact fit passes
  // and leaves 0, so the text then contributes no ids.
  if (added > max_length) {
    throw Error("tokenizer: the special tokens (" + std::to_string(added) + ") do not fit the length limit (" +
                std::to_string(max_length) + ")");
  }
  return max_length - added;
}

std::string valid_text(std::string_view text) {
  if (util::is_valid_utf8(text)) return std::string(text);
  return util::to_utf8_lossy(text);
}

}  // namespace

// The special members are defined here because the header only declares Pipeline, and unique_ptr
// needs the complete type to destroy it. A moved-from Tokenizer holds a null pipeline_, so it may
// only be assigned to or destroyed.
Tokenizer::Tokenizer(std::unique_ptr<tk::Pipeline> pipeline) : pipeline_(std::move(pipeline)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

void check_tokenizer_file_size(std::string_view name, std::uintmax_t bytes) {
  if (bytes <= MAX_TOKENIZER_FILE_BYTES) return;
  throw Error("tokenizer: " + std::string(name) + " has " + std::to_string(bytes) +
              " bytes; a tokenizer file may have at most " + std::to_string(MAX_TOKENIZER_FILE_BYTES) + " (" +
              std::to_string(MAX_TOKENIZER_FILE_BYTES >> 20) + " MiB)");
}

std::string read_tokenizer_file(const std::filesystem::path& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  // If the size cannot be determined, the read goes ahead and parse_file checks the length of what
  // was read.
  if (!ec) check_tokenizer_file_size(path.filename().string(), size);
  return util::read_file(path);
}

Tokenizer Tokenizer::from_files(const std::filesystem::path& dir, std::size_t max_length) {
  TokenizerFiles files;
  files.tokenizer_json = read_tokenizer_file(dir / "tokenizer.json");
  auto optional = [&](const char* name) -> std::string {
    std::error_code ec;
    if (!std::filesystem::exists(dir / name, ec)) return {};
    return read_tokenizer_file(dir / name);
  };
  files.config_json = optional("config.json");
  files.tokenizer_config_json = optional("tokenizer_config.json");
  files.special_tokens_map_json = optional("special_tokens_map.json");
  return from_json(files, max_length);
}

Tokenizer Tokenizer::from_json(const TokenizerFiles& files, std::size_t max_length) {
  // Each document is parsed, read and dropped in turn, so that at most one
  // is held beside the loaded parts.
  auto p = std::make_unique<tk::Pipeline>();
  {
    const std::unique_ptr<tk::JsonDoc> doc = parse_file(files.tokenizer_json, "tokenizer.json", true);
    const tk::Json root = doc->root();
    if (!root.is_object()) tk::load_error("tokenizer.json is not an object");
    if (root.find("model").is_null()) tk::load_error("tokenizer.json has no \"model\"");
    // Must precede the add_tokens calls, here and for special_tokens_map.json, which take the
    // loaded model.
    p->model = tk::load_model(root.find("model"));
    tk::RegexCache regexes;
    p->normalizer = tk::load_normalizer(root.find("normalizer"), regexes);
    p->pre_tokenizer = tk::load_pre_tokenizer(root.find("pre_tokenizer"), regexes);
    p->post_processor = tk::load_post_processor(root.find("post_processor"));
    p->added.add_tokens([&](auto&& add) { read_added_tokens(root.find("added_tokens"), add); }, *p->model);
  }
  {
    const std::unique_ptr<tk::JsonDoc> config = parse_file(files.config_json, "config.json", false);
    if (auto pad = tk::read_uint(root_of(config), "pad_token_id")) {
      p->pad_id = static_cast<int64_t>(*pad);
    }
  }
  {
    const std::unique_ptr<tk::JsonDoc> tok_config =
        parse_file(files.tokenizer_config_json, "tokenizer_config.json", false);
    // The caller's limit is both cap and fallback, so a file can lower it but not raise it: with
    // 512, a file value of 8192 gives 512 and 256 gives 256.
    p->max_length = std::min(max_length, model_max_length(root_of(tok_config), max_length));
  }
  {
    const std::unique_ptr<tk::JsonDoc> special_map =
        parse_file(files.special_tokens_map_json, "special_tokens_map.json", false);
    // Entries in the reference's order (by key); each is added on its own.
    root_of(special_map).for_each_sorted_member([&](tk::Json, tk::Json v) {
      tk::AddedToken t;
      t.special = true;
      if (v.is_string()) {
        t.content = v.get_string();
      } else if (v.is_object()) {
        auto content = tk::read_string(v, "content");
        if (!content) return;
        t.content = *content;
        t.single_word = tk::read_bool(v, "single_word", false);
        t.lstrip = tk::read_bool(v, "lstrip", false);
        t.rstrip = tk::read_bool(v, "rstrip", false);
        // Defaults to true although the token is special; read_added_tokens defaults to the
        // opposite of "special".
        t.normalized = tk::read_bool(v, "normalized", true);
      } else {
        return;  // lists such as additional_special_tokens are not added
      }
      p->added.add_tokens({t}, *p->model);
    });
  }
  const std::size_t file_bytes = files.tokenizer_json.size() + files.config_json.size() +
                                 files.tokenizer_config_json.size() + files.special_tokens_map_json.size();
  // Has to follow the last add_tokens call and the loading of the normalizer. The budget is
  // derived from the combined size of the documents.
  p->added.finish(*p->model, p->normalizer.get(), tk::added_patterns_budget(file_bytes));
  return Tokenizer(std::move(p));
}

// The room is checked before tokenizing, so a template that does not fit fails before any work on
// the text. Truncation precedes post-processing because the special tokens come on top: with 2 of
// them and a limit of 512, the text keeps up to 510 ids.
Encoding Tokenizer::encode(std::string_view text) const {
  const std::size_t added = pipeline_->post_processor ? pipeline_->post_processor->added_tokens(false) : 0;
  const std::size_t limit = room_for_text(added, pipeline_->max_length);
  std::vector<int64_t> ids = pipeline_->tokenize(valid_text(text));
  tk::truncate_longest_first(ids, nullptr, limit);
  tk::Sequence a{std::move(ids)};
  return to_encoding(pipeline_->post_processor ? pipeline_->post_processor->process(a, nullptr)
                                               : tk::join_plain(a, nullptr));
}

// Both texts share one allowance, computed from the pair template's own count. With 3 special
// tokens and a limit of 512 they share 509 ids.
Encoding Tokenizer::encode_pair(std::string_view first, std::string_view second) const {
  const std::size_t added = pipeline_->post_processor ? pipeline_->post_processor->added_tokens(true) : 0;
  const std::size_t limit = room_for_text(added, pipeline_->max_length);
  std::vector<int64_t> a_ids = pipeline_->tokenize(valid_text(first));
  std::vector<int64_t> b_ids = pipeline_->tokenize(valid_text(second));
  tk::truncate_longest_first(a_ids, &b_ids, limit);
  tk::Sequence a{std::move(a_ids)};
  tk::Sequence b{std::move(b_ids)};
  return to_encoding(pipeline_->post_processor ? pipeline_->post_processor->process(a, &b)
                                               : tk::join_plain(a, &b));
}

// An exception from one text abandons the whole batch. Padding waits until all texts are encoded,
// since the longest length is known only then.
std::vector<Encoding> Tokenizer::encode_batch(const std::vector<std::string>& texts) const {
  std::vector<Encoding> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(encode(t));
  pad_batch(out, pipeline_->pad_id);
  return out;
}

std::vector<Encoding> Tokenizer::encode_pair_batch(
    const std::vector<std::pair<std::string, std::string>>& pairs) const {
  std::vector<Encoding> out;
  out.reserve(pairs.size());
  for (const auto& [a, b] : pairs) out.push_back(encode_pair(a, b));
  pad_batch(out, pipeline_->pad_id);
  return out;
}

std::optional<int64_t> Tokenizer::token_to_id(std::string_view token) const {
  return pipeline_->added.token_to_id(token, *pipeline_->model);
}

// Called for its exception alone; count and limit are the ones the encode methods use.
void Tokenizer::check_special_tokens_fit(bool pair) const {
  const std::size_t added = pipeline_->post_processor ? pipeline_->post_processor->added_tokens(pair) : 0;
  room_for_text(added, pipeline_->max_length);
}

std::size_t Tokenizer::max_length() const { return pipeline_->max_length; }
int64_t Tokenizer::pad_id() const { return pipeline_->pad_id; }

}  // namespace morvane::embed
