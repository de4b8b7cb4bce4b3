// Reading project.toml. toml++ parses the text (syntax, duplicate keys);
// the tables are then interpreted by the document's own rules, which differ
// from a plain lookup: keys are visited in byte order and the first bad value
// wins, unknown keys are skipped, missing keys are settled afterwards in
// declaration order, a table may be given as a positional array, and a
// date-time stands for a table without keys. Error texts follow the familiar
// "invalid type: ..., expected ..." wording so users of other tools of the
// family read the same causes.
//
// The document is TOML 1.1 (newlines, comments and a trailing comma inside
// inline tables, the \e and \xHH escapes, times without seconds). The
// packaged toml++ library is built for TOML 1.0, so this file compiles the
// parser from the headers with the 1.1 syntax switched on, in a namespace of
// its own and with the library's internal checks turned into errors
// (core/checked_toml.h). It is built without exceptions, so a syntax error
// comes back as a parse result. Formatters stay off here, since their layout
// depends on that setting. The switch also admits syntax that did not make
// it into TOML 1.1 (hexadecimal floats, '+' and non-ASCII letters in bare
// keys); those are refused after parsing.
#include "core/checked_toml.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "core/config.h"

#include <nlohmann/json.hpp>
#include "core/util/text.h"
#include "core/util/toml_scan.h"
#include "core/util/utf8.h"

namespace morvane::core {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The text from `at` to the end of its line (columns count characters).
  std::string_view rest_of_line(const toml::source_position& at) const {
    std::string_view line = line_text(at.line);
    std::size_t column = 1;
    std::size_t i = 0;
    // Start from the nearest marked character before the column.
    const LineIndex& ix = index();
    const std::size_t n = at.line == 0 ? 1 : at.line;
    if (n <= ix.line_start.size() && at.column > MARK_EVERY) {
      const std::size_t start = ix.line_start[n - 1];
      const auto first = std::upper_bound(ix.marks.begin(), ix.marks.end(), start);
      const auto end = n < ix.line_start.size() ? std::upper_bound(first, ix.marks.end(), ix.line_start[n])
                                                : ix.marks.end();
      const auto k = std::min<std::size_t>((at.column - 1) / MARK_EVERY, static_cast<std::size_t>(end - first));
      if (k > 0) {
        i = std::min(first[static_cast<std::ptrdiff_t>(k) - 1] - start, line.size());
        column = 1 + k * MARK_EVERY;
      }
    }
    while (i < line.size() && column < at.column) {
      ++i;
      while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) ++i;
      ++column;
    }
    return line.substr(i);
  }

  // Throws the ConfigError for `cause` at the place `where` (if known).
  [[noreturn]] void fail(std::string cause, std::string key_path, const toml::source_region& where) const {
    int line = static_cast<int>(where.begin.line);
    int column = static_cast<int>(where.begin.column);
    std::string message;
    if (line > 0 && column > 0) {
      message = snippet(cause, where);
    } else {
      message = "TOML parse error";
      if (!key_path.empty()) message += " in `" + key_path + "`";
      message += "\n" + cause + "\n";
      line = column = 0;
    }
    throw ConfigError(std::move(message), std::move(cause), std::move(key_path), line, column);
  }

  // Refuses the text where a check of the TOML parser failed: the parser met
  // a character it did not expect there.
  [[noreturn]] void fail_check(const checked_toml::CheckFailed& at) const {
    toml::source_region where{};
    where.begin = where.end = toml::source_position{at.line, at.column};
    std::string cause = "invalid TOML";  // no more is known outside the parser (line 0)
    if (at.line > 0) {
      const std::string_view rest = rest_of_line(where.begin);
      std::size_t end = 0;
      util::next_scalar(rest, end);
      cause += rest.empty() ? ": unexpected end of line" : ": unexpected character " + util::debug_quote(rest.substr(0, end));
    }
    fail(std::move(cause), "", where);
  }

 private:
  static constexpr std::size_t MARK_EVERY = 64;

  // Where each line starts, and where every MARK_EVERY-th character of each
  // line starts, found in one pass when first asked: places come as line and
  // column, many of them for one document (every float and every key out of
  // the ordinary), and counting from the top for each would take time
  // growing with the square of the document's size.
  struct LineIndex {
    std::vector<std::size_t> line_start;  // line n starts at line_start[n - 1]
    std::vector<std::size_t> marks;       // character 1 + k * MARK_EVERY (k >= 1) of each line
  };

  const LineIndex& index() const {
    if (index_) return *index_;
    LineIndex& ix = index_.emplace();
    // The parser skips a leading byte-order mark: columns count after it.
    std::size_t i = text_.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    ix.line_start.push_back(i);
    std::size_t column = 1;
    while (i < text_.size()) {
      if (text_[i] == '\n') {
        ++i;
        ix.line_start.push_back(i);
        column = 1;
        continue;
      }
      // One character, stepped as rest_of_line steps.
      ++i;
      while (i < text_.size() && (static_cast<unsigned char>(text_[i]) & 0xC0) == 0x80) ++i;
      ++column;
      if ((column - 1) % MARK_EVERY == 0) ix.marks.push_back(i);
    }
    return ix;
  }

  std::string_view line_text(std::size_t line) const {
    const LineIndex& ix = index();
    const std::size_t n = line == 0 ? 1 : line;
    if (n > ix.line_start.size()) return {};
    const std::size_t pos = ix.line_start[n - 1];
    const std::size_t end = n < ix.line_start.size() ? ix.line_start[n] - 1 : text_.size();
    std::string_view l = text_.substr(pos, end - pos);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
  }

  // "TOML parse error at line L, column C", the line, carets under the
  // span (to the end of the line when the span runs on), then the cause.
  std::string snippet(const std::string& cause, const toml::source_region& where) const {
    std::size_t line = where.begin.line;
    std::size_t column = where.begin.column;
    std::string text = util::to_utf8_lossy(line_text(line));
    std::size_t line_chars = util::count_scalars(text);
    std::size_t width = 1;
    if (where.end.line == where.begin.line && where.end.column > where.begin.column) {
      width = where.end.column - where.begin.column;
    } else if (where.end.line > where.begin.line && line_chars + 1 > column) {
      width = line_chars + 1 - column;
    }
    std::string number = std::to_string(line);
    std::string gutter(number.size(), ' ');
    std::string out = "TOML parse error at line " + number + ", column " + std::to_string(column) + "\n";
    out += gutter + " |\n";
    out += number + " | " + text + "\n";
    out += gutter + " | " + std::string(column > 0 ? column - 1 : 0, ' ') + std::string(width, '^') + "\n";
    out += cause + "\n";
    return out;
  }

  std::string_view text_;
  mutable std::optional<LineIndex> index_;
};

