/*
 * Turns the ids of one text or a pair into final ids and type ids, and builds the object that does
 * so from a JSON section. load_post_processor picks a processor by the section's type; a Sequence
 * section calls it again for its entries and reduces them to one processor. For a template, the
 * special tokens are first collected into a name-to-index table, and the template's pieces are
 * then resolved against it. The resulting objects hold only constant state. In each processor,
 * added_tokens() and process() have to agree, because the count is given without running
 * process().
 */
#include "embed/tokenizer/post_processor.h"

#include <string>

#include "embed/tokenizer/json_read.h"
#include "embed/tokenizer/token_table.h"

namespace morvane::embed::tokenizer {

// Keeps ids and type_ids equally long: 3 ids in `a` and 2 in `b` give the type ids 0 0 0 1 1. A
// null `b` means a lone sequence, not an empty second one.
Processed join_plain(const Sequence& a, const Sequence* b) {
  Processed out;
  out.ids = a.ids;
  out.type_ids.assign(a.ids.size(), 0);
  if (b != nullptr) {
    out.ids.insert(out.ids.end(), b->ids.begin(), b->ids.end());
    out.type_ids.insert(out.type_ids.end(), b->ids.size(), 1);
  }
  return out;
}

namespace {

// Grows both vectors by the same count, so position i of type_ids describes position i of ids. The
// processors below add tokens only through here.
void append(Processed& out, const std::vector<int64_t>& ids, int64_t type_id) {
  out.ids.insert(out.ids.end(), ids.begin(), ids.end());
  out.type_ids.insert(out.type_ids.end(), ids.size(), type_id);
}

class TemplateProcessing final : public PostProcessor {
 public:
  // One piece of a template. is_sequence decides which of `second` and `special` is read; type_id
  // applies to both kinds.
  struct Item {
    bool is_sequence;
    bool second;       // sequence B (when is_sequence)
    uint32_t special;  // index of the special token's ids (when !is_sequence)
    int64_t type_id;
  };

  // Items refer to the special tokens' ids rather than copy them: a
  // template may name one long special token many times.
  TemplateProcessing(std::vector<std::vector<int64_t>> specials, std::vector<Item> single, std::vector<Item> pair)
      : specials_(std::move(specials)), single_(std::move(single)), pair_(std::move(pair)) {}

  // Counts ids, not template items: a special token of 3 ids named twice adds 6. The template is
  // chosen by the same rule as in process().
  std::size_t added_tokens(bool pair) const override {
    std::size_t n = 0;
    for (const Item& item : pair ? pair_ : single_) {
      if (!item.is_sequence) n += specials_[item.special].size();
    }
    return n;
  }

  // Output follows the template's order exactly, so a sequence that the template does not name is
  // left out.
  Processed process(const Sequence& a, const Sequence* b) const override {
    Processed out;
    for (const Item& item : b != nullptr ? pair_ : single_) {
      if (!item.is_sequence) {
        append(out, specials_[item.special], item.type_id);
      } else if (item.second) {
        // The single template may also name sequence B; with no second sequence that piece adds
        // nothing.
        if (b != nullptr) append(out, b->ids, item.type_id);
      } else {
        append(out, a.ids, item.type_id);
      }
    }
    return out;
  }

 private:
  std::vector<std::vector<int64_t>> specials_;
  std::vector<Item> single_;
  std::vector<Item> pair_;
};

// [CLS] A [SEP] (B [SEP]), B's part with type id 1.
class BertProcessing final : public PostProcessor {
 public:
  BertProcessing(int64_t cls, int64_t sep) : cls_(cls), sep_(sep) {}
  // A pair has one more separator than a lone sequence; change these numbers together with
  // process().
  std::size_t added_tokens(bool pair) const override { return pair ? 3 : 2; }
  Processed process(const Sequence& a, const Sequence* b) const override {
    Processed out;
    append(out, {cls_}, 0);
    append(out, a.ids, 0);
    append(out, {sep_}, 0);
    if (b != nullptr) {
      append(out, b->ids, 1);
      append(out, {sep_}, 1);
    }
    return out;
  }

 private:
  int64_t cls_, sep_;
};

// <s> A </s> (</s> B </s>), all type ids 0.
class RobertaProcessing final : public PostProcessor {
 public:
  RobertaProcessing(int64_t cls, int64_t sep) : cls_(cls), sep_(sep) {}
  // Two of the four tokens of a pair stand between A and B, the end of A and the start of B.
  std::size_t added_tokens(bool pair) const override { return pair ? 4 : 2; }
  Processed process(const Sequence& a, const Sequence* b) const override {
    Processed out;
    append(out, {cls_}, 0);
    append(out, a.ids, 0);
    append(out, {sep_}, 0);
    if (b != nullptr) {
      append(out, {sep_}, 0);
      append(out, b->ids, 0);
      append(out, {sep_}, 0);
    }
    return out;
  }

