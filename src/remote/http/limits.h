// Connection limits of the HTTP server. Every read has a deadline so a client
// cannot hold a connection (or a slot of the process's descriptors) by
// sending nothing or dribbling a header; a request being worked on has none.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace morvane::remote::http {

// Request bodies held in memory at once, all connections together: room for
// 32 bodies of the largest size. A body that finds no room left is answered
// 503 before it is read (see body_budget.h).
inline constexpr std::size_t REQUEST_BODY_BUDGET = 64 * 1024 * 1024;

// At the connection cap a connection must have been idle this long before it
// may be closed to admit a new one: a client between two requests of a
// keep-alive exchange, whose next request may be on its way, is never closed
// for a newcomer. Idle counts from the end of the connection's last request
// handed to the application (or its accept): requests answered on their
// header keep no place.
inline constexpr std::chrono::milliseconds IDLE_BEFORE_EVICTION = std::chrono::seconds(2);
// How long a closing connection, once it has closed its sending side, reads
// and drops what the client still sends before it closes for good: a close
// with unread bytes resets the connection, which can destroy what the client
// has yet to read (a last reply, a GOAWAY, the close itself).
inline constexpr std::chrono::milliseconds CLOSING_LINGER = std::chrono::seconds(2);
// Connections closed to make room that may still be closing at once. Each
// holds its descriptor while it tells its client (FIN, GOAWAY) and lingers;
// while this many are closing, a newcomer at the cap waits for one of them
// to end, so a flood of newcomers cannot multiply the descriptors clients
// hold past the cap.
inline constexpr std::size_t EVICTIONS_LINGERING_AT_MOST = 16;
// HTTP/2 frames that carry nothing on a stream whose body no request waits
// for (DATA with no payload and no END_STREAM, WINDOW_UPDATE, PRIORITY on a
// stream answered while its body still comes, DATA on one already closed)
// do nothing but cost the work of taking them. Each request stream opened on
// a connection allows this many to the connection; past them it is closed
// (GOAWAY ENHANCE_YOUR_CALM), as it is at the first DATA frame on a stream
// the client reset: such frames cannot keep a core busy for the price of a
// handful of requests.
inline constexpr std::size_t EMPTY_FRAMES_PER_STREAM = 16;
// How long a newcomer at the cap waits, unserved, for a connection closing
// to make room to end before it is closed instead; and how often it looks.
inline constexpr std::chrono::milliseconds ROOM_WAIT_AT_MOST = CLOSING_LINGER + std::chrono::seconds(1);
inline constexpr std::chrono::milliseconds ROOM_POLL = std::chrono::milliseconds(10);
// Connections open at once that have had no request handed to the
// application (a request with a valid token to /mcp/:repo): clients without
// a token, and every connection before its first such request. Bounds the
// memory such clients can make the server hold, all of them together (see
// the README); past it the idlest of them, if idle for
// IDLE_BEFORE_EVICTION, is closed to admit a newcomer, as at the cap.
inline constexpr std::size_t UNADMITTED_CONNECTIONS_AT_MOST = 256;

struct Limits {
  // From the first byte of a request (or the accept of a connection) until
  // its header is complete; also the HTTP/2 connection preface, and an
  // HTTP/2 header block from its first frame to its END_HEADERS.
  std::chrono::milliseconds header_read_timeout = std::chrono::seconds(10);
  // Waiting for the next request on a kept-alive connection (HTTP/1.1), or
  // with no open stream (HTTP/2).
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // Reading a request body: HTTP/1.1 from the end of its header, HTTP/2
  // from the stream's first frame (whatever frames follow).
  std::chrono::milliseconds body_read_timeout = std::chrono::seconds(60);
  // Writing a reply to a client that does not read it.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
  // Completing the TLS handshake after the accept.
  std::chrono::milliseconds tls_handshake_timeout = std::chrono::seconds(10);
  // Request bodies above this are refused (413) without being kept.
  std::size_t body_limit = 2 * 1024 * 1024;
  // Request bodies being received or handed to the application, all
  // connections together.
  std::size_t body_budget = REQUEST_BODY_BUDGET;
  // Request line and header fields together (HTTP/1.1), or one header list
  // (HTTP/2).
  std::size_t header_limit = 64 * 1024;
  // Streams one HTTP/2 connection may have open at once; also the most
  // requests of one connection handed to the application and not finished
  // (streams reset meanwhile included).
  std::uint32_t max_concurrent_streams = 100;
  // Connections open at once (any stage; those closing to make room aside,
  // see EVICTIONS_LINGERING_AT_MOST); a newcomer past it is served only once
  // a connection idle for IDLE_BEFORE_EVICTION at least (one without a
  // request handed to the application first, else the one idle longest) has
  // decided to close, and is closed at once when none qualifies. 0: no cap.
  std::size_t max_connections = 0;
  // Connections open at once that have had no request handed to the
  // application; past it one of them makes room as at the cap. 0: no bound.
  std::size_t max_unadmitted_connections = UNADMITTED_CONNECTIONS_AT_MOST;
};

}  // namespace morvane::remote::http
