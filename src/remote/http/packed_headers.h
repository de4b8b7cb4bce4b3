// A request's header list kept as one string while it arrives. HTTP/2 counts
// a field as its name, its value and 32 bytes; packed, a field costs its name,
// its value and 8 bytes, so the list's memory stays within what the header
// limit counts however the client shapes its fields. A list of Header would
// cost two strings and vector slack per field, several times the count for
// short fields (a client can send each one as a 1-byte reference to an entry
// of its HPACK table).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "remote/http/message.h"

namespace morvane::remote::http {

class PackedHeaders {
 public:
  // Appends one field. Names and values longer than 4 GiB cannot arrive (the
  // header limit is far below).
  void add(std::string_view name, std::string_view value) {
    put_length(name.size());
    data_.append(name);
    put_length(value.size());
    data_.append(value);
  }

  // The fields in the order they were added.
  Headers unpack() const {
    Headers out;
    std::size_t at = 0;
    while (at < data_.size()) {
      Header h;
      h.name = take(at);
      h.value = take(at);
      out.push_back(std::move(h));
    }
    return out;
  }

  // Bytes held, capacity included.
  std::size_t capacity() const { return data_.capacity(); }

  // Drops the fields and their memory.
  void release() { std::string().swap(data_); }

 private:
  void put_length(std::size_t n) {
    const auto v = static_cast<std::uint32_t>(n);
    char bytes[sizeof v];
    std::memcpy(bytes, &v, sizeof v);
    data_.append(bytes, sizeof v);
  }

  std::string take(std::size_t& at) const {
    std::uint32_t n = 0;
    std::memcpy(&n, data_.data() + at, sizeof n);
    at += sizeof n;
    std::string s = data_.substr(at, n);
    at += n;
    return s;
  }

  std::string data_;
};

}  // namespace morvane::remote::http
