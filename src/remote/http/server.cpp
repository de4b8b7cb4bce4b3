#include "remote/http/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <optional>
#include <string>

#include "core/util/log.h"
#include "remote/http/http1_session.h"
#include "remote/http/http2_session.h"
#include "remote/http/preface.h"
#include "remote/http/session_common.h"

namespace morvane::remote::http {

namespace {

constexpr std::string_view LOG_TARGET = "morvane_remote::http";

// What the stages before a session share: until a stage hands its stream
// on, closing it (at shutdown, or to make room at the cap) closes the
// socket at once, since nothing of a request has been taken yet.
// `Derived` has `stream_`, `deadline_` and `done_`, and befriends this.
template <class Derived>
class Stage : public Connection {
 public:
  using Connection::Connection;

  void graceful_shutdown() override {
    asio::post(derived().stream_.get_executor(), [self = self_ptr()] { self->close_now(); });
  }
  void force_close() override { graceful_shutdown(); }
  void close_if_idle(RoomDecided decided) override {
    asio::post(derived().stream_.get_executor(), [self = self_ptr(), decided = std::move(decided)] {
      if (self->done_) return decided(false);
      self->closing_for_room();
      self->close_now();
      decided(true);
    });
  }

 protected:
  std::shared_ptr<Derived> self_ptr() { return std::static_pointer_cast<Derived>(shared_from_this()); }

  void close_now() {
    Derived& d = derived();
    if (d.done_) return;
    d.done_ = true;
    d.deadline_.cancel();
    close_socket(d.stream_);
  }

 private:
  Derived& derived() { return static_cast<Derived&>(*this); }
};

// Reads the first bytes of a connection until the protocol is known, then
// hands stream and bytes to the matching session.
template <class Stream>
class Detector final : public Stage<Detector<Stream>> {
  friend class Stage<Detector>;
  using Stage<Detector>::self_ptr;
  using Stage<Detector>::close_now;
  using Stage<Detector>::mark_idle;
  using Stage<Detector>::started;
  using Stage<Detector>::track;

 public:
  Detector(Stream stream, std::shared_ptr<const SessionContext> ctx)
      : Stage<Detector>(ctx->registry), stream_(std::move(stream)), ctx_(std::move(ctx)), deadline_(stream_.get_executor()) {}

  void start(const Connection* replaces = nullptr) {
    track(replaces);
    // Nothing of a request has arrived: past IDLE_BEFORE_EVICTION (no
    // client takes that long to send its first bytes) the connection may
    // be closed to make room.
    mark_idle(true, started());
    deadline_.arm(ctx_->limits.header_read_timeout, self_ptr(), [this] { close_now(); });
    read();
  }

 private:
  void read() {
    stream_.async_read_some(buffer_.prepare(READ_CHUNK), [self = self_ptr()](boost::system::error_code ec, std::size_t n) {
      self->on_read(ec, n);
    });
  }

  void on_read(boost::system::error_code ec, std::size_t n) {
    if (done_) return;
    if (ec) return close_now();
    buffer_.commit(n);
    auto bytes = buffer_.data();
    Protocol p = sniff_protocol(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()));
    if (p == Protocol::Undecided) return read();
    done_ = true;
    deadline_.cancel();
    if (p == Protocol::Http2) {
      std::make_shared<Http2Session<Stream>>(std::move(stream_), std::move(buffer_), ctx_)->start(this);
    } else {
      std::make_shared<Http1Session<Stream>>(std::move(stream_), std::move(buffer_), ctx_)->start(this);
    }
  }

  Stream stream_;
  std::shared_ptr<const SessionContext> ctx_;
  Deadline deadline_;
  boost::beast::flat_buffer buffer_;
  bool done_ = false;
};

// Completes the TLS handshake within its time limit, then detects the
// protocol like a plain connection (ALPN "h2" clients open with the preface).
class TlsHandshake final : public Stage<TlsHandshake> {
  friend class Stage<TlsHandshake>;

