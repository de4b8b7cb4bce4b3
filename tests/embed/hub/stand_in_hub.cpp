/*
 * Serves scripted HTTP replies on a loopback port from one background thread. The constructor
 * binds and listens before it starts the thread; serve then accepts one connection at a time, and
 * answer reads the request head, records it, calls the handler and sends its reply. The record is
 * shared with the test's thread under mutex_, and stopping_ tells the loops to end. file_reply
 * builds the usual file answer, ranges included, for handlers to return or spoil.
 */
#include "embed/hub/stand_in_hub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace morvane::test {
namespace {

constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;
// The loops look at stopping_ or the deadline between polls, so this bounds how late they notice a
// change.
constexpr int POLL_MS = 50;
constexpr int READ_TIMEOUT_MS = 5000;

std::string lower(std::string s) {
  // The cast matters: std::tolower is undefined for negative values, which a plain char can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  std::size_t a = s.find_first_not_of(" \t");
  std::size_t b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    default: return "Status";
  }
}

void send_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
    // connection into an error return; without it SIGPIPE could end the whole test process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

HubReply file_reply(const HubRequest& request, const std::string& content, const std::string& commit,
                    const std::string& etag) {
  HubReply reply;
  if (!commit.empty()) reply.headers.emplace_back("X-Repo-Commit", commit);
  if (!etag.empty()) reply.headers.emplace_back("ETag", "\"" + etag + "\"");
  auto range = request.headers.find("range");
  // Empty content has no last byte, so size() - 1 below would wrap around; it is sent whole
  // instead.
  if (range == request.headers.end() || !range->second.starts_with("bytes=") || content.empty()) {
    reply.body = content;
    return reply;
  }
  // "bytes=<first>-" or "bytes=<first>-<last>"
  std::string spec = range->second.substr(6);
  std::size_t dash = spec.find('-');
  std::size_t first = std::stoul(spec.substr(0, dash));
  // An open range such as "70000-" has nothing after the dash and runs to the end. With 300000
  // bytes of content, last is 299999 and 230000 bytes are sent.
  std::size_t last = dash + 1 < spec.size() ? std::stoul(spec.substr(dash + 1)) : content.size() - 1;
  if (first >= content.size()) {
    reply.status = 416;
    reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(content.size()));
    return reply;
  }
  last = std::min(last, content.size() - 1);
  reply.status = 206;
  // Keep this header last: a test reaches it through headers.back().
  reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                  std::to_string(content.size()));
  reply.body = content.substr(first, last - first + 1);
  return reply;
}

StandInHub::StandInHub(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;  // the kernel picks a free port
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind/listen on loopback");
  }
  // Port 0 was only a request for a free one, so the real number has to be read back before url()
  // can name it.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, when the members it reads are set. Clients that connect earlier wait in the
  // listen queue.
  thread_ = std::thread([this] { serve(); });
}

StandInHub::~StandInHub() { stop(); }

void StandInHub::stop() {
  // The exchange lets the first call alone do the work, so the destructor may follow an explicit
  // stop().
  if (stopping_.exchange(true)) return;
  // Joined before the socket is closed, because the thread still polls that descriptor.
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

std::string StandInHub::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<HubRequest> StandInHub::requests() const {
  // Returns a copy, so the caller can read it while the server goes on recording.
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void StandInHub::serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, POLL_MS) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd);
    ::close(fd);
  }
}

void StandInHub::answer(int fd) {
  std::string head;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(READ_TIMEOUT_MS);
  while (head.find("\r\n\r\n") == std::string::npos) {
    // The deadline covers the whole head, so a client that sends it in small pieces cannot extend
    // it.
    if (head.size() > MAX_HEAD_BYTES || std::chrono::steady_clock::now() > deadline) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, POLL_MS) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  HubRequest request;
  std::size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  std::size_t sp1 = first.find(' ');
  std::size_t sp2 = first.find(' ', sp1 + 1);
  request.method = first.substr(0, sp1);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives the target "/a".
  request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end + 2;
  while (true) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    std::string line = head.substr(pos, end - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) request.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
    pos = end + 2;
  }
  {
    // Recorded before the reply is sent, so a client that has its answer finds its request in
    // requests(). The lock is released before the handler runs.
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
  }
  HubReply reply = handler_(request);
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  // The length is that of the full body even when send_only cuts it, which is how a client can see
  // a broken transfer.
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
  std::size_t body = reply.send_only == std::string::npos ? reply.body.size() : reply.send_only;
  out.append(reply.body, 0, body);
  send_all(fd, out.data(), out.size());
  // Keeps the connection open until the client closes it or stop() is called. No other client is
  // served meanwhile.
  while (reply.hold_open && !stopping_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, POLL_MS) <= 0) continue;
    char buf[256];
    if (::recv(fd, buf, sizeof buf, 0) <= 0) break;  // the client is gone
  }
}

}  // namespace morvane::test
