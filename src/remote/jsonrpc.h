// Reading one JSON-RPC request from an HTTP body, and the three reply bodies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/json.h"

namespace morvane::remote::rpc {

using Json = util::Json;

// Arrays and objects nested this deep (the record's own level counted) are
// refused, so a hostile body cannot exhaust the stack of later readers.
inline constexpr std::size_t MAX_NESTING = 128;

struct JsonRpcRequest {
  // Absent when the member is missing or null: the request is a notification.
  std::optional<Json> id;
  std::string method;
  // Null when the member is missing.
  Json params;
};

// Reads the body as exactly one JSON value (only whitespace may follow),
// whatever its content type:
//  - an object: the members "id", "method" and "params" (exact names) are
//    taken, others ignored ("jsonrpc" included); one of the three repeated,
//    "method" missing or not a string fails;
//  - an array of two or three elements read by position (id, method,
//    params), the method a string; any other length fails (so a batch does);
//  - any other value, invalid JSON or nesting of MAX_NESTING levels fails.
// Throws morvane::Error with a description of the fault (no prefix).
JsonRpcRequest parse_jsonrpc_request(std::string_view body);

// The reply bodies, compact, keys in byte order:
//   {"error":message}
//   {"id":id,"jsonrpc":"2.0","result":result}
//   {"error":{"code":code,"message":message},"id":id,"jsonrpc":"2.0"}
std::string plain_error_body(std::string_view message);
std::string jsonrpc_ok_body(const Json& id, const Json& result);
std::string jsonrpc_err_body(const Json& id, std::int64_t code, std::string_view message);

}  // namespace morvane::remote::rpc
