// Choosing the protocol of a connection by its first bytes: a client that
// opens with the HTTP/2 connection preface speaks HTTP/2 ("prior
// knowledge"), any other is served HTTP/1.1.
#pragma once

#include <string_view>

namespace morvane::remote::http {

inline constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum class Protocol { Undecided, Http1, Http2 };

// Undecided while `first_bytes` is a proper prefix of the preface; Http2 once
// the whole preface is there; Http1 at the first byte that differs.
Protocol sniff_protocol(std::string_view first_bytes);

}  // namespace morvane::remote::http