std::string join_path(const std::string& base, std::string_view key) {
  if (base.empty()) return std::string(key);
  return base + "." + std::string(key);
}

std::string index_path(const std::string& base, std::size_t i) {
  return base + "[" + std::to_string(i) + "]";
}

// Shortest round-trip digits of a double, with ".0" when integral, as the
// found value of a float appears in messages ("floating point `8192.0`").
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// What was found, for invalid-type messages.
std::string unexpected(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string " + util::debug_quote(*n.value<std::string_view>());
    case toml::node_type::integer: return "integer `" + std::to_string(*n.value<std::int64_t>()) + "`";
    case toml::node_type::floating_point: return "floating point `" + float_text(*n.value<double>()) + "`";
    case toml::node_type::boolean: return std::string("boolean `") + (*n.value<bool>() ? "true" : "false") + "`";
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: return "date-time";
    default: return "value";
  }
}

[[noreturn]] void invalid_type(const Reader& rd, const toml::node& n, std::string_view expected,
                               const std::string& path) {
  rd.fail("invalid type: " + unexpected(n) + ", expected " + std::string(expected), path, n.source());
}

[[noreturn]] void invalid_value(const Reader& rd, const toml::node& n, std::int64_t v, std::string_view expected,
                                const std::string& path) {
  rd.fail("invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(expected), path,
          n.source());
}

bool is_date_time(const toml::node& n) {
  return n.is_date() || n.is_time() || n.is_date_time();
}

// --- scalar values ---------------------------------------------------------

void read_value(const toml::node& n, std::string& out, const Reader& rd, const std::string& path) {
  auto v = n.value_exact<std::string>();
  if (!v) invalid_type(rd, n, "a string", path);
  out = std::move(*v);
}

void read_value(const toml::node& n, std::optional<std::string>& out, const Reader& rd, const std::string& path) {
  std::string s;
  read_value(n, s, rd, path);
  out = std::move(s);
}

