// HTTP/1.1 connections: any bytes a client sends cost that connection at
// most; the process and other connections go on.
#include <cstdint>
#include <string_view>

#include "fuzz/http_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  morvane::fuzz::serve_connection(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