 private:
  int64_t cls_, sep_;
};

// The byte-level post-processor only trims offsets: ids pass unchanged.
class PassThrough final : public PostProcessor {
 public:
  std::size_t added_tokens(bool) const override { return 0; }
  Processed process(const Sequence& a, const Sequence* b) const override { return join_plain(a, b); }
};

// Reads the id at index 1 of a two-element array. The size is tested before v[1] is touched, and
// the token text at index 0 is not looked at.
int64_t read_token_pair(const Json& section, std::string_view key) {
  const Json v = find_key(section, key);
  if (!v.is_array() || v.size() != 2 || !v[1].is_number()) {
    load_error("post_processor \"" + std::string(key) + "\" is not [token, id]");
  }
  // A number can still fail to be a token id, so this second check has its own message.
  const std::optional<int64_t> id = as_token_id(v[1]);
  if (!id) load_error(not_a_token_id("post_processor \"" + std::string(key) + "\" id"));
  return *id;
}

// `specials` maps a special token's name to its index.
std::vector<TemplateProcessing::Item> read_template(const Json& section, std::string_view key,
                                                    const TokenTable& specials) {
  const Json list = find_key(section, key);
  if (!list.is_array()) load_error("TemplateProcessing without \"" + std::string(key) + "\"");
  std::vector<TemplateProcessing::Item> items;
  for (const Json entry : list) {
    // Zeroes all fields, so the one that does not apply to this kind of piece still has a defined
    // value.
    TemplateProcessing::Item item{};
    // An entry with both keys counts as a Sequence, since this test comes first.
    if (const Json s = find_key(entry, "Sequence"); !s.is_null()) {
      item.is_sequence = true;
      // A Sequence without an id means the first text.
      const std::string id = read_string(s, "id").value_or("A");
      if (id != "A" && id != "B") load_error("TemplateProcessing sequence id \"" + clip(id) + "\"");
      item.second = id == "B";
      item.type_id = read_token_id(s, "type_id").value_or(0);
    } else if (const Json t = find_key(entry, "SpecialToken"); !t.is_null()) {
      item.is_sequence = false;
      const std::string id = read_string(t, "id").value_or("");
      // `specials` must already be finished. A name that is not in it stops loading here, so
      // process() can index specials_ unchecked.
      const auto index = specials.find(id);
      if (!index) load_error("TemplateProcessing special token \"" + clip(id) + "\" is not defined");
      item.special = static_cast<uint32_t>(*index);
      item.type_id = read_token_id(t, "type_id").value_or(0);
    } else {
      load_error("TemplateProcessing piece is neither Sequence nor SpecialToken");
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

// Throws on the first bad value, so a returned processor is fully built.
std::unique_ptr<PostProcessor> load_post_processor(const Json& section) {
  if (section.is_null()) return nullptr;
  if (!section.is_object()) load_error("post_processor is not an object");
  const std::string type = type_of(section, "post_processor");
  if (type == "TemplateProcessing") {
    // Names to indices of `ids`; entries are visited in the reference's
    // order, and of two naming the same token the later one counts.
    TokenTable names;
    // Position n holds the ids of the n-th visited special token; the template items store that
    // position.
    std::vector<std::vector<int64_t>> ids;
    if (const Json s = find_key(section, "special_tokens"); !s.is_null()) {
      if (!s.is_object()) load_error("TemplateProcessing \"special_tokens\" is not an object");
      s.for_each_sorted_member([&](Json key, Json value) {
        const Json list = find_key(value, "ids");
        if (!list.is_array()) load_error("TemplateProcessing special token without \"ids\"");
        // The first pass checks and counts, so the second can reserve exactly and dereference
        // as_token_id() without testing it.
        std::size_t count = 0;
        for (const Json id : list) {
          if (!as_token_id(id)) load_error(not_a_token_id("TemplateProcessing special token id"));
          ++count;
        }
        std::vector<int64_t> token_ids;
        token_ids.reserve(count);
        for (const Json id : list) token_ids.push_back(*as_token_id(id));
        // The entry's own "id" is the name, or else its member key. The index is taken before the
        // push_back below, so the first entry gets 0.
        names.add(read_string(value, "id").value_or(key.get_string()), static_cast<int64_t>(ids.size()));
        ids.push_back(std::move(token_ids));
      });
    }
    // Must follow the last add() and precede the lookups in read_template().
    names.finish();
    // Both templates are required, even if only lone texts are ever processed.
    auto single = read_template(section, "single", names);
    auto pair = read_template(section, "pair", names);
    return std::make_unique<TemplateProcessing>(std::move(ids), std::move(single), std::move(pair));
  }
  if (type == "BertProcessing") {
    return std::make_unique<BertProcessing>(read_token_pair(section, "cls"), read_token_pair(section, "sep"));
  }
  if (type == "RobertaProcessing") {
    return std::make_unique<RobertaProcessing>(read_token_pair(section, "cls"), read_token_pair(section, "sep"));
  }
  if (type == "ByteLevel") return std::make_unique<PassThrough>();
  if (type == "Sequence") {
    const Json list = find_key(section, "processors");
    if (!list.is_array()) load_error("Sequence post_processor without \"processors\"");
    std::unique_ptr<PostProcessor> chosen;
    for (const Json item : list) {
      auto p = load_post_processor(item);
      // Null entries and those that add no tokens are dropped. A nested Sequence of nothing but
      // ByteLevel also comes back as PassThrough and is dropped here, so [ByteLevel,
      // TemplateProcessing] yields just the template.
      if (!p || dynamic_cast<PassThrough*>(p.get()) != nullptr) continue;
      // Chaining two processors that both add tokens has no use in practice.
      if (chosen) load_error("Sequence post_processor with more than one token-adding processor");
      chosen = std::move(p);
    }
    // An empty list, or one with only dropped entries, still gives a working processor rather than
    // nullptr.
    if (!chosen) chosen = std::make_unique<PassThrough>();
    return chosen;
  }
  load_error("unsupported post_processor type \"" + clip(type) + "\"");
}

}  // namespace morvane::embed::tokenizer
