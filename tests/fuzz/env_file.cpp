// .env files: any text gives a value or none, never a crash; a value found is
// trimmed text taken from the file.
#include <cstdint>
#include <string>

#include "core/env_file.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Field 0 names the key looked up; field 1 is the file.
  auto fields = morvane::fuzz::split_fields(data, size, 2);
  for (std::string_view key : {fields[0], std::string_view("MORVANE_BRAIN_EMBEDDER")}) {
    auto value = morvane::core::find_env_file_value(fields[1], key);
    if (!value) continue;
    morvane::fuzz::check(!value->empty(), ".env value is not empty", *value);
    morvane::fuzz::check(fields[1].find(*value) != std::string_view::npos, ".env value comes from the file", *value);
  }
  return 0;
}