void read_value(const toml::node& n, bool& out, const Reader& rd, const std::string& path) {
  auto v = n.value_exact<bool>();
  if (!v) invalid_type(rd, n, "a boolean", path);
  out = *v;
}

void read_value(const toml::node& n, std::int64_t& out, const Reader& rd, const std::string& path) {
  if (!n.is_integer()) invalid_type(rd, n, "i64", path);
  out = *n.value_exact<std::int64_t>();
}

template <class U>
void read_unsigned(const toml::node& n, U& out, std::string_view expected, const Reader& rd,
                   const std::string& path) {
  if (!n.is_integer()) invalid_type(rd, n, expected, path);
  std::int64_t v = *n.value_exact<std::int64_t>();
  if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<U>::max()) {
    invalid_value(rd, n, v, expected, path);
  }
  out = static_cast<U>(v);
}

void read_value(const toml::node& n, std::uint32_t& out, const Reader& rd, const std::string& path) {
  read_unsigned(n, out, "u32", rd, path);
}

void read_value(const toml::node& n, std::uint64_t& out, const Reader& rd, const std::string& path) {
  read_unsigned(n, out, "u64", rd, path);
}

// A float key holds the 32-bit float nearest to the value read; integers
// are converted.
void read_value(const toml::node& n, float& out, const Reader& rd, const std::string& path) {
  if (n.is_floating_point()) {
    out = static_cast<float>(*n.value_exact<double>());
  } else if (n.is_integer()) {
    out = static_cast<float>(*n.value_exact<std::int64_t>());
  } else {
    invalid_type(rd, n, "f32", path);
  }
}

void read_value(const toml::node& n, std::optional<double>& out, const Reader& rd, const std::string& path) {
  if (n.is_floating_point()) {
    out = *n.value_exact<double>();
  } else if (n.is_integer()) {
    out = static_cast<double>(*n.value_exact<std::int64_t>());
  } else {
    invalid_type(rd, n, "f64", path);
  }
}

void read_value(const toml::node& n, std::vector<std::string>& out, const Reader& rd, const std::string& path) {
  const toml::array* arr = n.as_array();
  if (arr == nullptr) invalid_type(rd, n, "a sequence", path);
  std::vector<std::string> items;
  items.reserve(arr->size());
  for (std::size_t i = 0; i < arr->size(); ++i) {
    std::string s;
    read_value((*arr)[i], s, rd, index_path(path, i));
    items.push_back(std::move(s));
  }
  out = std::move(items);
}

// --- records ---------------------------------------------------------------

template <class R>
struct Field {
  std::string_view name;
  void (*read)(R&, const toml::node&, const Reader&, const std::string&);
  void (*set_default)(R&);  // nullptr: the key is required
  // Whether the positional form must reach this field. Required keys always
  // must; optional stage tables must too (their array form carries them).
  bool positional_required;
};

template <class R>
struct Record;  // specialised below: NAME and fields()

template <class R, auto Member>
void read_member(R& r, const toml::node& n, const Reader& rd, const std::string& path) {
  read_value(n, r.*Member, rd, path);
}

#define MORVANE_FIELD(R, name, dflt) \
  Field<R> { #name, &read_member<R, &R::name>, dflt, (dflt) == nullptr }
#define MORVANE_FIELD_POSITIONAL(R, name, dflt) \
  Field<R> { #name, &read_member<R, &R::name>, dflt, true }

template <class R>
R read_record(const toml::node& n, const Reader& rd, const std::string& path);

template <class R>
  requires requires { Record<R>::NAME; }
void read_value(const toml::node& n, R& out, const Reader& rd, const std::string& path) {
  out = read_record<R>(n, rd, path);
}

template <class R>
  requires requires { Record<R>::NAME; }
void read_value(const toml::node& n, std::optional<R>& out, const Reader& rd, const std::string& path) {
  out = read_record<R>(n, rd, path);
}

template <class R>
R read_record(const toml::node& n, const Reader& rd, const std::string& path) {
  std::span<const Field<R>> fields = Record<R>::fields();
  std::string struct_name = std::string("struct ") + Record<R>::NAME;
  R r{};

  if (const toml::array* arr = n.as_array()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const Field<R>& f = fields[i];
      if (i < arr->size()) {
        f.read(r, (*arr)[i], rd, index_path(path, i));
      } else if (f.positional_required || f.set_default == nullptr) {
        rd.fail("invalid length " + std::to_string(arr->size()) + ", expected " + struct_name + " with " +
                    std::to_string(fields.size()) + " elements",
                path, n.source());
      } else {
        f.set_default(r);
      }
    }
    return r;
  }

  const toml::table* tbl = n.as_table();
  if (tbl == nullptr && !is_date_time(n)) invalid_type(rd, n, struct_name, path);

  std::vector<bool> seen(fields.size(), false);
  if (tbl != nullptr) {
    // toml++ keeps a table's keys in byte order, the order they are visited.
    for (auto&& [key, value] : *tbl) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (key.str() == fields[i].name) {
          fields[i].read(r, value, rd, join_path(path, fields[i].name));
          seen[i] = true;
          break;
        }
      }
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (seen[i]) continue;
    if (fields[i].set_default == nullptr) {
      rd.fail("missing field `" + std::string(fields[i].name) + "`", join_path(path, fields[i].name),
              n.source());
    }
    fields[i].set_default(r);
  }
  return r;
}

