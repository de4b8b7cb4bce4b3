#include "remote/serve.h"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <mutex>

#include "core/util/error.h"
#include "core/util/log.h"
#include "remote/http/server.h"
#include "remote/http/tls.h"
#include "remote/routes.h"

namespace morvane::remote {

namespace {

constexpr std::string_view LOG_TARGET = "morvane_remote";

// The signal listeners live until the process exits, so that a second
// SIGINT or SIGTERM (during the drain or the final index save) is absorbed
// instead of killing the process.
struct ProcessSignals {
  boost::asio::signal_set set;
  bool sigint_installed = false;
  explicit ProcessSignals(boost::asio::io_context& io) : set(io) {
    boost::system::error_code ec;
    set.add(SIGTERM, ec);  // without it the server still stops on Ctrl-C
    ec.clear();
    set.add(SIGINT, ec);
    sigint_installed = !ec;
  }
};

ProcessSignals& process_signals(boost::asio::io_context& io) {
  static auto* signals = new ProcessSignals(io);
  return *signals;
}

// Coordinates the shutdown request (a signal) with the server's life: the
// request may come before the server has been bound; it is remembered and
// carried out once the server has started. Shared by the signal handler, the
// drain callbacks and the serving thread, so none of them can outlive it.
class ShutdownControl : public std::enable_shared_from_this<ShutdownControl> {
 public:
  ShutdownControl(std::shared_ptr<http::Server> server, boost::asio::io_context& io,
                  std::optional<std::chrono::seconds> drain_limit)
      : server_(std::move(server)), deadline_(io), drain_limit_(drain_limit) {}

  void request() {
    std::lock_guard lock(mutex_);
    if (requested_) return;
    requested_ = true;
    if (started_) begin();
  }
  void server_started() {
    std::lock_guard lock(mutex_);
    started_ = true;
    if (requested_) begin();
  }
  void wait_drained() {
    std::unique_lock lock(mutex_);
    drained_cv_.wait(lock, [this] { return drained_; });
  }

 private:
  // Called with the mutex held.
  void begin() {
    auto self = shared_from_this();
    if (drain_limit_) {
      deadline_.expires_after(*drain_limit_);
      deadline_.async_wait([self](boost::system::error_code ec) {
        if (ec) return;
        self->server_->close_all();
        self->set_drained();
      });
    }
    server_->shutdown([self] { self->set_drained(); });
  }
  void set_drained() {
    std::lock_guard lock(mutex_);
    drained_ = true;
    drained_cv_.notify_all();
  }

  std::shared_ptr<http::Server> server_;
  boost::asio::steady_timer deadline_;
  std::optional<std::chrono::seconds> drain_limit_;
  std::mutex mutex_;
  std::condition_variable drained_cv_;
  bool requested_ = false, started_ = false, drained_ = false;
};

// Waits for the first SIGINT or SIGTERM. Later ones stay queued in the
// process-lifetime signal set, which is what absorbs them. Without a Ctrl-C
// listener the wait ends at once: a server that could not be stopped
// cleanly is not started.
void watch_signals(ProcessSignals& signals, const std::shared_ptr<ShutdownControl>& control) {
  if (!signals.sigint_installed) {
    control->request();
    return;
  }
  signals.set.async_wait([control](boost::system::error_code ec, int) {
    if (!ec) control->request();
  });
}

std::optional<std::string> serve_plain(const boost::asio::ip::tcp::endpoint& addr, http::Router router,
                                       Runtime& rt, const http::Limits& limits, std::function<void()> on_refused) {
  auto server = std::make_shared<http::Server>(rt.io(), std::move(router), nullptr, limits);
  server->on_connection_refused(std::move(on_refused));
  // The signals are taken before the port listens: a client may connect
  // and a Ctrl-C arrive as soon as it does, and the request must not meet
  // the default action that ends the process at once.
  auto control = std::make_shared<ShutdownControl>(server, rt.io(), std::nullopt);
  watch_signals(process_signals(rt.io()), control);
  try {
    server->bind(addr);
  } catch (const boost::system::system_error& e) {
    return "bind " + display_endpoint(addr) + ": " + e.code().message();
  }
  util::log_info(LOG_TARGET, "morvane-remote listening (http)", {{"addr", display_endpoint(addr)}});
  server->start();
  control->server_started();
  control->wait_drained();
  return std::nullopt;
}

std::optional<std::string> serve_tls(const boost::asio::ip::tcp::endpoint& addr, const TlsPaths& paths,
                                     http::Router router, Runtime& rt, const http::Limits& limits,
                                     std::function<void()> on_refused) {
  std::shared_ptr<boost::asio::ssl::context> ctx;
  try {
    std::string cert = http::read_pem_file(paths.cert.string());
    std::string key = http::read_pem_file(paths.key.string());
    ctx = http::make_tls_context(cert, key);
  } catch (const std::exception& e) {
    return std::string("load TLS cert/key: ") + e.what();
  }
  auto server = std::make_shared<http::Server>(rt.io(), std::move(router), ctx, limits);
  server->on_connection_refused(std::move(on_refused));
  auto control = std::make_shared<ShutdownControl>(server, rt.io(), TLS_DRAIN_LIMIT);
  watch_signals(process_signals(rt.io()), control);
  util::log_info(LOG_TARGET, "morvane-remote listening (https)", {{"addr", display_endpoint(addr)}});
  try {
    server->bind(addr);
  } catch (const boost::system::system_error& e) {
    return "serve tls: " + e.code().message();
  }
  server->start();
  control->server_started();
  control->wait_drained();
  return std::nullopt;
}

}  // namespace

std::string display_endpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
  auto a = endpoint.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

std::optional<std::string> serve(const boost::asio::ip::tcp::endpoint& addr, const std::optional<TlsPaths>& tls,
                                 std::shared_ptr<const rpc::Road> road, Runtime& runtime,
                                 const http::Limits& limits) {
  std::function<void()> on_refused = [metrics = road->state.metrics] { metrics->count_refused_connection(); };
  http::Router router = app::build_router(std::move(road));
  if (tls) return serve_tls(addr, *tls, std::move(router), runtime, limits, std::move(on_refused));
  return serve_plain(addr, std::move(router), runtime, limits, std::move(on_refused));
}

}  // namespace morvane::remote
