#include "remote/jsonrpc.h"

#include <algorithm>
#include <nlohmann/detail/input/json_sax.hpp>

#include "core/util/error.h"
#include "core/util/utf8.h"

namespace morvane::remote::rpc {

namespace {

// Builds the document like nlohmann's own DOM reader while counting the
// nesting depth and the record's own keys, stopping at the first fault.
class RecordReader {
 public:
  explicit RecordReader(Json& out) : dom_(out, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }

  bool start_object(std::size_t n) {
    if (!enter()) return false;
    if (depth_ == 1) top_is_object_ = true;
    return dom_.start_object(n);
  }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (!enter()) return false;
    return dom_.start_array(n);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool key(std::string& k) {
    if (depth_ == 1 && top_is_object_ && (k == "id" || k == "method" || k == "params")) {
      bool& seen = k == "id" ? seen_id_ : k == "method" ? seen_method_ : seen_params_;
      if (seen) {
        fault_ = "duplicate field `" + k + "`";
        return false;
      }
      seen = true;
    }
    return dom_.key(k);
  }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception& ex) {
    fault_position_ = position;
    // The reader quotes the bytes it last read, which may be a broken
    // character of the body: the message must stay text.
    fault_ = util::to_utf8_lossy(ex.what());
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    auto close = fault_.find("] ");
    if (fault_.rfind("[json.exception.", 0) == 0 && close != std::string::npos) fault_.erase(0, close + 2);
    return false;
  }

  const std::string& fault() const { return fault_; }
  // The byte offset the reader had reached at a syntax fault; 0 for other faults.
  std::size_t fault_position() const { return fault_position_; }

 private:
  bool enter() {
    if (++depth_ >= MAX_NESTING) {
      fault_ = "recursion limit exceeded";
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t depth_ = 0;
  bool top_is_object_ = false;
  bool seen_id_ = false, seen_method_ = false, seen_params_ = false;
  std::string fault_;
  std::size_t fault_position_ = 0;
};

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
constexpr std::string_view BOM_FAULT =
    "parse error at line 1, column 1: syntax error while parsing value - unexpected byte-order mark";

[[noreturn]] void fail(std::string what) { throw Error(std::move(what)); }

// The fault of a NUL byte at `offset`, placed the way the reader places its
// own faults (lines counted from 1 at each newline, columns in bytes).
std::string nul_fault(std::string_view body, std::size_t offset) {
  const std::string_view before = body.substr(0, offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  return "parse error at line " + std::to_string(line) + ", column " + std::to_string(offset - line_start + 1) +
         ": unexpected NUL byte";
}

}  // namespace

JsonRpcRequest parse_jsonrpc_request(std::string_view body) {
  // The JSON reader skips a leading byte-order mark; JSON text exchanged
  // between systems must not begin with one, and the body must be exactly
  // one JSON value.
  if (body.substr(0, UTF8_BOM.size()) == UTF8_BOM) fail(std::string(BOM_FAULT));
  Json doc;
  RecordReader reader(doc);
  bool ok = Json::sax_parse(body.begin(), body.end(), &reader, nlohmann::detail::input_format_t::json,
                            /*strict=*/true);
  // The reader takes a NUL byte for the end of its input, so it would accept
  // a value followed by a NUL and anything at all. No JSON text holds a raw
  // NUL: unless the reader found a fault before it, the NUL is the fault.
  const std::size_t nul = body.find('\0');
  if (nul != std::string_view::npos && (ok || reader.fault_position() >= nul)) fail(nul_fault(body, nul));
  if (!ok || doc.is_discarded()) fail(reader.fault().empty() ? "invalid JSON" : reader.fault());

  JsonRpcRequest req;
  if (doc.is_object()) {
    auto m = doc.find("method");
    if (m == doc.end()) fail("missing field `method`");
    if (!m->is_string()) fail("invalid type for field `method`: expected a string");
    req.method = m->get<std::string>();
    if (auto id = doc.find("id"); id != doc.end() && !id->is_null()) req.id = std::move(*id);
    if (auto p = doc.find("params"); p != doc.end()) req.params = std::move(*p);
    return req;
  }
  if (doc.is_array()) {
    if (doc.size() < 2 || doc.size() > 3) {
      fail("invalid length " + std::to_string(doc.size()) + ", expected an array of 2 or 3 elements");
    }
    if (!doc[1].is_string()) fail("invalid type for element 1 (method): expected a string");
    if (!doc[0].is_null()) req.id = std::move(doc[0]);
    req.method = doc[1].get<std::string>();
    if (doc.size() == 3) req.params = std::move(doc[2]);
    return req;
  }
  fail("invalid type: expected a JSON-RPC request object");
}

std::string plain_error_body(std::string_view message) {
  Json j = Json::object();
  j["error"] = util::to_utf8_lossy(message);
  return util::json_compact(j);
}

std::string jsonrpc_ok_body(const Json& id, const Json& result) {
  Json j = Json::object();
  j["id"] = id;
  j["jsonrpc"] = "2.0";
  j["result"] = result;
  return util::json_compact(j);
}

std::string jsonrpc_err_body(const Json& id, std::int64_t code, std::string_view message) {
  Json err = Json::object();
  err["code"] = code;
  err["message"] = util::to_utf8_lossy(message);
  Json j = Json::object();
  j["error"] = std::move(err);
  j["id"] = id;
  j["jsonrpc"] = "2.0";
  return util::json_compact(j);
}

}  // namespace morvane::remote::rpc
