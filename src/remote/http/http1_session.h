// One HTTP/1.1 connection (plain or over TLS), built on Beast's parser and
// serializer. Requests on the connection are served one after another; while
// a request is being worked on the session keeps one read open so that a
// client that goes away marks its request abandoned.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <string>

#include "core/util/text.h"
#include "remote/http/buffered_body.h"
#include "remote/http/date.h"
#include "remote/http/framing.h"
#include "remote/http/session_common.h"

namespace morvane::remote::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

template <class Stream>
class Http1Session final : public Connection {
 public:
  Http1Session(Stream stream, beast::flat_buffer buffer, std::shared_ptr<const SessionContext> ctx)
      : Connection(ctx->registry),
        stream_(std::move(stream)),
        buffer_(std::move(buffer)),
        ctx_(std::move(ctx)),
        deadline_(stream_.get_executor()) {}

  // The first request's bytes may already be in the buffer (protocol
  // sniffing); `replaces` is the stage that read them.
  void start(const Connection* replaces = nullptr) {
    track(replaces);
    quiet_since_ = started();
    next_request();
  }

  void graceful_shutdown() override {
    asio::post(stream_.get_executor(), [self = self_ptr()] { self->on_drain(); });
  }
  void force_close() override {
    asio::post(stream_.get_executor(), [self = self_ptr()] { self->close_now(); });
  }
  void close_if_idle(RoomDecided decided) override {
    asio::post(stream_.get_executor(),
                [self = self_ptr(), decided = std::move(decided)] { self->close_for_room(decided); });
  }

 private:
  enum class State { AwaitingRequest, Reading, Handling, Writing, Closing, Closed };
  using Parser = bhttp::request_parser<BufferedBody>;
  // "0\r\n\r\n": the fewest bytes that end a chunked body.
  static constexpr std::size_t SHORTEST_CHUNKED_TAIL = 5;

  std::shared_ptr<Http1Session> self_ptr() {
    return std::static_pointer_cast<Http1Session>(shared_from_this());
  }

  void arm(std::chrono::milliseconds d) {
    deadline_.arm(d, self_ptr(), [this] { close_now(); });
  }

  // Between requests with nothing of the next one received.
  bool idle() const { return state_ == State::AwaitingRequest && buffer_.size() == 0; }

  void next_request() {
    if (state_ == State::Closed) return;
    if (draining_) return close_idle();
    state_ = State::AwaitingRequest;
    arm(first_ ? ctx_->limits.header_read_timeout : ctx_->limits.idle_timeout);
    if (idle()) mark_idle(true, quiet_since_);
    if (peek_pending_) return;  // its completion continues
    if (buffer_.size() > 0) return read_header();
    start_peek();
  }

  // A read of whatever arrives next, kept in the buffer for the parser. Used
  // to wait for a request and, during the handling of one, to notice a
  // client that hangs up.
  void start_peek() {
    peek_pending_ = true;
    stream_.async_read_some(buffer_.prepare(READ_CHUNK),
                            [self = self_ptr()](boost::system::error_code ec, std::size_t n) {
                              self->on_peek(ec, n);
                            });
  }

  void on_peek(boost::system::error_code ec, std::size_t n) {
    peek_pending_ = false;
    if (state_ == State::Closed) return;
    if (ec) return close_now();
    if (state_ == State::Closing) return linger();
    buffer_.commit(n);
    if (state_ == State::AwaitingRequest) read_header();
  }

