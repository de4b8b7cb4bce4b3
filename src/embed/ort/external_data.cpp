/*
 * Reads an ONNX file's protobuf encoding directly to find the paths of its external tensor data,
 * and rejects a model that names one outside its own folder. The file is mapped read-only, a
 * recursive walk follows the message fields that can lead to tensors and collects the locations,
 * and each location is then tested as text. Malformed or too deeply nested input ends the walk
 * with an error.
 */
#include "embed/ort/external_data.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "embed/ort/runtime.h"

namespace morvane::embed::ort {
namespace {

// The message kinds of the ONNX schema that can hold tensors, with the field
// numbers that lead to them.
enum class Kind { Model, Graph, Node, Attribute, Tensor, SparseTensor, Function, TrainingInfo, Entry };

// Bounds the recursion so that a crafted or damaged file cannot exhaust the stack. Every message
// level counts, not just graphs: a graph inside a node's attribute lies three levels below the
// outer graph.
constexpr int MAX_DEPTH = 64;

struct SubField {
  Kind parent;
  std::uint32_t field;
  Kind child;
};

// The walk descends only through the pairs listed here; other length-delimited fields are stepped
// over unread. A tensor-bearing field missing from this table would have its locations go
// unnoticed.
constexpr SubField SUB_FIELDS[] = {
    {Kind::Model, 7, Kind::Graph},          {Kind::Model, 20, Kind::TrainingInfo},
    {Kind::Model, 25, Kind::Function},      {Kind::TrainingInfo, 1, Kind::Graph},
    {Kind::TrainingInfo, 2, Kind::Graph},   {Kind::Graph, 1, Kind::Node},
    {Kind::Graph, 5, Kind::Tensor},         {Kind::Graph, 15, Kind::SparseTensor},
    {Kind::Node, 5, Kind::Attribute},       {Kind::Attribute, 5, Kind::Tensor},
    {Kind::Attribute, 6, Kind::Graph},      {Kind::Attribute, 10, Kind::Tensor},
    {Kind::Attribute, 11, Kind::Graph},     {Kind::Attribute, 22, Kind::SparseTensor},
    {Kind::Attribute, 23, Kind::SparseTensor}, {Kind::Tensor, 13, Kind::Entry},
    {Kind::SparseTensor, 1, Kind::Tensor},  {Kind::SparseTensor, 2, Kind::Tensor},
    {Kind::Function, 7, Kind::Node},
};

// `child` is written only when a pair matches, so callers must test the result before using it.
bool child_kind(Kind parent, std::uint32_t field, Kind& child) {
  for (const SubField& s : SUB_FIELDS) {
    if (s.parent == parent && s.field == field) {
      child = s.child;
      return true;
    }
  }
  return false;
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  bool done() const { return p_ >= end_; }

  // Seven bits per byte, lowest group first, with the high bit meaning that more follow: 0xAC 0x02
  // gives 44 + (2 << 7) = 300. A tenth byte that still asks for more is an error.
  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ >= end_) fail();
      auto byte = static_cast<std::uint8_t>(*p_++);
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    fail();
  }

  std::string_view bytes(std::uint64_t n) {
    // The length is compared with what remains before the pointer moves, so a huge value cannot
    // carry it past the end.
    if (n > static_cast<std::uint64_t>(end_ - p_)) fail();
    std::string_view out(p_, static_cast<std::size_t>(n));
    p_ += n;
    return out;
  }

  void skip(std::uint64_t n) { bytes(n); }

  [[noreturn]] static void fail() { throw OrtError("model is not a well-formed ONNX file"); }

 private:
  const char* p_;
  const char* end_;
};

void walk(std::string_view message, Kind kind, int depth, std::vector<std::string>& out) {
  if (depth > MAX_DEPTH) throw OrtError("model nests graphs too deeply");
  Reader r(message);
  std::string key;
  std::string value;
  bool has_key = false;
  bool has_value = false;
  while (!r.done()) {
    // The low three bits give the wire type and the rest the field number: 106 is field 13 with
    // type 2, a length-delimited body.
    std::uint64_t tag = r.varint();
    auto field = static_cast<std::uint32_t>(tag >> 3);
    switch (tag & 7) {
      case 0: r.varint(); break;
      case 1: r.skip(8); break;
      case 5: r.skip(4); break;
      case 2: {
        std::string_view body = r.bytes(r.varint());
        Kind child;
        if (kind == Kind::Entry) {
          // A repeated key or value replaces the earlier one, so the last occurrence counts.
          if (field == 1) key.assign(body), has_key = true;
          if (field == 2) value.assign(body), has_value = true;
        } else if (child_kind(kind, field, child)) {
          walk(body, child, depth + 1, out);
        }
        break;
      }
      default: Reader::fail();  // groups are not used by the schema
    }
  }
  // Decided after the whole entry is read, as the value may come before the key. A location
  // without a value is reported as an empty string, which the path test then refuses.
  if (kind == Kind::Entry && has_key && key == "location") {
    out.push_back(has_value ? value : std::string());
  }
}

}  // namespace

std::vector<std::string> external_data_locations(std::string_view model_bytes) {
  std::vector<std::string> out;
  walk(model_bytes, Kind::Model, 0, out);
  return out;
}

bool is_local_external_location(std::string_view location) {
  if (location.empty() || location.front() == '/') return false;
  // C file functions stop at a NUL, so the path opened could differ from the path tested here.
  if (location.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= location.size()) {
    std::size_t slash = location.find('/', start);
    if (slash == std::string_view::npos) slash = location.size();
    // Whole segments are compared: "a/../b" is refused, while "a/..b" passes because its second
    // segment is just a name beginning with dots.
    if (location.substr(start, slash - start) == "..") return false;
    start = slash + 1;
  }
  return true;
}

void check_external_data(const std::filesystem::path& model_path) {
  int fd = ::open(model_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw OrtError("open model " + model_path.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  // Checked on the open descriptor, so the answer concerns the same file that is mapped below,
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw OrtError("model " + model_path.string() + " is not a regular file");
  }
  // A zero-length mapping is an error in mmap, so an empty file gets its own message first.
  if (st.st_size == 0) {
    ::close(fd);
    throw OrtError("model " + model_path.string() + " is empty");
  }
  // The mapping stays valid after the descriptor is closed, so the descriptor can be released at
  // once on success and failure alike.
  void* map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) throw OrtError("map model " + model_path.string() + ": " + std::strerror(errno));
  // Holds owned copies of the locations, which therefore remain usable after the file is unmapped.
  std::vector<std::string> locations;
  try {
    locations = external_data_locations(std::string_view(static_cast<const char*>(map), st.st_size));
  } catch (...) {
    ::munmap(map, static_cast<std::size_t>(st.st_size));
    throw;
  }
  ::munmap(map, static_cast<std::size_t>(st.st_size));
  for (const std::string& location : locations) {
    if (!is_local_external_location(location)) {
      throw OrtError("model " + model_path.string() + " names external data outside its folder: " + location);
    }
  }
}

}  // namespace morvane::embed::ort