template <>
struct Record<MorvaneSection> {
  static constexpr const char* NAME = "MorvaneSection";
  static std::span<const Field<MorvaneSection>> fields() {
    using R = MorvaneSection;
    static const Field<R> f[] = {
        MORVANE_FIELD(R, project_id, nullptr),
        MORVANE_FIELD(R, schema_version, nullptr),
        MORVANE_FIELD(R, use_user_brain, +[](R& r) { r.use_user_brain = true; }),
        MORVANE_FIELD(R, mcp_write_tools, +[](R& r) { r.mcp_write_tools = true; }),
    };
    return f;
  }
};

template <>
struct Record<ModelSection> {
  static constexpr const char* NAME = "ModelSection";
  static std::span<const Field<ModelSection>> fields() {
    using R = ModelSection;
    static const Field<R> f[] = {
        MORVANE_FIELD(R, provider, nullptr),
        MORVANE_FIELD(R, model, nullptr),
        MORVANE_FIELD(R, api_key_env, nullptr),
        MORVANE_FIELD(R, max_output_tokens, nullptr),
        MORVANE_FIELD(R, temperature, nullptr),
        MORVANE_FIELD(R, request_timeout_secs, nullptr),
        MORVANE_FIELD(R, region, +[](R& r) { r.region.reset(); }),
        MORVANE_FIELD(R, region_env, +[](R& r) { r.region_env = default_region_env(); }),
        MORVANE_FIELD(R, price_per_mtok, +[](R& r) { r.price_per_mtok.reset(); }),
    };
    return f;
  }
};

template <>
struct Record<StageWeights> {
  static constexpr const char* NAME = "StageWeights";
  static std::span<const Field<StageWeights>> fields() {
    using R = StageWeights;
    static const Field<R> f[] = {
        MORVANE_FIELD(R, relevance, nullptr),
        MORVANE_FIELD(R, confidence, nullptr),
        MORVANE_FIELD(R, freshness, nullptr),
        MORVANE_FIELD(R, scope, nullptr),
    };
    return f;
  }
};

template <>
struct Record<BrokerWeights> {
  static constexpr const char* NAME = "BrokerWeights";
  static std::span<const Field<BrokerWeights>> fields() {
    using R = BrokerWeights;
    static const Field<R> f[] = {
        MORVANE_FIELD(R, relevance, nullptr),
        MORVANE_FIELD(R, confidence, nullptr),
        MORVANE_FIELD(R, freshness, nullptr),
        MORVANE_FIELD(R, scope, nullptr),
        MORVANE_FIELD_POSITIONAL(R, localization, +[](R& r) { r.localization.reset(); }),
        MORVANE_FIELD_POSITIONAL(R, patch_plan, +[](R& r) { r.patch_plan.reset(); }),
        MORVANE_FIELD_POSITIONAL(R, verification, +[](R& r) { r.verification.reset(); }),
        MORVANE_FIELD_POSITIONAL(R, review, +[](R& r) { r.review.reset(); }),
        MORVANE_FIELD(R, decay_half_life_days, +[](R& r) { r.decay_half_life_days = 30.0f; }),
    };
    return f;
  }
};

