/*
 * Helpers for reading a request's headers and target and for building its reply. They keep no
 * state between calls. The pointer from find_header and the view from path() refer into the
 * caller's headers and target, so they are valid only while those stay alive and unchanged.
 */
#include "remote/http/message.h"

#include <algorithm>

#include "core/util/text.h"

namespace morvane::remote::http {

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (util::ascii_iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::string_view Request::path() const {
  std::string_view t = target;
  auto q = t.find('?');
  return q == std::string_view::npos ? t : t.substr(0, q);
}

void Response::set_header(std::string_view name, std::string value) {
  // `name` is read again after this erase, so it must not view a name stored in `headers`.
  std::erase_if(headers, [&](const Header& h) { return util::ascii_iequals(h.name, name); });
  headers.push_back(Header{util::ascii_lower(name), std::move(value)});
}

Router route_all_to(Handler handler) {
  // The handler is copied into each Admission, because the router is called once per request and
  // must keep its own.
  return [handler = std::move(handler)](const Request&) { return Admission{std::nullopt, handler}; };
}

std::string origin_form(std::string_view target) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then "://".
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::size_t i = 0;
  if (target.empty() || !is_alpha(target[0])) return std::string(target);
  while (i < target.size() && (is_alpha(target[i]) || (target[i] >= '0' && target[i] <= '9') || target[i] == '+' ||
                               target[i] == '-' || target[i] == '.')) {
    ++i;
  }
  // `i` is at most the size, so substr cannot throw. "host:443" stops at i = 4, where ":44" is no
  // "://", and comes back unchanged.
  if (target.substr(i, 3) != "://") return std::string(target);
  std::size_t rest = target.find_first_of("/?#", i + 3);
  if (rest == std::string_view::npos) return "/";
  std::string out(target.substr(rest));
  if (out[0] != '/') out.insert(out.begin(), '/');
  return out;
}

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

}  // namespace morvane::remote::http
