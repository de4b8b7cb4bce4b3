// HTTP/2 connections (prior knowledge): the connection preface followed by
// any frames a client sends cost that connection at most; the process and
// other connections go on.
#include <cstdint>
#include <string>

#include "fuzz/http_harness.h"
#include "remote/http/preface.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(morvane::remote::http::HTTP2_PREFACE);
  bytes.append(reinterpret_cast<const char*>(data), size);
  morvane::fuzz::serve_connection(bytes);
  return 0;
}