  void read_header() {
    // A header still arriving holds nothing of an admitted request: past
    // IDLE_BEFORE_EVICTION (far longer than any client takes to send one)
    // its connection may be closed to make room.
    mark_idle(true, std::max(quiet_since_, Deadline::clock::now()));
    state_ = State::Reading;
    first_ = false;
    header_done_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(ctx_->limits.header_limit));
    parser_->body_limit(ctx_->limits.body_limit);
    parser_->get().body().buffer = BodyBuffer(ctx_->body_budget);
    parser_->get().body().ceiling = ctx_->limits.body_limit;
    // The parser stops at the end of the header: nothing of the body is
    // kept before the framing is judged and the router has admitted the
    // request (continue_reading, on_header).
    parser_->eager(false);
    handler_ = nullptr;
    header_bytes_ = 0;
    arm(ctx_->limits.header_read_timeout);
    continue_reading();
  }

  // Parses what the buffer holds, then either goes on with the request
  // (header complete, message complete, refusal) or reads more. The session
  // reads on its own rather than through Beast's read operations so that it
  // decides what the parser is handed (see parse_buffered).
  void continue_reading() {
    boost::system::error_code ec;
    parse_buffered(ec);
    const bool header_now_done = parser_->is_header_done() && !header_done_;
    // Every field is in (a declared length past the limit stops the parser
    // just short of the header's end): before anything else looks at the
    // request, and before any body byte is read, a request whose framing a
    // proxy could read differently is refused, so its body is never taken
    // for the next request.
    if (header_now_done || (!header_done_ && ec == bhttp::error::body_limit)) {
      if (unsigned status = framing_refusal(parser_->get(), parser_->chunked())) return refuse(status);
    }
    if (header_now_done) header_done_ = true;
    if (ec == bhttp::error::body_limit) return dispatch(true);
    if (ec == boost::system::errc::not_enough_memory) return answer_early(body_budget_refusal());
    if (ec) return refuse_malformed(ec);
    if (header_now_done) return on_header();
    if (parser_->is_done()) return dispatch(false);
    // The header's size is limited as it is parsed; while a body is read,
    // what stays unparsed is one chunk-size line or the trailer.
    if (header_done_ && buffer_.size() > ctx_->limits.header_limit) {
      return refuse_malformed(bhttp::make_error_code(bhttp::error::bad_chunk));
    }
    stream_.async_read_some(buffer_.prepare(READ_CHUNK),
                            [self = self_ptr()](boost::system::error_code rec, std::size_t n) {
                              self->on_read(rec, n);
                            });
  }

  void on_read(boost::system::error_code ec, std::size_t n) {
    if (state_ == State::Closed) return;
    // A client that stops in the middle of a request costs its connection.
    if (ec) return close_now();
    if (state_ == State::Closing) return linger();  // closed to make room meanwhile
    buffer_.commit(n);
    continue_reading();
  }

  // Feeds the buffered bytes to the parser, body included; stops at the end
  // of the header, of the request (pipelined bytes stay buffered) or of the
  // buffer. `ec` is set only for a refused request.
  //
  // The header section's size is counted here, across reads: the parser is
  // handed no more than what is left of the limit, so a header that has not
  // ended within it is refused however it arrived (the parser's own limit
  // holds per call only, and fields it has taken leave the buffer).
  //
  // Boost 1.81's parser asserts that it is handed at least five bytes when it
  // comes back to the last chunk's size line ("0\r\n") it has already seen,
  // and aborts the process on a body cut short after it ("0\r\n\r", or
  // "0\r\n" then more bytes). Fewer than five unparsed bytes can never
  // finish a chunked body (the shortest tail is "0\r\n\r\n"), so such a
  // tail is kept until more bytes arrive; the read deadline or the client's
  // close ends the connection otherwise. This holds whether or not the
  // library's assertions are compiled in.
  void parse_buffered(boost::system::error_code& ec) {
    while (buffer_.size() > 0 && !parser_->is_done()) {
      const bool in_header = !parser_->is_header_done();
      if (!in_header && parser_->chunked() && buffer_.size() < SHORTEST_CHUNKED_TAIL) return;
      auto data = buffer_.data();
      const std::size_t room = ctx_->limits.header_limit - header_bytes_;
      const std::size_t offered = in_header ? std::min(data.size(), room) : data.size();
      std::size_t n = parser_->put(asio::buffer(data.data(), offered), ec);
      buffer_.consume(n);
      if (in_header) header_bytes_ += n;
      if (ec == bhttp::error::need_more) {
        ec = {};
        if (in_header && offered == room) ec = bhttp::error::header_limit;
        return;
      }
      if (ec || n == 0) return;
      if (parser_->is_header_done() && !header_done_) return;  // on_header() runs first
    }
  }

  // The header is in and nothing of the body has been kept: the router
  // decides whether the body is read at all, and the declared length takes
  // its room in the body budget before the client is asked for the body.
  void on_header() {
    if (state_ == State::Closed) return;
    Admission admission = admit(ctx_->router, request_head(false));
    if (admission.reply) return answer_early(std::move(*admission.reply));
    handler_ = std::move(admission.handler);
    begin_work();
    auto length = parser_->content_length();
    if (length && !parser_->get().body().buffer.reserve(static_cast<std::size_t>(*length))) {
      return answer_early(body_budget_refusal());
    }
    // From here the parser reads the body as it comes, so only the current
    // chunk-size line or trailer stays in the buffer while a body is read.
    parser_->eager(true);
    auto& req = parser_->get();
    auto expect = req[bhttp::field::expect];
    arm(ctx_->limits.body_read_timeout);
    if (req.version() >= 11 && util::ascii_iequals(expect, "100-continue") && !parser_->is_done()) {
      static const std::string CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(CONTINUE),
                        [self = self_ptr()](boost::system::error_code wec, std::size_t) {
                          if (self->state_ == State::Closed) return;
                          if (wec) return self->close_now();
                          self->continue_reading();
                        });
      return;
    }
    continue_reading();
  }

  // A request the parser refused gets a bare 400 (431 for an oversized
  // header) and the connection closes; a network error just closes.
  void refuse_malformed(boost::system::error_code ec) {
    if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category() ||
        ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
      return close_now();
    }
    refuse(ec == bhttp::error::header_limit ? 431 : 400);
  }

  // Answers `status` with no body and closes: what follows on the
  // connection cannot be trusted to start a request.
  void refuse(unsigned status) {
    keep_alive_ = false;
    head_ = false;
    version_ = 11;
    Response r;
    r.status = status;
    write_response(std::move(r));
  }

  // The request as the parser holds it, without its body.
  Request request_head(bool too_large) {
    auto& msg = parser_->get();
    Request req;
    req.method = std::string(msg.method_string());
    // A request may name the server in absolute form (a proxy-style target);
    // the application routes on the path alone.
    req.target = origin_form(msg.target());
    for (const auto& f : msg) {
      req.headers.push_back(Header{util::ascii_lower(f.name_string()), std::string(f.value())});
    }
    req.body_too_large = too_large;
    return req;
  }

  // Answers a request without reading (the rest of) its body. A request
  // whose body is complete (it had none) keeps the connection; otherwise the
  // connection closes after the reply, its unread bytes dropped.
  void answer_early(Response resp) {
    auto& msg = parser_->get();
    keep_alive_ = parser_->is_done() && msg.keep_alive();
    head_ = msg.method() == bhttp::verb::head;
    version_ = msg.version();
    parser_.reset();
    handler_ = nullptr;
    state_ = State::Handling;
    deadline_.disarm();
    write_response(std::move(resp));
  }

  void dispatch(bool too_large) {
    if (!handler_) {
      // Refused by the parser before the header was complete (a declared
      // length over the limit): the router still has the first word.
      Admission admission = admit(ctx_->router, request_head(too_large));
      if (admission.reply) return answer_early(std::move(*admission.reply));
      handler_ = std::move(admission.handler);
      begin_work();
    }
    state_ = State::Handling;
    deadline_.disarm();
    auto& msg = parser_->get();
    Request req = request_head(too_large);
    // The body's room stays taken until the handler is done with the bytes.
    BufferedBody::value_type body = std::move(msg.body());
    if (!too_large) req.body = body.buffer.take();
    keep_alive_ = !too_large && msg.keep_alive();
    head_ = msg.method() == bhttp::verb::head;
    version_ = msg.version();
    parser_.reset();
    Handler handler = std::move(handler_);
    handler_ = nullptr;
    abandoned_ = std::make_shared<std::atomic<bool>>(false);
    req.abandoned = abandoned_;
    if (!too_large && buffer_.size() == 0 && !peek_pending_) start_peek();

    auto self = self_ptr();
    // A reply made at once on this connection's executor (health, metrics,
    // early refusals) is written right away; one from another thread moves
    // over first.
    Responder respond = [self](Response resp) {
      asio::dispatch(self->stream_.get_executor(),
                     [self, resp = std::move(resp)]() mutable { self->write_response(std::move(resp)); });
    };
    try {
      handler(std::move(req), std::move(respond));
    } catch (...) {
      if (state_ != State::Handling) return;  // the reply is already on its way
      Response r;
      r.status = 500;
      write_response(std::move(r));
    }
  }

  void write_response(Response resp) {
    if (state_ == State::Closed || state_ == State::Closing) return;
    if (draining_) keep_alive_ = false;
    res_.emplace();
    res_->version(version_);
    res_->result(resp.status);
    for (auto& h : resp.headers) res_->insert(h.name, h.value);
    if (res_->find(bhttp::field::date) == res_->end()) res_->set(bhttp::field::date, http_date_now());
    std::size_t length = resp.body.size();
    if (!head_) res_->body() = std::move(resp.body);
    res_->content_length(length);
    res_->keep_alive(keep_alive_);
    state_ = State::Writing;
    // A reply to a request answered on its header holds nothing of an
    // admitted request: a client that has not taken it for
    // IDLE_BEFORE_EVICTION may lose its place.
    if (!working_) mark_idle(true, std::max(quiet_since_, Deadline::clock::now()));
    arm(ctx_->limits.write_timeout);
    serializer_.emplace(*res_);
    if (head_) serializer_->split(true);  // the header alone goes out
    write_some();
  }

  // The reply goes out one write at a time so that the write limit runs
  // from the first byte the client has not taken: each write that moves
  // bytes restarts it, and only a client that stops reading runs into it.
  void write_some() {
    bhttp::async_write_some(stream_, *serializer_, [self = self_ptr()](boost::system::error_code ec, std::size_t n) {
      self->on_write_some(ec, n);
    });
  }

  void on_write_some(boost::system::error_code ec, std::size_t n) {
    if (state_ == State::Closed) return;
    if (ec || (head_ ? serializer_->is_header_done() : serializer_->is_done())) return on_write(ec);
    if (n > 0) {
      arm(ctx_->limits.write_timeout);
      if (!working_) mark_idle(true, std::max(quiet_since_, Deadline::clock::now()));
    }
    write_some();
  }

  void on_write(boost::system::error_code ec) {
    if (state_ == State::Closed) return;
    serializer_.reset();
    res_.reset();
    if (working_) {
      working_ = false;
      quiet_since_ = Deadline::clock::now();
    }
    if (ec) return close_now();
    if (!keep_alive_) return close_gracefully();
    next_request();
  }

  // The router handed the request to the application: the connection is
  // busy until its reply is written.
  void begin_work() {
    working_ = true;
    mark_idle(false, {});
    admitted();
  }

  // Closes a connection to make room, in stages, so that its client's next
  // request is answered or visibly never read: between requests only when
  // nothing of the next one has arrived (else it is served), or while a
  // header has been arriving for IDLE_BEFORE_EVICTION (it is never read); a
  // client that does not take the reply to a request answered on its header
  // is closed at once.
  // The client is told first by the close of the sending side, and what it
  // sends meanwhile is read and dropped, never served, until it closes too
  // or the linger ends (a close with unread bytes would reset the
  // connection).
  void close_for_room(const RoomDecided& decided) {
    const bool between = idle() && !bytes_waiting(stream_);
    const bool header_arriving = state_ == State::Reading && !header_done_;
    if (state_ == State::Writing && !working_) {
      // A reply to a request answered on its header that the client has
      // not taken for IDLE_BEFORE_EVICTION: it is not reading.
      closing_for_room();
      close_now();
      return decided(true);
    }
    if (!between && !header_arriving) return decided(false);
    closing_for_room();
    parser_.reset();
    state_ = State::Closing;
    arm(CLOSING_LINGER);
    boost::system::error_code ignored;
    // Also under TLS: a close_notify cannot be written while a read is
    // pending, and a connection between requests, or still reading a
    // header, has no reply whose end the client must be sure of.
    lowest_socket(stream_).shutdown(tcp::socket::shutdown_send, ignored);
    // A header arriving has its read pending (on_read goes on as the
    // linger), as has a connection between requests unless its wait for a
    // request has not started.
    if (between && !peek_pending_) linger();
    decided(true);
  }

  void on_drain() {
    draining_ = true;
    if (state_ == State::AwaitingRequest) close_idle();
  }

  // Between requests nothing unread needs draining: close at once, unless
  // the client already sent the start of another request.
  void close_idle() {
    if (buffer_.size() == 0) return close_now();
    close_gracefully();
  }

  // Half-close, then read and drop what the client still sends until it
  // closes too (bounded), so a reply written before unread request bytes is
  // not destroyed by a reset.
  void close_gracefully() {
    if (state_ == State::Closed || state_ == State::Closing) return;
    state_ = State::Closing;
    arm(CLOSING_LINGER);
    if constexpr (IS_TLS<Stream>) {
      if (peek_pending_) return close_now();
      stream_.async_shutdown([self = self_ptr()](boost::system::error_code) { self->close_now(); });
    } else {
      boost::system::error_code ignored;
      stream_.shutdown(tcp::socket::shutdown_send, ignored);
      if (!peek_pending_) linger();
    }
  }

  // Reads and drops what the client still sends until it closes its side
  // or the linger's deadline closes the connection. The bytes are taken
  // from the socket itself, TLS or not, and never decrypted or parsed:
  // nothing on the connection is read as a request any more. Each time the
  // socket is readable all it holds is dropped in large reads into a buffer
  // of the thread, so dropping a body costs fewer reads than keeping one.
  void linger() {
    auto& sock = lowest_socket(stream_);
    boost::system::error_code ignored;
    sock.non_blocking(true, ignored);
    sock.async_wait(tcp::socket::wait_read, [self = self_ptr()](boost::system::error_code ec) {
      if (self->state_ == State::Closed) return;
      if (ec || !drop_received(lowest_socket(self->stream_))) return self->close_now();
      self->linger();
    });
  }

  void close_now() {
    if (state_ == State::Closed) return;
    if (state_ == State::Handling && abandoned_) abandoned_->store(true);
    state_ = State::Closed;
    deadline_.cancel();
    close_socket(stream_);
  }

  Stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<const SessionContext> ctx_;
  Deadline deadline_;
  std::optional<Parser> parser_;
  Handler handler_;  // the admitted request's, while its body is read
  std::optional<bhttp::response<bhttp::string_body>> res_;
  std::optional<bhttp::response_serializer<bhttp::string_body>> serializer_;
  std::shared_ptr<std::atomic<bool>> abandoned_;
  State state_ = State::AwaitingRequest;
  bool first_ = true;
  bool header_done_ = false;
  std::size_t header_bytes_ = 0;  // of the current request's header, taken by the parser
  // When the last request handed to the application was answered (or the
  // connection began): idle for eviction since then, whatever requests
  // answered on their header came meanwhile.
  Deadline::clock::time_point quiet_since_{};
  bool working_ = false;  // a request handed to the application is not answered yet
  bool draining_ = false;
  bool peek_pending_ = false;
  bool keep_alive_ = true;
  bool head_ = false;
  unsigned version_ = 11;
};

}  // namespace morvane::remote::http
