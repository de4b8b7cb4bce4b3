// A Beast body type that reads a request body into a BodyBuffer, so that
// every byte the HTTP/1.1 parser keeps is room taken from the server's body
// budget. The parser reports a budget that cannot give the room as
// `errc::not_enough_memory`.
#pragma once

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <limits>
#include <string_view>

#include "remote/http/body_budget.h"

namespace morvane::remote::http {

struct BufferedBody {
  struct value_type {
    BodyBuffer buffer;
    // The most the body may hold (the parser's body limit): the room grown
    // for a body of unknown length stays below it.
    std::size_t ceiling = std::numeric_limits<std::size_t>::max();
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      ec = {};
      if (length && !body_.buffer.reserve(static_cast<std::size_t>(*length))) ec = budget_exhausted();
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        if (!body_.buffer.append(std::string_view(static_cast<const char*>(b.data()), b.size()), body_.ceiling)) {
          ec = budget_exhausted();
          return n;
        }
        n += b.size();
      }
      return n;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    static boost::system::error_code budget_exhausted() {
      return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
    }
    value_type& body_;
  };
};

}  // namespace morvane::remote::http