template <>
struct Record<BrokerSection> {
  static constexpr const char* NAME = "BrokerSection";
  static std::span<const Field<BrokerSection>> fields() {
    using R = BrokerSection;
    static const Field<R> f[] = {
        MORVANE_FIELD(R, default_budget_tokens, nullptr),
        MORVANE_FIELD(R, weights, nullptr),
        MORVANE_FIELD(R, max_capsules, +[](R& r) { r.max_capsules = 8; }),
        MORVANE_FIELD(R, min_semantic_score, +[](R& r) { r.min_semantic_score = -1.0f; }),
        MORVANE_FIELD(R, min_lexical_coverage, +[](R& r) { r.min_lexical_coverage = 0.5f; }),
        MORVANE_FIELD(R, budget_floor_tokens, +[](R& r) { r.budget_floor_tokens = 1500; }),
        MORVANE_FIELD(R, budget_run_cap_tokens, +[](R& r) { r.budget_run_cap_tokens = 8000; }),
        MORVANE_FIELD(R, ambient, +[](R& r) { r.ambient = true; }),
        MORVANE_FIELD(R, compress_capsules, +[](R& r) { r.compress_capsules = true; }),
        MORVANE_FIELD(R, session_dedupe, +[](R& r) { r.session_dedupe = true; }),
    };
    return f;
  }
};

template <>
struct Record<ShellSection> {
  static constexpr const char* NAME = "ShellSection";
  static std::span<const Field<ShellSection>> fields() {
    using R = ShellSection;
    static const Field<R> f[] = {
        MORVANE_FIELD(R, default_timeout_secs, nullptr),
        MORVANE_FIELD(R, max_timeout_secs, nullptr),
        MORVANE_FIELD(R, env_allowlist_extra, nullptr),
        MORVANE_FIELD(R, redact_secrets, nullptr),
    };
    return f;
  }
};

template <>
struct Record<IngestionSection> {
  static constexpr const char* NAME = "IngestionSection";
  static std::span<const Field<IngestionSection>> fields() {
    using R = IngestionSection;
    static const Field<R> f[] = {
        MORVANE_FIELD(R, max_file_bytes, nullptr),
        MORVANE_FIELD(R, extra_skip_dirs, nullptr),
        MORVANE_FIELD(R, max_total_files, nullptr),
        MORVANE_FIELD(R, detect_conflicts, +[](R& r) { r.detect_conflicts = true; }),
    };
    return f;
  }
};

template <>
struct Record<RunSection> {
  static constexpr const char* NAME = "RunSection";
  static std::span<const Field<RunSection>> fields() {
    using R = RunSection;
    static const Field<R> f[] = {
        MORVANE_FIELD(R, max_total_tool_calls, nullptr),
        MORVANE_FIELD(R, max_total_model_turns, nullptr),
        MORVANE_FIELD(R, max_total_cost_usd, nullptr),
    };
    return f;
  }
};

template <>
struct Record<EmbedderSection> {
  static constexpr const char* NAME = "EmbedderSection";
  static std::span<const Field<EmbedderSection>> fields() {
    using R = EmbedderSection;
    static const Field<R> f[] = {
        MORVANE_FIELD(R, model, +[](R& r) { r.model = default_embedder_id(); }),
        MORVANE_FIELD(R, enabled, +[](R& r) { r.enabled = true; }),
        MORVANE_FIELD(R, daemon, +[](R& r) { r.daemon = true; }),
        MORVANE_FIELD(R, warm_on_start, +[](R& r) { r.warm_on_start = true; }),
        MORVANE_FIELD(R, reranker, +[](R& r) { r.reranker = default_reranker_id(); }),
    };
    return f;
  }
};

template <>
struct Record<DistillerSection> {
  static constexpr const char* NAME = "DistillerSection";
  static std::span<const Field<DistillerSection>> fields() {
    using R = DistillerSection;
    static const Field<R> f[] = {
        MORVANE_FIELD(R, enabled, +[](R& r) { r.enabled = false; }),
        MORVANE_FIELD(R, provider, +[](R& r) { r.provider = default_distiller_provider(); }),
        MORVANE_FIELD(R, model, +[](R& r) { r.model = default_distiller_model(); }),
        MORVANE_FIELD(R, api_key_env, +[](R& r) { r.api_key_env = default_distiller_api_key_env(); }),
        MORVANE_FIELD(R, base_url_env, +[](R& r) { r.base_url_env = default_distiller_base_url_env(); }),
        MORVANE_FIELD(R, region, +[](R& r) { r.region.reset(); }),
        MORVANE_FIELD(R, region_env, +[](R& r) { r.region_env = default_region_env(); }),
    };
    return f;
  }
};

