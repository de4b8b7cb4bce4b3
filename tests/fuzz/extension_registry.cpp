// The workspace extension registry: any manifest.json text is read or
// refused with a readable error, a manifest read back writes out to text that
// reads as the same manifest, and listing a registry holding such a file
// either lists it or fails with a readable error.
#include <cstdint>
#include <filesystem>
#include <string>

#include "bridge/extensions.h"
#include "core/util/error.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/scratch_dir.h"

namespace bridge = morvane::bridge;
using morvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto manifest = bridge::parse_bridge_manifest(text);
    auto written = bridge::bridge_manifest_json(manifest);
    bridge::BridgeExtensionManifest again;
    try {
      again = bridge::parse_bridge_manifest(written);
    } catch (const morvane::Error& e) {
      morvane::fuzz::fail("a written manifest reads again", written + "\n--> " + e.what());
    }
    check(again == manifest, "a written manifest reads as the same manifest", written);
  } catch (const morvane::Error& e) {
    morvane::fuzz::check_error_text(e.what());
  }

  const auto workspace = morvane::fuzz::scratch_dir() / "workspace";
  const auto entry = workspace / std::string(bridge::EXTENSIONS_DIR) / "entry";
  std::filesystem::create_directories(entry);
  morvane::fuzz::write_file(entry / std::string(bridge::BRIDGE_MANIFEST_FILE), text);
  try {
    auto listed = bridge::load_bridge_extensions(workspace);
    check(listed.size() == 1, "the one entry is listed");
  } catch (const morvane::Error& e) {
    morvane::fuzz::check_error_text(e.what());
  }
  return 0;
}
