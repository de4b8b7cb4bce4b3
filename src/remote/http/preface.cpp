/*
 * Classifies a connection by comparing the bytes received so far with the HTTP/2 preface.
 */
#include "remote/http/preface.h"

#include <algorithm>

namespace morvane::remote::http {

Protocol sniff_protocol(std::string_view first_bytes) {
  std::size_t n = std::min(first_bytes.size(), HTTP2_PREFACE.size());
  // With no bytes yet, n is 0, the empty prefixes match and the result is Undecided.
  if (first_bytes.substr(0, n) != HTTP2_PREFACE.substr(0, n)) return Protocol::Http1;
  return n == HTTP2_PREFACE.size() ? Protocol::Http2 : Protocol::Undecided;
}

}  // namespace morvane::remote::http