template <>
struct Record<LearningSection> {
  static constexpr const char* NAME = "LearningSection";
  static std::span<const Field<LearningSection>> fields() {
    using R = LearningSection;
    static const Field<R> f[] = {
        MORVANE_FIELD(R, auto_harvest, +[](R& r) { r.auto_harvest = true; }),
        MORVANE_FIELD(R, store_queries, +[](R& r) { r.store_queries = true; }),
        MORVANE_FIELD(R, distiller, +[](R& r) { r.distiller = DistillerSection{}; }),
    };
    return f;
  }
};

template <>
struct Record<ProjectConfig> {
  static constexpr const char* NAME = "ProjectConfig";
  static std::span<const Field<ProjectConfig>> fields() {
    using R = ProjectConfig;
    static const Field<R> f[] = {
        MORVANE_FIELD(R, morvane, nullptr),
        MORVANE_FIELD(R, model, nullptr),
        MORVANE_FIELD(R, broker, nullptr),
        MORVANE_FIELD(R, shell, nullptr),
        MORVANE_FIELD(R, ingestion, nullptr),
        MORVANE_FIELD(R, run, nullptr),
        MORVANE_FIELD(R, embedder, +[](R& r) { r.embedder = EmbedderSection{}; }),
        MORVANE_FIELD(R, learning, +[](R& r) { r.learning = LearningSection{}; }),
    };
    return f;
  }
};

#undef MORVANE_FIELD
#undef MORVANE_FIELD_POSITIONAL

}  // namespace

namespace {

constexpr const char* BARE_KEY_CAUSE =
    "invalid unquoted key, expected letters, numbers, `-`, `_` (quote other keys)";
constexpr const char* HEX_FLOAT_CAUSE = "invalid float, hexadecimal floats are not TOML";

bool is_plain_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A step of the way from the root to a node: a key of a table or an index
// of an array. Steps are kept in one list and spelt out as a key path only
// for an error, so the walk copies nothing per level.
struct PathStep {
  static constexpr std::size_t ROOT = static_cast<std::size_t>(-1);
  std::size_t parent;
  const toml::key* key;  // nullptr for an index
  std::size_t index;
};

std::string spell_path(const std::vector<PathStep>& steps, std::size_t at) {
  std::vector<const PathStep*> chain;
  for (; at != PathStep::ROOT; at = steps[at].parent) chain.push_back(&steps[at]);
  std::string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if ((*it)->key != nullptr) {
      if (!path.empty()) path += '.';
      path += (*it)->key->str();
    } else {
      path += "[" + std::to_string((*it)->index) + "]";
    }
  }
  return path;
}

// Refuses what the parser's TOML 1.1 switch admits beyond TOML 1.1, in
// every table of the document (unknown ones included: such text is no
// TOML 1.1 whatever reads it). Nodes are visited in document order (keys in
// byte order, each key before what it holds) with a list of pending nodes
// in place of recursion.
void refuse_beyond_toml_1_1(const toml::node& root, const Reader& rd) {
  std::vector<PathStep> steps;
  std::vector<std::pair<const toml::node*, std::size_t>> pending{{&root, PathStep::ROOT}};
  while (!pending.empty()) {
    const auto [n, at] = pending.back();
    pending.pop_back();
    if (at != PathStep::ROOT && steps[at].key != nullptr) {
      const toml::key& key = *steps[at].key;
      if (!is_plain_bare_key(key.str())) {
        const std::string_view raw = rd.rest_of_line(key.source().begin);
        if (raw.empty() || (raw.front() != '"' && raw.front() != '\'')) {
          rd.fail(BARE_KEY_CAUSE, spell_path(steps, at), key.source());
        }
      }
    }
    if (const toml::table* t = n->as_table()) {
      const std::size_t first = pending.size();
      for (const auto& [key, value] : *t) {
        steps.push_back(PathStep{at, &key, 0});
        pending.emplace_back(&value, steps.size() - 1);
      }
      std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
    } else if (const toml::array* a = n->as_array()) {
      for (std::size_t i = a->size(); i-- > 0;) {
        steps.push_back(PathStep{at, nullptr, i});
        pending.emplace_back(&(*a)[i], steps.size() - 1);
      }
    } else if (n->is_floating_point()) {
      std::string_view raw = rd.rest_of_line(n->source().begin);
      if (!raw.empty() && (raw.front() == '+' || raw.front() == '-')) raw.remove_prefix(1);
      if (raw.size() >= 2 && raw[0] == '0' && (raw[1] == 'x' || raw[1] == 'X')) {
        rd.fail(HEX_FLOAT_CAUSE, spell_path(steps, at), n->source());
      }
    }
  }
}

