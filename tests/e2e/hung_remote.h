// A git remote that never answers: a loopback listener that accepts every
// connection and says nothing, so a `git clone git://...` against it waits
// until it is let go. Counts the connections it accepted.
#pragma once

#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvane::e2e {

class HungRemote {
 public:
  HungRemote() : acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~HungRemote() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      released_ = true;
    }
    boost::system::error_code ec;
    acceptor_.cancel(ec);
    acceptor_.close(ec);
    // A blocking accept is not woken by close on every kernel: connect once.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
  }
  HungRemote(const HungRemote&) = delete;
  HungRemote& operator=(const HungRemote&) = delete;

  std::string url(const std::string& repo) const {
    return "git://127.0.0.1:" + std::to_string(port_) + "/" + repo + ".git";
  }

  // Waits (at most `limit`) until `n` connections have been accepted.
  bool wait_accepted(int n, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return accepted_ >= n; });
  }

  // Closes every held connection, and from now on closes new ones at once:
  // every git command against this remote fails quickly.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    for (auto& s : held_) {
      boost::system::error_code ec;
      s->close(ec);
    }
    held_.clear();
  }

  int accepted() {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

 private:
  void serve() {
    for (;;) {
      auto s = std::make_unique<boost::asio::ip::tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*s, ec);
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (ec) continue;
      ++accepted_;
      if (released_) {
        s->close(ec);
      } else {
        held_.push_back(std::move(s));
      }
      cv_.notify_all();
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> held_;
  int accepted_ = 0;
  bool released_ = false;
  bool stopping_ = false;
};

}  // namespace morvane::e2e
