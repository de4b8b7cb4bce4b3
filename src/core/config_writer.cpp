// Writing project.toml in its fixed layout. toml++'s own writer is not used:
// it sorts keys and prints 0.7f as 0.69999999999999996, while the file keeps
// declaration order and shows each float in the shortest form that reads
// back as the same value at the key's precision.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <system_error>

#include "core/config.h"
#include "core/util/utf8.h"

namespace morvane::core {
namespace {

// Longest plain-decimal float text written. Every 32-bit float fits (the
// longest, 1.4e-45, takes 47 characters), so those keys always read as plain
// decimals; a 64-bit float far from 1 (1e300 would take 301 digits) goes to
// exponent form instead, which TOML readers take back exactly, while
// toml++ refuses numbers longer than 126 characters.
constexpr std::size_t MAX_PLAIN_FLOAT_CHARS = 64;

// Shortest round-trip digits written out in plain decimal, with ".0" when
// the value is integral: 0.7f -> "0.7", 1e20f -> "100000000000000000000.0",
// 250.0f -> "250.0". A plain text longer than MAX_PLAIN_FLOAT_CHARS is
// written in exponent form with the same digits, no "+" and no padding:
// 1e300 -> "1e300", 5e-324 -> "5e-324", 1.5e-310 -> "1.5e-310".
template <class F>
std::string format_float(F v) {
  if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = std::stoi(std::string(sci.substr(e + 1)));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  // The value is 0.d1d2d3... * 10^(exponent + 1).
  int point = exponent + 1;  // digits before the decimal point
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  if (out.size() > MAX_PLAIN_FLOAT_CHARS) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(exponent);
  }
  return negative ? "-" + out : out;
}

// A TOML basic string. Text that is not UTF-8 is replaced lossily, as TOML
// documents must be UTF-8.
std::string quote(std::string_view raw) {
  std::string text = util::to_utf8_lossy(raw);
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char esc[8];
          std::snprintf(esc, sizeof(esc), "\\u%04X", c);
          out += esc;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

class Writer {
 public:
  void header(std::string_view path) {
    if (!out_.empty()) out_ += "\n";
    out_ += "[";
    out_ += path;
    out_ += "]\n";
  }

  void key(std::string_view name, const std::string& value_text) {
    out_ += name;
    out_ += " = ";
    out_ += value_text;
    out_ += "\n";
  }

  void value(std::string_view name, const std::string& v) { key(name, quote(v)); }
  void value(std::string_view name, const std::optional<std::string>& v) {
    if (v) key(name, quote(*v));
  }
  void value(std::string_view name, bool v) { key(name, v ? "true" : "false"); }
  void value(std::string_view name, std::int64_t v) { key(name, std::to_string(v)); }
  void value(std::string_view name, std::uint32_t v) { key(name, std::to_string(v)); }
  void value(std::string_view name, std::uint64_t v) { key(name, std::to_string(v)); }
  void value(std::string_view name, float v) { key(name, format_float(v)); }
  void value(std::string_view name, const std::optional<double>& v) {
    if (v) key(name, format_float(*v));
  }
  // Two or more texts go one per line, indented by four blanks, each with a
  // trailing comma; shorter lists stay on the key line.
  void value(std::string_view name, const std::vector<std::string>& v) {
    std::string text = "[";
    if (v.size() >= 2) {
      text += "\n";
      for (const std::string& item : v) text += "    " + quote(item) + ",\n";
    } else if (v.size() == 1) {
      text += quote(v.front());
    }
    text += "]";
    key(name, text);
  }

  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

void write_stage(Writer& w, std::string_view path, const std::optional<StageWeights>& s) {
  if (!s) return;
  w.header(path);
  w.value("relevance", s->relevance);
  w.value("confidence", s->confidence);
  w.value("freshness", s->freshness);
  w.value("scope", s->scope);
}

}  // namespace

std::string ProjectConfig::to_toml() const {
  Writer w;

  w.header("morvane");
  w.value("project_id", morvane.project_id);
  w.value("schema_version", morvane.schema_version);
  w.value("use_user_brain", morvane.use_user_brain);
  w.value("mcp_write_tools", morvane.mcp_write_tools);

  w.header("model");
  w.value("provider", model.provider);
  w.value("model", model.model);
  w.value("api_key_env", model.api_key_env);
  w.value("max_output_tokens", model.max_output_tokens);
  w.value("temperature", model.temperature);
  w.value("request_timeout_secs", model.request_timeout_secs);
  w.value("region", model.region);
  w.value("region_env", model.region_env);
  w.value("price_per_mtok", model.price_per_mtok);

  w.header("broker");
  w.value("default_budget_tokens", broker.default_budget_tokens);
  w.value("max_capsules", broker.max_capsules);
  w.value("min_semantic_score", broker.min_semantic_score);
  w.value("min_lexical_coverage", broker.min_lexical_coverage);
  w.value("budget_floor_tokens", broker.budget_floor_tokens);
  w.value("budget_run_cap_tokens", broker.budget_run_cap_tokens);
  w.value("ambient", broker.ambient);
  w.value("compress_capsules", broker.compress_capsules);
  w.value("session_dedupe", broker.session_dedupe);

  const BrokerWeights& bw = broker.weights;
  w.header("broker.weights");
  w.value("relevance", bw.relevance);
  w.value("confidence", bw.confidence);
  w.value("freshness", bw.freshness);
  w.value("scope", bw.scope);
  w.value("decay_half_life_days", bw.decay_half_life_days);
  write_stage(w, "broker.weights.localization", bw.localization);
  write_stage(w, "broker.weights.patch_plan", bw.patch_plan);
  write_stage(w, "broker.weights.verification", bw.verification);
  write_stage(w, "broker.weights.review", bw.review);

  w.header("shell");
  w.value("default_timeout_secs", shell.default_timeout_secs);
  w.value("max_timeout_secs", shell.max_timeout_secs);
  w.value("env_allowlist_extra", shell.env_allowlist_extra);
  w.value("redact_secrets", shell.redact_secrets);

  w.header("ingestion");
  w.value("max_file_bytes", ingestion.max_file_bytes);
  w.value("extra_skip_dirs", ingestion.extra_skip_dirs);
  w.value("max_total_files", ingestion.max_total_files);
  w.value("detect_conflicts", ingestion.detect_conflicts);

  w.header("run");
  w.value("max_total_tool_calls", run.max_total_tool_calls);
  w.value("max_total_model_turns", run.max_total_model_turns);
  w.value("max_total_cost_usd", run.max_total_cost_usd);

  w.header("embedder");
  w.value("model", embedder.model);
  w.value("enabled", embedder.enabled);
  w.value("daemon", embedder.daemon);
  w.value("warm_on_start", embedder.warm_on_start);
  w.value("reranker", embedder.reranker);

  w.header("learning");
  w.value("auto_harvest", learning.auto_harvest);
  w.value("store_queries", learning.store_queries);

  const DistillerSection& d = learning.distiller;
  w.header("learning.distiller");
  w.value("enabled", d.enabled);
  w.value("provider", d.provider);
  w.value("model", d.model);
  w.value("api_key_env", d.api_key_env);
  w.value("base_url_env", d.base_url_env);
  w.value("region", d.region);
  w.value("region_env", d.region_env);

  return w.take();
}

}  // namespace morvane::core
