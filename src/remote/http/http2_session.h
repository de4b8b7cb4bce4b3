// One HTTP/2 connection (prior knowledge on plain TCP, or "h2" over TLS),
// framed by nghttp2. Every stream's request goes to the handler on its own;
// replies are sent as they come back. A graceful shutdown sends GOAWAY and
// lets the streams already open finish.
//
// Limits hold whatever else the client sends: a request's header block must
// be complete within the header limit and its body within the body limit,
// both from the stream's first frame (a header block left unfinished holds
// the whole connection, which then ends with GOAWAY; a late body resets its
// stream); only frames that open or carry a stream count as activity for the
// idle limit (a client that only pings holds nothing); and the write limit
// runs from the first reply byte the client has not taken, moved on only
// when reply bytes are written. Requests handed to the application and not
// finished yet (their stream may be reset already) are bounded per
// connection; past the bound new streams are refused.
//
// The router sees each request once its header block is in: a reply it
// gives at once is made without the body being kept. The rest of the body is
// read and dropped (its flow-control window granted, no room taken) until the
// client ends the stream or the body limit passes, instead of resetting the
// stream: curl takes a reset that follows such a reply while it still sends
// for a failure and loses the reply. A refusal goes out at once; a success
// waits for the end of the body, because curl stops reading a stream whose
// reply has ended while it still has body to send (only a refusal stops its
// sending) and then waits for window forever. Body bytes are kept only in
// room taken from the server's body budget; a body that finds none is
// answered 503 the same way. While a body is dropped, frames on its stream
// that carry nothing (no payload and no END_STREAM) are bounded per stream
// opened, like frames on streams already closed: past the bound the
// connection is closed, so dropping costs about what reading a body costs.
#pragma once

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <charconv>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/util/text.h"
#include "remote/http/date.h"
#include "remote/http/header_block_watch.h"
#include "remote/http/packed_headers.h"
#include "remote/http/session_common.h"

namespace morvane::remote::http {

template <class Stream>
class Http2Session final : public Connection {
 public:
  Http2Session(Stream stream, boost::beast::flat_buffer initial, std::shared_ptr<const SessionContext> ctx)
      : Connection(ctx->registry),
        stream_(std::move(stream)),
        initial_(std::move(initial)),
        ctx_(std::move(ctx)),
        deadline_(stream_.get_executor()) {}

  ~Http2Session() override {
    if (session_) nghttp2_session_del(session_);
  }

