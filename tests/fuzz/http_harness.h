// An HTTP server on a loopback port inside the fuzzing process, and a client
// that feeds it one input as a connection's bytes. The server runs the real
// connection code (protocol sniffing, HTTP/1.1 and HTTP/2 sessions, limits)
// in front of a small application that answers at once or from another
// thread, so the reply paths of both are in play.
#pragma once

#include <string_view>

namespace morvane::fuzz {

// Starts the server on first use. Sends `bytes` on a new connection, closes
// the sending side and reads until the server closes (or a few seconds
// pass). Then checks on a second connection that the server still answers.
void serve_connection(std::string_view bytes);

}  // namespace morvane::fuzz
