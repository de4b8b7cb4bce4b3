// Checks a saved vector-index file while USearch reads it.
//
// USearch's loader trusts every number in the file: the matrix size, the
// graph header, each node's level and every neighbor count and slot. A
// damaged file therefore loads "successfully" and a later search reads
// outside the index. Every byte the loader asks for first passes through
// AnnFileChecker, so the index is built only from bytes that were checked,
// and the file is read once.
//
// A file accepted by the checker (feed() never false, then finish() true)
// guarantees, for the shape the caller expects:
//   - its length is exactly the sum of its parts: nothing missing, nothing
//     after the graph;
//   - the matrix has one row per graph node, each row exactly
//     `bytes_per_vector` wide, and every element finite;
//   - the header names this USearch major version, the expected metric,
//     scalar kind, key and slot types and dimensions, a single vector per
//     key, and live and deleted counts that add up to the node count, the
//     live count being the one the manifest records;
//   - the graph has the expected connectivity on the upper levels and the
//     base level; when it has nodes, a top level at most ANN_FILE_MAX_LEVEL,
//     an entry slot among the nodes whose level is the top level;
//   - every node repeats its own level, which lies within [0, top level];
//     every neighbor list holds at most its level's capacity, and every
//     neighbor is a node slot whose own level reaches the list's level;
//   - no live key appears twice, and the deleted nodes are exactly those
//     the header counts.
// Searches, adds and removals on such an index stay within its memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <usearch/index_dense.hpp>

namespace morvane::embed {

// Far above any level the engine draws (the chance of each further level is
// one in the connectivity), far below what would make a node's size absurd.
inline constexpr std::uint64_t ANN_FILE_MAX_LEVEL = 64;

// What a file must hold to be loaded into an index of this program.
struct AnnFileShape {
  std::size_t dimensions = 0;
  std::size_t bytes_per_vector = 0;
  unum::usearch::metric_kind_t metric = unum::usearch::metric_kind_t::cos_k;
  unum::usearch::scalar_kind_t scalar = unum::usearch::scalar_kind_t::f16_k;
  std::size_t connectivity = 0;
  std::size_t connectivity_base = 0;
  std::uint64_t free_key = 0;    // the key USearch gives deleted nodes
  std::uint64_t live_count = 0;  // as the manifest records it
};

// The shape an index made with these options must load: its metric, scalar
// kind, dimensions and connectivity, with `live_count` live members.
AnnFileShape ann_file_shape_of(const unum::usearch::index_dense_t& index, std::uint64_t live_count);

// Reads a file as a stream of bytes, cut into pieces of any size, and checks
// each part as soon as it is whole.
class AnnFileChecker {
 public:
  AnnFileChecker(const AnnFileShape& shape, std::uint64_t file_size);

  // Takes the next bytes of the file; false once the file is known to be
  // bad, and for every call after that.
  bool feed(const void* data, std::size_t length);

  // After the last byte: false when bytes are missing or a check over the
  // whole file fails.
  bool finish();

  // Why the file was refused; "" while it is not.
  const std::string& reason() const { return reason_; }

 private:
  enum class Stage { Matrix, Vector, Head, Graph, Levels, Node, Done };

  bool take(const unsigned char* record);
  bool take_matrix(const unsigned char* p);
  bool take_vector(const unsigned char* p);
  bool take_head(const unsigned char* p);
  bool take_graph(const unsigned char* p);
  bool take_levels(const unsigned char* p);
  bool take_node(const unsigned char* p);
  bool refuse(std::string why);
  std::size_t node_bytes(std::int16_t level) const;
  bool check_neighbors(const unsigned char* list, std::size_t capacity, std::int16_t level);
  void expect_node(std::size_t slot);

  AnnFileShape shape_;
  std::uint64_t file_size_;
  std::uint64_t consumed_ = 0;
  Stage stage_ = Stage::Matrix;
  std::size_t need_ = 0;               // bytes of the current part
  std::vector<unsigned char> pending_;  // a part cut across feed() calls
  std::string reason_;

  std::uint64_t rows_ = 0;
  std::uint64_t vectors_seen_ = 0;
  std::uint64_t deleted_expected_ = 0;
  std::uint64_t top_level_ = 0;
  std::uint64_t entry_slot_ = 0;
  std::vector<std::int16_t> levels_;
  std::size_t nodes_seen_ = 0;
  std::uint64_t deleted_seen_ = 0;
  std::vector<std::uint64_t> live_keys_;
};

// Checks a whole file held in memory; "" when it is sound, else why not.
std::string check_ann_file(std::string_view bytes, const AnnFileShape& shape);

// Loads the file at `path` into `index`, every byte checked on the way in;
// "" on success, else why the file was refused (the index is then unusable
// and must be replaced).
std::string load_checked_ann_file(unum::usearch::index_dense_t& index, const std::filesystem::path& path,
                                  const AnnFileShape& shape);

}  // namespace morvane::embed
