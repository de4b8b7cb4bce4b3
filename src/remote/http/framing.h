// The framing rules an HTTP/1.1 request's header must pass before its body is
// read (RFC 9112 §3.2 and §6). A server and a proxy in front of it must agree
// on where each request ends; any header they could read differently is
// refused, and the connection is closed after that one answer.
#pragma once

#include <boost/beast/http/message.hpp>
#include <string_view>

namespace morvane::remote::http {

// The status to refuse the request with, or 0 when its framing is sound:
//  - 400 for an HTTP/1.1 request without a Host field, for two or more Host
//    fields, or for a Host value that is not `host [ ":" port ]`;
//  - 400 for a Transfer-Encoding (all its fields read as one list, empty
//    elements ignored) whose codings are not a final, single, bare "chunked"
//    (ASCII case ignored), for one together with a Content-Length, for one
//    in an HTTP/1.0 request, and for an element that is no coding;
//  - 501 for a list that ends in "chunked" after codings this server does
//    not implement (any coding but chunked, "gzip, chunked" for instance);
//  - 400 when the parser that read the header (`parsed_as_chunked`: whether
//    it will read the body as chunked) disagrees with the list, so the body
//    is never read another way than judged here.
// Thread-safe; reads only `request`.
unsigned framing_refusal(const boost::beast::http::request_header<>& request, bool parsed_as_chunked);

// Whether `value` is a valid Host field value: a reg-name or IPv4 address
// (unreserved characters, %-escapes, sub-delims), or an IP literal in
// brackets, then optionally ":" and decimal digits. The empty value is valid.
bool is_valid_host(std::string_view value);

}  // namespace morvane::remote::http