 public:
  TlsHandshake(tcp::socket socket, std::shared_ptr<const SessionContext> ctx)
      : Stage<TlsHandshake>(ctx->registry),
        ctx_(std::move(ctx)),
        stream_(std::move(socket), *ctx_->tls),
        deadline_(stream_.get_executor()) {}

  void start() {
    track();
    // As a connection whose first bytes have not arrived (see Detector).
    mark_idle(true, started());
    deadline_.arm(ctx_->limits.tls_handshake_timeout, self_ptr(), [this] { close_now(); });
    stream_.async_handshake(asio::ssl::stream_base::server, [self = self_ptr()](boost::system::error_code ec) {
      self->on_handshake(ec);
    });
  }

 private:
  void on_handshake(boost::system::error_code ec) {
    if (done_) return;
    if (ec) return close_now();
    done_ = true;
    deadline_.cancel();
    std::make_shared<Detector<TlsStream>>(std::move(stream_), ctx_)->start(this);
  }

  std::shared_ptr<const SessionContext> ctx_;
  TlsStream stream_;
  Deadline deadline_;
  bool done_ = false;
};

bool concerns_one_connection(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused;
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& ioc_, Router router, std::shared_ptr<asio::ssl::context> tls, Limits limits)
      : ioc(ioc_), strand(asio::make_strand(ioc_)), acceptor(strand), pause(strand), room_timer(strand) {
    auto c = std::make_shared<SessionContext>();
    c->router = std::move(router);
    c->limits = limits;
    c->body_budget = std::make_shared<BodyBudget>(limits.body_budget);
    c->registry = std::make_shared<ConnectionRegistry>();
    c->tls = std::move(tls);
    ctx = std::move(c);
  }

  void accept() {
    if (stopped) return;
    acceptor.async_accept(asio::make_strand(ioc), [self = shared_from_this()](boost::system::error_code ec, tcp::socket s) {
      self->on_accept(ec, std::move(s));
    });
  }

