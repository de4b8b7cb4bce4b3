/*
 * Judges a request's header and returns the status to refuse it with, or 0. The Host field is
 * checked first and the transfer coding second, and the first check that fails decides the answer.
 * The coding check flattens its fields into one list of Coding records, then compares what they
 * say with how the parser framed the body. Nothing is stored between calls, so a verdict depends
 * on the arguments alone.
 */
#include "remote/http/framing.h"

#include <cstring>
#include <vector>

#include "core/util/text.h"

namespace morvane::remote::http {

namespace bhttp = boost::beast::http;

namespace {

constexpr unsigned BAD_REQUEST = 400;
constexpr unsigned NOT_IMPLEMENTED = 501;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || std::strchr("-._~", c) != nullptr; }
bool is_sub_delim(char c) { return c != '\0' && std::strchr("!$&'()*+,;=", c) != nullptr; }
bool is_tchar(char c) { return is_alpha(c) || is_digit(c) || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr); }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An empty port passes, so "host:" is accepted, and the number has no upper bound: "host:99999"
// passes too.
bool is_port(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// One element of a Transfer-Encoding list: a coding name, then parameters
// (";" ...) that no coding this server implements takes.
struct Coding {
  bool valid = false;    // a token, followed by nothing or by parameters
  bool chunked = false;  // named "chunked", whatever follows
  bool bare = false;     // no parameters
};

// The name ends at the first character that is not a token character. "gzip;q=1" gives a valid
// coding that is not bare; "chunked x" is invalid, because what follows the name does not start
// with ';'.
Coding read_coding(std::string_view element) {
  Coding c;
  std::size_t n = 0;
  while (n < element.size() && is_tchar(element[n])) ++n;
  std::string_view name = element.substr(0, n);
  std::string_view rest = trim_ows(element.substr(n));
  c.valid = !name.empty() && (rest.empty() || rest.front() == ';');
  c.chunked = util::ascii_iequals(name, "chunked");
  c.bare = rest.empty();
  return c;
}

unsigned transfer_encoding_refusal(const bhttp::request_header<>& request, bool parsed_as_chunked) {
  auto [first, last] = request.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return parsed_as_chunked ? BAD_REQUEST : 0;
  // A recipient of HTTP/1.0 cannot rely on a chunked body, and one framed
  // both ways is exactly what two parsers may split differently.
  if (request.version() < 11) return BAD_REQUEST;
  if (request.find(bhttp::field::content_length) != request.end()) return BAD_REQUEST;

  std::vector<Coding> codings;
  // Fields are taken in order, so "gzip" in one and "chunked" in the next give the same list as
  // "gzip, chunked" in a single field.
  for (auto it = first; it != last; ++it) {
    std::string_view list = it->value();
    for (;;) {
      const std::size_t comma = list.find(',');
      std::string_view element = trim_ows(list.substr(0, comma));
      if (!element.empty()) codings.push_back(read_coding(element));
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  if (codings.empty()) return BAD_REQUEST;
  for (const Coding& c : codings) {
    if (!c.valid) return BAD_REQUEST;
  }
  // Chunked must be the final coding, applied once, without parameters:
  // otherwise the body's end cannot be found.
  const Coding& final_coding = codings.back();
  if (!final_coding.chunked || !final_coding.bare) return BAD_REQUEST;
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (codings[i].chunked) return BAD_REQUEST;
  }
  // The list says chunked by now, so a parser that does not would look for the body's end
  // elsewhere. Checked before the 501: "gzip, chunked" gets 501 when the parser agrees and 400
  // when it does not.
  if (!parsed_as_chunked) return BAD_REQUEST;
  return codings.size() > 1 ? NOT_IMPLEMENTED : 0;
}

unsigned host_refusal(const bhttp::request_header<>& request) {
  auto [first, last] = request.equal_range(bhttp::field::host);
  if (first == last) return request.version() >= 11 ? BAD_REQUEST : 0;
  if (std::next(first) != last) return BAD_REQUEST;
  return is_valid_host(first->value()) ? 0 : BAD_REQUEST;
}

}  // namespace

bool is_valid_host(std::string_view value) {
  std::size_t i = 0;
  if (!value.empty() && value.front() == '[') {
    // In "[::1]:80" close is 4, so i becomes 5, the colon before the port. "[]" gives close 1 and
    // is refused.
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : value.substr(1, close - 1)) {
      if (!is_unreserved(c) && !is_sub_delim(c) && c != ':') return false;
    }
    i = close + 1;
  } else {
    while (i < value.size() && value[i] != ':') {
      const char c = value[i];
      if (c == '%') {
        // Both digits must lie inside the value: in "a%2" i is 1 and i + 2 equals the size, so it
        // is refused.
        if (i + 2 >= value.size() || !is_hex(value[i + 1]) || !is_hex(value[i + 2])) return false;
        i += 3;
        continue;
      }
      if (!is_unreserved(c) && !is_sub_delim(c)) return false;
      ++i;
    }
  }
  if (i == value.size()) return true;
  return value[i] == ':' && is_port(value.substr(i + 1));
}

unsigned framing_refusal(const bhttp::request_header<>& request, bool parsed_as_chunked) {
  if (unsigned status = host_refusal(request)) return status;
  return transfer_encoding_refusal(request, parsed_as_chunked);
}

}  // namespace morvane::remote::http