// Runs `read`, refusing the text where a check of the TOML library fails.
template <class Read>
auto checked(const Reader& rd, Read&& read) {
  try {
    return read();
  } catch (const checked_toml::CheckFailed& at) {
    rd.fail_check(at);
  }
}

// Our limit is met first, so the library's own is never the one to refuse.
static_assert(TOML_MAX_NESTED_VALUES >= util::TOML_MAX_NESTING);

toml::source_region region_of(const util::TomlSpan& span) {
  toml::source_region where{};
  where.begin = toml::source_position{span.begin.line, span.begin.column};
  where.end = toml::source_position{span.end.line, span.end.column};
  return where;
}

// Parses `text` as TOML 1.1; throws the reader's ConfigError. Text nesting
// too deep is refused before the library builds (and recurses through) it.
toml::table parse_toml_1_1(std::string_view text, const Reader& rd) {
  if (const auto deep = util::find_toml_nesting_fault(text)) {
    rd.fail(std::string(util::TOML_TOO_DEEP), "", region_of(util::TomlSpan{*deep, *deep}));
  }
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    const toml::parse_error& e = parsed.error();
    const toml::source_position at = e.source().begin;
    toml::source_region where = e.source();
    if (at.line > 0) where = region_of(util::toml_error_span(text, e.description(), {at.line, at.column}));
    rd.fail(std::string(e.description()), "", where);
  }
  toml::table root = std::move(parsed).table();
  refuse_beyond_toml_1_1(root, rd);
  return root;
}

nlohmann::json scalar_to_json(const toml::node& node) {
  if (const auto* s = node.as_string()) return nlohmann::json(s->get());
  if (const auto* i = node.as_integer()) return nlohmann::json(i->get());
  if (const auto* f = node.as_floating_point()) return nlohmann::json(f->get());
  if (const auto* b = node.as_boolean()) return nlohmann::json(b->get());
  // Dates and times have no JSON form of their own: their TOML text.
  std::ostringstream text;
  if (const auto* d = node.as_date()) text << d->get();
  if (const auto* tm = node.as_time()) text << tm->get();
  if (const auto* dt = node.as_date_time()) text << dt->get();
  return nlohmann::json(text.str());
}

// Tables become objects, arrays arrays; built with a list of pending nodes
// in place of recursion.
nlohmann::json node_to_json(const toml::node& root) {
  nlohmann::json out;
  std::vector<std::pair<const toml::node*, nlohmann::json*>> pending{{&root, &out}};
  while (!pending.empty()) {
    const auto [node, target] = pending.back();
    pending.pop_back();
    if (const auto* t = node->as_table()) {
      *target = nlohmann::json::object();
      // Members of an object keep their place while others are added.
      for (const auto& [k, v] : *t) pending.emplace_back(&v, &(*target)[std::string(k.str())]);
    } else if (const auto* a = node->as_array()) {
      *target = nlohmann::json::array();
      auto& items = target->get_ref<nlohmann::json::array_t&>();
      items.resize(a->size());  // sized once: the pointers below stay valid
      for (std::size_t i = 0; i < a->size(); ++i) pending.emplace_back(&(*a)[i], &items[i]);
    } else {
      *target = scalar_to_json(*node);
    }
  }
  return out;
}

}  // namespace

ProjectConfig ProjectConfig::from_toml(std::string_view text) {
  Reader rd(text);
  return checked(rd, [&] { return read_record<ProjectConfig>(parse_toml_1_1(text, rd), rd, ""); });
}

nlohmann::json project_toml_to_json(std::string_view text) {
  try {
    Reader rd(text);
    return checked(rd, [&] { return node_to_json(parse_toml_1_1(text, rd)); });
  } catch (const ConfigError&) {
    return nullptr;
  }
}

}  // namespace morvane::core