  void on_accept(boost::system::error_code ec, tcp::socket socket) {
    if (stopped || ec == asio::error::operation_aborted) return;
    if (ec) {
      if (concerns_one_connection(ec)) return accept();
      std::chrono::milliseconds wait(50);
      if (!ctx->tls) {
        util::log_error(LOG_TARGET, "accept error: " + ec.message());
        wait = std::chrono::seconds(1);
      }
      pause.expires_after(wait);
      pause.async_wait([self = shared_from_this()](boost::system::error_code) { self->accept(); });
      return;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (room_needed() == Room::Free) {
      serve(std::move(socket));
      return accept();
    }
    // The newcomer waits, unserved, while a place is made for it; no other
    // is accepted meanwhile, so the cap is never passed.
    held = std::move(socket);
    held_since = std::chrono::steady_clock::now();
    make_room();
  }

  // What a newcomer needs before it may be served: nothing, a place under
  // the connection cap, or a place among the connections that have had no
  // request handed to the application (whose number is bounded, and with it
  // the memory that clients without a token can make the server hold).
  enum class Room { Free, Cap, Unadmitted };
  Room room_needed() const {
    const auto& r = *ctx->registry;
    if (ctx->limits.max_connections && r.counted() >= ctx->limits.max_connections) return Room::Cap;
    if (ctx->limits.max_unadmitted_connections && r.unadmitted() >= ctx->limits.max_unadmitted_connections) {
      return Room::Unadmitted;
    }
    return Room::Free;
  }

  // Makes a place for the held newcomer, one connection at a time: the
  // connection idle longest (among those without an admitted request when
  // that is what is short), if idle for IDLE_BEFORE_EVICTION at least, is
  // asked to close, and the newcomer is served once that connection has
  // decided to close. Clients must not take the descriptors brain work
  // needs, nor keep newcomers out by idling, while a client between two
  // requests of a keep-alive exchange is never closed for a newcomer. Only
  // when no connection qualifies is the newcomer closed at once. Every
  // connection closed either way is counted as refused.
  void make_room() {
    if (stopped) return drop_held();
    const Room need = room_needed();
    if (need == Room::Free) return serve_held();
    // Connections closed to make room still hold their descriptors while
    // they tell their clients: no more than EVICTIONS_LINGERING_AT_MOST at
    // once, so a wait for one of them to end comes first.
    if (ctx->registry->closing_for_room() >= EVICTIONS_LINGERING_AT_MOST) {
      if (std::chrono::steady_clock::now() - held_since >= ROOM_WAIT_AT_MOST) return refuse_held();
      room_timer.expires_after(ROOM_POLL);
      room_timer.async_wait([self = shared_from_this()](boost::system::error_code) { self->make_room(); });
      return;
    }
    auto on_decided = [self = shared_from_this()](bool closing) {
      asio::post(self->strand, [self, closing] {
        if (closing && self->on_refused) self->on_refused();
        self->make_room();
      });
    };
    if (!ctx->registry->close_idlest(IDLE_BEFORE_EVICTION, need == Room::Unadmitted, std::move(on_decided))) {
      refuse_held();
    }
  }

  void serve(tcp::socket socket) {
    if (ctx->tls) {
      std::make_shared<TlsHandshake>(std::move(socket), ctx)->start();
    } else {
      std::make_shared<Detector<PlainStream>>(std::move(socket), ctx)->start();
    }
  }

  void serve_held() {
    serve(std::move(*held));
    held.reset();
    accept();
  }

  void refuse_held() {
    if (on_refused) on_refused();
    drop_held();
    accept();
  }

  void drop_held() {
    if (!held) return;
    boost::system::error_code ignored;
    held->close(ignored);
    held.reset();
  }

  asio::io_context& ioc;
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  asio::steady_timer pause;
  asio::steady_timer room_timer;
  std::shared_ptr<const SessionContext> ctx;
  std::function<void()> on_refused;
  // On `strand` only: a newcomer waiting for a place, and since when.
  std::optional<tcp::socket> held;
  std::chrono::steady_clock::time_point held_since{};
  bool stopped = false;
};

Server::Server(asio::io_context& ioc, Router router, std::shared_ptr<asio::ssl::context> tls, Limits limits)
    : impl_(std::make_shared<Impl>(ioc, std::move(router), std::move(tls), limits)) {}

Server::Server(asio::io_context& ioc, Handler handler, std::shared_ptr<asio::ssl::context> tls, Limits limits)
    : Server(ioc, route_all_to(std::move(handler)), std::move(tls), limits) {}

Server::~Server() = default;

void Server::bind(const tcp::endpoint& endpoint) {
  auto& a = impl_->acceptor;
  a.open(endpoint.protocol());
  a.set_option(asio::socket_base::reuse_address(true));
  try {
    a.bind(endpoint);
    a.listen(asio::socket_base::max_listen_connections);
  } catch (...) {
    boost::system::error_code ignored;
    a.close(ignored);
    throw;
  }
}

tcp::endpoint Server::local_endpoint() const { return impl_->acceptor.local_endpoint(); }

void Server::on_connection_refused(std::function<void()> callback) { impl_->on_refused = std::move(callback); }

void Server::start() {
  asio::post(impl_->strand, [impl = impl_] { impl->accept(); });
}

void Server::shutdown(std::function<void()> on_drained) {
  asio::post(impl_->strand, [impl = impl_, done = std::move(on_drained)]() mutable {
    impl->stopped = true;
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    impl->pause.cancel();
    impl->room_timer.cancel();
    impl->drop_held();
    impl->ctx->registry->drain(std::move(done));
  });
}

void Server::close_all() { impl_->ctx->registry->close_all(); }

std::size_t Server::open_connections() const { return impl_->ctx->registry->size(); }

std::size_t Server::body_bytes_held() const { return impl_->ctx->body_budget->in_use(); }

}  // namespace morvane::remote::http
