// A stand-in model hub for tests: a tiny HTTP/1.1 server on a free loopback
// port, one connection at a time, each answered and closed. The test gives a
// handler that maps a request to a reply, and reads back the requests seen
// (headers included) to check where the token travelled.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace morvane::test {

struct HubRequest {
  std::string method;
  std::string target;                          // path and query
  std::map<std::string, std::string> headers;  // names lower-cased
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

struct HubReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Announce `body.size()` as Content-Length but send only this many bytes,
  // then close: a transfer cut short.
  std::size_t send_only = std::string::npos;
  // After sending, keep the connection open until the client closes it
  // (a stalled transfer; the hub answers no one else meanwhile).
  bool hold_open = false;
};

// A reply for one file the way the hub serves it: a ranged GET
// ("bytes=<first>-<last>" or "bytes=<first>-") gets 206 with those bytes
// and Content-Range, or 416 when <first> lies beyond the content; a plain
// GET gets the whole content. `commit` and `etag` are sent when not empty.
HubReply file_reply(const HubRequest& request, const std::string& content, const std::string& commit,
                    const std::string& etag);

class StandInHub {
 public:
  using Handler = std::function<HubReply(const HubRequest&)>;

  explicit StandInHub(Handler handler);
  ~StandInHub();
  StandInHub(const StandInHub&) = delete;
  StandInHub& operator=(const StandInHub&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;
  std::vector<HubRequest> requests() const;
  // Stops accepting; later connections are refused.
  void stop();

 private:
  void serve();
  void answer(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<HubRequest> requests_;
};

}  // namespace morvane::test