  // `replaces` is the stage that read the preface.
  void start(const Connection* replaces = nullptr) {
    track(replaces);
    quiet_since_ = started();
    stream_activity_ = Deadline::clock::now();
    if (!init_session()) return close_now();
    auto data = initial_.data();
    if (!feed(static_cast<const std::uint8_t*>(data.data()), data.size())) return;
    initial_.consume(initial_.size());
    flush();
    update_deadline();
    read();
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
  struct StreamState {
    // The request head as it arrives, until the router has seen it.
    std::string method;
    std::string target;
    PackedHeaders fields;
    // From the router's admission until the request is handed over: an
    // admitted request's head. A request answered on its header keeps
    // nothing of it (its header list is dropped at once).
    std::unique_ptr<Request> request;
    bool head = false;  // HEAD: the reply goes without its body
    BodyBuffer body;
    Handler handler;  // set once the router admitted the request
    Deadline::clock::time_point opened{};
    std::optional<std::size_t> declared_length;
    std::size_t header_bytes = 0;
    bool too_large = false;
    bool dispatched = false;  // handed to the handler, or answered at once
    // The router handed the request to the application: the connection is
    // busy until the stream ends. Streams answered on their header are not.
    bool work = false;
    bool responded = false;
    // The reply's last frame (END_STREAM) has been written.
    bool reply_done = false;
    // A success given on the header, sent once the client ends the stream.
    std::optional<Response> held_reply;
    bool reset_sent = false;
    std::shared_ptr<std::atomic<bool>> abandoned;  // set once dispatched
    std::string reply_body;
    std::size_t reply_sent = 0;
  };

  std::shared_ptr<Http2Session> self_ptr() {
    return std::static_pointer_cast<Http2Session>(shared_from_this());
  }

  static Http2Session* of(void* user_data) { return static_cast<Http2Session*>(user_data); }

  // Held by every copy of a request's responder: when the last one goes (the
  // reply was made, or the application dropped the request), the request no
  // longer counts against the connection's bound.
  struct InFlight {
    std::shared_ptr<Http2Session> session;
    explicit InFlight(std::shared_ptr<Http2Session> s) : session(std::move(s)) { ++session->in_flight_; }
    ~InFlight() {
      auto s = std::move(session);
      auto* raw = s.get();
      asio::post(raw->stream_.get_executor(), [s = std::move(s)] { --s->in_flight_; });
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
  };

  void stream_activity() { stream_activity_ = Deadline::clock::now(); }

  StreamState* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
  }

  bool init_session() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, &on_begin_frame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &on_frame_send);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_max_settings(opt, 32);
    int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) {
      session_ = nullptr;
      return false;
    }
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, ctx_->limits.max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(ctx_->limits.header_limit)},
    };
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2) == 0;
  }

  // ---- nghttp2 callbacks (run inside nghttp2_session_mem_recv/mem_send, on
  // the connection's executor) ----

  // Every frame's header, before the library acts on the frame (also for
  // frames it then ignores, such as DATA on a stream already closed).
  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* ud) {
    auto* self = of(ud);
    if (self->flooded_ || !self->carries_nothing(*hd)) return 0;
    if (++self->empty_frames_ > EMPTY_FRAMES_PER_STREAM * self->streams_opened_) self->calm_down();
    return 0;
  }

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
    auto* self = of(ud);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      // Past the one GOAWAY names: never processed.
      if (self->flooded_) return 0;
      self->stream_activity();
      ++self->streams_opened_;
      // Streams reset right after they were opened leave their requests
      // queued for work: past the bound, refuse new streams (the client may
      // retry them) instead of queueing without end.
      if (self->in_flight_ >= self->ctx_->limits.max_concurrent_streams) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
        return 0;
      }
      StreamState& s = self->streams_[frame->hd.stream_id];
      s.opened = Deadline::clock::now();
      s.body = BodyBuffer(self->ctx_->body_budget);
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* ud) {
    auto* self = of(ud);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers
    StreamState* s = self->find(frame->hd.stream_id);
    if (!s) return 0;
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > self->ctx_->limits.header_limit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s->method = v;
    } else if (n == ":path") {
      s->target = v;
    } else if (n == ":authority") {
      s->fields.add("host", v);
    } else if (!n.empty() && n[0] != ':') {
      if (n == "content-length") {
        unsigned long long len = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), len);
        if (ec == std::errc() && len > self->ctx_->limits.body_limit) s->too_large = true;
        if (ec == std::errc::result_out_of_range) s->too_large = true;
        if (ec == std::errc() && !s->too_large) s->declared_length = static_cast<std::size_t>(len);
      }
      s->fields.add(n, v);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* ud) {
    auto* self = of(ud);
    StreamState* s = self->find(stream_id);
    if (!s) return 0;
    self->stream_activity();
    if (s->dispatched || s->too_large || !s->handler) return 0;
    if (s->body.size() + len > self->ctx_->limits.body_limit) {
      s->too_large = true;
      s->body.clear();
      self->dispatch(stream_id, *s);
      return 0;
    }
    if (!s->body.append(std::string_view(reinterpret_cast<const char*>(data), len), self->ctx_->limits.body_limit)) {
      s->body.clear();
      self->answer_early(stream_id, *s, body_budget_refusal(), false);
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    auto* self = of(ud);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    const std::int32_t id = frame->hd.stream_id;
    StreamState* s = self->find(id);
    if (!s) return 0;
    self->stream_activity();
    bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self->admit_stream(id, *s, end);
      if (s->dispatched) return 0;
    }
    if (end && s->held_reply) {
      Response r = std::move(*s->held_reply);
      s->held_reply.reset();
      self->submit_response(id, std::move(r));
      return 0;
    }
    if (!s->dispatched && (end || s->too_large)) self->dispatch(id, *s);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* ud) {
    auto* self = of(ud);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    if (it->second.abandoned && !it->second.responded) it->second.abandoned->store(true);
    if (it->second.work) self->quiet_since_ = Deadline::clock::now();
    self->streams_.erase(it);
    self->stream_activity();  // the idle time starts when the last stream ends
    return 0;
  }

  // Reply bytes placed in the output: once written, the client is taking
  // its replies.
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    auto* self = of(ud);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    self->out_has_reply_ = true;
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    if (StreamState* s = self->find(frame->hd.stream_id)) {
      s->reply_done = true;
      // Closed to make room: the client stops sending the body now.
      if (self->evicted_ && nghttp2_session_get_stream_remote_close(self->session_, frame->hd.stream_id) == 0) {
        nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
      }
    }
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* ud) {
    StreamState* s = of(ud)->find(stream_id);
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::size_t n = std::min(length, s->reply_body.size() - s->reply_sent);
    std::memcpy(buf, s->reply_body.data() + s->reply_sent, n);
    s->reply_sent += n;
    if (s->reply_sent == s->reply_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // A frame that does nothing but cost the work of taking it: DATA with no
  // payload and no END_STREAM on a stream whose body no request waits for
  // (answered on its header, or closed), and WINDOW_UPDATE or PRIORITY on a
  // stream answered while its body still comes (its reply is a few bytes
  // the first window holds). DATA on a stream whose body is read for the
  // application is left to the body limits, and WINDOW_UPDATE on a stream
  // already closed is what a client taking a whole reply often sends.
  bool carries_nothing(const nghttp2_frame_hd& hd) const {
    if (hd.stream_id == 0) return false;
    if (hd.type == NGHTTP2_DATA) {
      if (hd.length > 0 || (hd.flags & NGHTTP2_FLAG_END_STREAM)) return false;
    } else if (hd.type != NGHTTP2_WINDOW_UPDATE && hd.type != NGHTTP2_PRIORITY) {
      return false;
    }
    auto it = streams_.find(hd.stream_id);
    if (it == streams_.end()) return hd.type == NGHTTP2_DATA;
    const StreamState& st = it->second;
    return st.dispatched && !st.reset_sent && nghttp2_session_get_stream_remote_close(session_, hd.stream_id) == 0;
  }

  // Closes a connection that sent more frames that carry nothing than its
  // streams allow: GOAWAY (ENHANCE_YOUR_CALM), then the close once it is
  // written. Streams opened after the one GOAWAY names are not taken, and
  // what arrives afterwards is dropped unread.
  void calm_down() {
    flooded_ = true;
    close_at_once_ = true;
    terminated_ = true;
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
  }

  // ---- requests and replies ----

  // The request's header block is in: the router decides whether its body
  // is read at all, and a declared length takes its room in the body budget
  // before any of the body is kept.
  void admit_stream(std::int32_t id, StreamState& s, bool ended) {
    if (evicted_) {
      // Closed to make room while this header block arrived: the GOAWAY
      // sent names an earlier stream, so the client knows this one was
      // never processed.
      s.dispatched = true;
      s.fields.release();
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      return;
    }
    last_taken_ = std::max(last_taken_, id);
    auto head = std::make_unique<Request>();
    head->method = std::move(s.method);
    head->target = std::move(s.target);
    head->headers = s.fields.unpack();
    head->body_too_large = s.too_large;
    s.head = head->method == "HEAD";
    std::string().swap(s.method);
    std::string().swap(s.target);
    s.fields.release();
    Admission admission = admit(ctx_->router, *head);
    if (admission.reply) return answer_early(id, s, std::move(*admission.reply), ended);
    s.request = std::move(head);
    s.handler = std::move(admission.handler);
    s.work = true;
    admitted();
    if (s.declared_length && !s.body.reserve(*s.declared_length)) answer_early(id, s, body_budget_refusal(), ended);
  }

  // Answers a stream without keeping (the rest of) its request body: what
  // still arrives is dropped (on_data_chunk) until the client ends the
  // stream or the body limit passes. A success to a request not ended yet
  // is held until it ends.
  void answer_early(std::int32_t id, StreamState& s, Response resp, bool ended) {
    s.dispatched = true;
    s.handler = nullptr;
    s.request.reset();
    s.body.clear();
    if (!ended && resp.status < 300) {
      s.held_reply = std::move(resp);
      return;
    }
    submit_response(id, std::move(resp));
  }

  void dispatch(std::int32_t id, StreamState& s) {
    s.dispatched = true;
    Request req = std::move(*s.request);
    s.request.reset();
    req.body = s.body.take();
    req.body_too_large = s.too_large;
    s.abandoned = std::make_shared<std::atomic<bool>>(false);
    req.abandoned = s.abandoned;
    Handler handler = std::move(s.handler);
    s.handler = nullptr;
    auto self = self_ptr();
    auto in_flight = std::make_shared<InFlight>(self);
    Responder respond = [self, id, in_flight](Response resp) {
      asio::post(self->stream_.get_executor(),
                 [self, id, resp = std::move(resp)]() mutable { self->submit_reply(id, std::move(resp)); });
    };
    try {
      handler(std::move(req), std::move(respond));
    } catch (...) {
      Response r;
      r.status = 500;
      asio::post(stream_.get_executor(), [self, id, r = std::move(r)]() mutable { self->submit_reply(id, std::move(r)); });
    }
    // The handler is done with the bytes: their room goes back.
    if (StreamState* still = find(id)) still->body.clear();
  }

  void submit_reply(std::int32_t id, Response resp) {
    if (closed_ || !session_) return;
    submit_response(id, std::move(resp));
    flush();
    update_deadline();
  }

  // Queues the reply of stream `id`; safe inside nghttp2's callbacks (it
  // writes nothing itself).
  void submit_response(std::int32_t id, Response resp) {
    StreamState* s = find(id);
    if (!s || s->responded) return;  // the stream is gone: the reply is dropped
    s->responded = true;
    const bool head = s->head;
    std::string status = std::to_string(resp.status);
    std::string length = std::to_string(resp.body.size());
    std::vector<std::string> names;
    names.reserve(resp.headers.size());
    for (auto& h : resp.headers) names.push_back(util::ascii_lower(h.name));
    std::vector<nghttp2_nv> nva;
    auto add = [&nva](const std::string& n, const std::string& v) {
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                               reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                               NGHTTP2_NV_FLAG_NONE});
    };
    static const std::string STATUS = ":status";
    static const std::string CONTENT_LENGTH = "content-length";
    add(STATUS, status);
    for (std::size_t i = 0; i < resp.headers.size(); ++i) {
      const std::string& n = names[i];
      if (n == "connection" || n == "keep-alive" || n == "transfer-encoding" || n == "upgrade" ||
          n == "content-length") {
        continue;
      }
      add(n, resp.headers[i].value);
    }
    add(CONTENT_LENGTH, length);
    static const std::string DATE = "date";
    const std::string date = http_date_now();
    if (std::find(names.begin(), names.end(), DATE) == names.end()) add(DATE, date);
    s->reply_body = head ? std::string() : std::move(resp.body);
    nghttp2_data_provider provider{};
    provider.read_callback = &read_body;
    int rv = nghttp2_submit_response(session_, id, nva.data(), nva.size(),
                                     s->reply_body.empty() ? nullptr : &provider);
    if (rv != 0) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
  }

  // ---- I/O ----

  // Hands the library whole frame headers only: the start of one that is
  // still incomplete waits for the rest. nghttp2 1.52 counts every read that
  // ends inside a CONTINUATION frame's header as one more CONTINUATION frame,
  // and past its bound fails the connection, so a valid request whose bytes
  // came in small pieces would be refused.
  bool feed(const std::uint8_t* data, std::size_t n) {
    if (n == 0 || flooded_) return true;
    header_block_.feed(data, n, Deadline::clock::now());
    std::vector<std::uint8_t> joined;
    if (!held_.empty()) {
      joined.reserve(held_.size() + n);
      joined.assign(held_.begin(), held_.end());
      joined.insert(joined.end(), data, data + n);
      data = joined.data();
      n = joined.size();
    }
    const std::size_t partial = header_block_.partial_frame_header();
    held_.assign(data + n - partial, data + n);
    n -= partial;
    if (n == 0) return true;
    ssize_t rv = nghttp2_session_mem_recv(session_, data, n);
    if (rv < 0) {
      close_now();
      return false;
    }
    return true;
  }

  void read() {
    if (closed_ || reading_) return;
    reading_ = true;
    stream_.async_read_some(asio::buffer(read_buf_), [self = self_ptr()](boost::system::error_code ec, std::size_t n) {
      self->on_read(ec, n);
    });
  }

  void on_read(boost::system::error_code ec, std::size_t n) {
    reading_ = false;
    if (closed_) return;
    if (closing_) {
      if (ec) return close_now();
      return read();  // drop what arrives while closing
    }
    if (ec) return close_now();
    if (!feed(read_buf_.data(), n)) return;
    flush();
    if (closed_ || closing_) return;
    update_deadline();
    read();
  }

  void flush() {
    if (closed_ || closing_ || writing_) return;
    out_.clear();
    out_has_reply_ = false;
    for (;;) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return close_now();
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (out_.size() >= 64 * 1024) break;
    }
    if (out_.empty()) {
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        if (close_at_once_) return close_now();
        close_gracefully();
      }
      return;
    }
    writing_ = true;
    asio::async_write(stream_, asio::buffer(out_), [self = self_ptr()](boost::system::error_code ec, std::size_t) {
      self->writing_ = false;
      if (self->closed_) return;
      if (ec) return self->close_now();
      if (self->out_has_reply_) self->owed_since_ = Deadline::clock::now();  // the client took reply bytes
      self->flush();
      self->update_deadline();
    });
  }

  // One deadline for the whole connection: the earliest of the limits that
  // apply, each measured from a fixed point, so frames that carry no stream
  // (PING, SETTINGS, WINDOW_UPDATE, PRIORITY) and empty DATA frames never
  // move it:
  //   reply bytes owed      write limit from the first byte owed, moved on
  //                         when reply bytes are written (closes);
  //   a header block open   header limit from its first frame (GOAWAY);
  //   a request arriving    body-read limit from its stream's first frame
  //                         (resets that stream), also while the rest of
  //                         an answered request's body is dropped;
  //   nothing open          idle limit from the last stream frame or close
  //                         (GOAWAY).
  // Requests being worked on have no limit (the work has none).
  // Nothing a request handed to the application needs: no such stream open
  // (streams answered on their header, whose bodies are being dropped, do
  // not count, nor do their replies), not closing. A header block under way
  // counts from its start (see eviction_since).
  bool quiet_for_room() const {
    if (terminated_ || evicted_ || closing_ || closed_) return false;
    for (const auto& [id, s] : streams_) {
      if (s.work) return false;
    }
    return true;
  }

  // Since when the connection may be closed to make room: the end of its
  // last stream handed to the application (or its start), or later the
  // start of the header block under way, which no client takes
  // IDLE_BEFORE_EVICTION to send. Replies owed to streams answered on their
  // header do not count: a client that takes none keeps no place.
  Deadline::clock::time_point eviction_since() const {
    auto since = quiet_since_;
    if (header_block_.in_block()) since = std::max(since, header_block_.block_since());
    return since;
  }

  // The request's body is still coming and no work waits on it: before the
  // request is handed over, or once it was answered while the client was
  // still sending (what comes is dropped).
  bool arriving(std::int32_t id, const StreamState& s) const {
    if (s.reset_sent) return false;
    if (!s.dispatched) return true;
    return (s.responded || s.held_reply) && nghttp2_session_get_stream_remote_close(session_, id) == 0;
  }

  void update_deadline() {
    if (closed_ || closing_) return;
    bool owed = writing_;
    std::optional<Deadline::clock::time_point> due;
    auto earliest = [&due](Deadline::clock::time_point at) {
      if (!due || at < *due) due = at;
    };
    for (auto& [id, s] : streams_) {
      if (s.responded && !s.reply_done) owed = true;
      if (arriving(id, s)) earliest(s.opened + ctx_->limits.body_read_timeout);
    }
    const auto now = Deadline::clock::now();
    if (!owed) {
      owing_ = false;
    } else if (!owing_) {
      owing_ = true;
      owed_since_ = now;
    }
    const bool in_block = header_block_.in_block() && !terminated_;
    if (owing_) earliest(owed_since_ + ctx_->limits.write_timeout);
    if (in_block) earliest(header_block_.block_since() + ctx_->limits.header_read_timeout);
    if (streams_.empty() && !in_block && !owing_ && !terminated_) {
      earliest(stream_activity_ + ctx_->limits.idle_timeout);
    }
    if (evicted_) earliest(evicted_at_ + CLOSING_LINGER);
    mark_idle(quiet_for_room(), eviction_since());
    if (!due) return deadline_.disarm();
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - now);
    deadline_.arm(std::max(left, std::chrono::milliseconds(0)), self_ptr(), [this] { on_deadline(); });
  }

  // Acts on every limit that has passed, then waits for the next.
  void on_deadline() {
    if (closed_ || closing_) return;
    const auto now = Deadline::clock::now();
    if (owing_ && now >= owed_since_ + ctx_->limits.write_timeout) return close_now();
    // Closed to make room: its client had CLOSING_LINGER to take the GOAWAY.
    if (evicted_ && now >= evicted_at_ + CLOSING_LINGER) return close_now();
    const bool in_block = header_block_.in_block() && !terminated_;
    if (in_block && now >= header_block_.block_since() + ctx_->limits.header_read_timeout) {
      // A header block cannot be abandoned on its own: nothing else may
      // follow it on the connection.
      return terminate();
    }
    if (streams_.empty() && !in_block && !owing_ && now >= stream_activity_ + ctx_->limits.idle_timeout) {
      return on_idle();
    }
    for (auto& [id, s] : streams_) {
      if (!arriving(id, s) || now < s.opened + ctx_->limits.body_read_timeout) continue;
      s.reset_sent = true;
      // A reply already complete stays valid: the client is only told to
      // stop sending (RFC 9113 §8.1).
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, s.reply_done ? NGHTTP2_NO_ERROR : NGHTTP2_CANCEL);
    }
    flush();
    update_deadline();
  }

  void on_idle() {
    if (closed_ || closing_) return;
    terminate();
  }

  // GOAWAY, then the connection closes once it is written (within the
  // write limit).
  void terminate() {
    terminated_ = true;
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    flush();
    update_deadline();
  }

  // Closes the connection to make room when it holds nothing a request
  // handed to the application needs: GOAWAY names the last stream taken, so
  // streams the client opens meanwhile (or whose header block was still
  // arriving) are visibly not processed (nghttp2 ignores them once GOAWAY
  // is out), streams answered on their header are reset once their answer
  // is out (a success held until the body's end goes out now), and the
  // connection then closes in stages like a drain, within CLOSING_LINGER
  // for its client to take what is written. Bytes waiting to be read do not
  // stop it: a request among them is past the GOAWAY's last stream, which
  // tells the client it was never processed and may be sent again.
  void close_for_room(const RoomDecided& decided) {
    if (!quiet_for_room()) return decided(false);
    closing_for_room();
    evicted_ = true;
    evicted_at_ = Deadline::clock::now();
    std::vector<std::int32_t> ids;
    for (auto& [id, st] : streams_) ids.push_back(id);
    for (std::int32_t id : ids) {
      StreamState* st = find(id);
      if (!st) continue;
      if (st->held_reply) {
        Response r = std::move(*st->held_reply);
        st->held_reply.reset();
        submit_response(id, std::move(r));
      } else if (!st->dispatched) {
        // Its header block is still arriving: never processed.
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      } else if (st->reply_done) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
      }
      // A reply still going out is followed by its reset (on_frame_send).
    }
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, last_taken_, NGHTTP2_NO_ERROR, nullptr, 0);
    decided(true);
    flush();
    update_deadline();
  }

  void on_drain() {
    if (closed_ || closing_ || draining_) return;
    draining_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    flush();
  }

  void close_gracefully() {
    if (closed_ || closing_) return;
    closing_ = true;
    deadline_.arm(CLOSING_LINGER, self_ptr(), [this] { close_now(); });
    if constexpr (IS_TLS<Stream>) {
      if (reading_) return close_now();
      stream_.async_shutdown([self = self_ptr()](boost::system::error_code) { self->close_now(); });
    } else {
      boost::system::error_code ignored;
      stream_.shutdown(tcp::socket::shutdown_send, ignored);
      read();
    }
  }

  void close_now() {
    if (closed_) return;
    closed_ = true;
    for (auto& [id, s] : streams_) {
      if (s.abandoned && !s.responded) s.abandoned->store(true);
    }
    deadline_.cancel();
    close_socket(stream_);
  }

  Stream stream_;
  boost::beast::flat_buffer initial_;
  std::shared_ptr<const SessionContext> ctx_;
  Deadline deadline_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, StreamState> streams_;
  std::array<std::uint8_t, READ_CHUNK> read_buf_{};
  std::string out_;
  bool out_has_reply_ = false;  // out_ holds reply HEADERS or DATA
  HeaderBlockWatch header_block_;
  std::vector<std::uint8_t> held_;  // the start of a frame header, until it is whole
  Deadline::clock::time_point stream_activity_{};
  Deadline::clock::time_point owed_since_{};
  bool owing_ = false;
  std::uint32_t in_flight_ = 0;  // requests handed out and not finished
  std::size_t streams_opened_ = 0;  // request streams the client opened
  std::size_t empty_frames_ = 0;    // frames that carried nothing (carries_nothing)
  bool flooded_ = false;            // past EMPTY_FRAMES_PER_STREAM: input is dropped
  bool reading_ = false;
  bool writing_ = false;
  bool draining_ = false;
  bool terminated_ = false;  // GOAWAY queued; only the write limit applies
  bool evicted_ = false;     // closed to admit a new connection at the cap
  Deadline::clock::time_point evicted_at_{};
  bool close_at_once_ = false;  // once nothing is left to write
  // The end of the last stream handed to the application, or the start.
  Deadline::clock::time_point quiet_since_{};
  std::int32_t last_taken_ = 0;  // the highest stream whose request was taken
  bool closing_ = false;
  bool closed_ = false;
};

}  // namespace morvane::remote::http
