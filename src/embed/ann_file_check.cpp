/*
 * Verifies a serialized index against the options of the index that will hold it, before the
 * engine acts on the bytes. The checker is a state machine over the file's order: feed cuts
 * incoming pieces of arbitrary length into records of need_ bytes, and the take_ function of the
 * current stage tests its record and sets the stage and size of the next one. The first refusal is
 * kept and stops all later work; finish must follow the last feed, since some rules hold only over
 * the whole file. The same checker serves bytes in memory and a file streamed into the engine,
 * where each piece is checked before the loader sees it. An empty reason means the file was
 * accepted.
 */
#include "embed/ann_file_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/util/fd.h"
#include "embed/ann_engine.h"

namespace morvane::embed {

namespace us = unum::usearch;

namespace {

using Key = us::default_key_t;
using Slot = us::default_slot_t;
using Level = std::int16_t;
using NeighborCount = std::uint32_t;
// The record sizes below are computed from Key and Slot, so an engine built with other defaults
// must fail to compile rather than have its files misread.
static_assert(std::is_same_v<us::index_dense_t, us::index_dense_gt<Key, Slot>>);

// The file, in order: the matrix size (rows, bytes per row), the rows, the
// dense header, the graph header, one level per node, then the nodes. A node
// is its key and level, then one neighbor list per level from the base up;
// a list is a count followed by room for the level's capacity of slots.
constexpr std::size_t MATRIX_BYTES = 2 * sizeof(std::uint32_t);
constexpr std::size_t HEAD_BYTES = sizeof(us::index_dense_head_buffer_t);
constexpr std::size_t GRAPH_BYTES = sizeof(us::index_serialized_header_t);
constexpr std::size_t NODE_HEAD_BYTES = sizeof(Key) + sizeof(Level);

// Records sit at arbitrary offsets (a node's key and level push its lists off alignment), so
// values are copied out instead of being read through a cast pointer.
template <typename T>
T load_at(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

std::size_t list_bytes(std::size_t capacity) { return sizeof(NeighborCount) + capacity * sizeof(Slot); }

// The mask leaves out the sign bit, so both infinities are caught. For f16, 0x7c00 and 0xfc00 are
// refused, while 0x7bff, the largest finite value, passes.
bool all_finite(const unsigned char* p, std::size_t bytes, us::scalar_kind_t kind) {
  // Compares the exponent bits: all ones is an infinity or a NaN.
  switch (kind) {
    case us::scalar_kind_t::f32_k:
      for (std::size_t i = 0; i + 4 <= bytes; i += 4) {
        if ((load_at<std::uint32_t>(p + i) & 0x7f800000u) == 0x7f800000u) return false;
      }
      return true;
    case us::scalar_kind_t::f16_k:
      for (std::size_t i = 0; i + 2 <= bytes; i += 2) {
        if ((load_at<std::uint16_t>(p + i) & 0x7c00u) == 0x7c00u) return false;
      }
      return true;
    default:
      return true;  // integer kinds hold only finite values
  }
}

}  // namespace

// Everything but live_count is read from the configured index, so the expectation follows the
// options in use. The live count must come from the caller, because take_head compares it with the
// count stored in the file.
AnnFileShape ann_file_shape_of(const us::index_dense_t& index, std::uint64_t live_count) {
  AnnFileShape shape;
  shape.dimensions = index.dimensions();
  shape.bytes_per_vector = index.bytes_per_vector();
  shape.metric = index.metric().metric_kind();
  shape.scalar = index.scalar_kind();
  shape.connectivity = index.config().connectivity;
  shape.connectivity_base = index.config().connectivity_base;
  shape.free_key = index.free_key();
  shape.live_count = live_count;
  return shape;
}

// file_size must be the length of the complete input: the record handlers compare their computed
// totals with it before the later bytes have arrived.
AnnFileChecker::AnnFileChecker(const AnnFileShape& shape, std::uint64_t file_size)
    : shape_(shape), file_size_(file_size), need_(MATRIX_BYTES) {}

// Keeps the earliest reason, the one nearest the cause, and returns false so that a check can
// return its result directly.
bool AnnFileChecker::refuse(std::string why) {
  if (reason_.empty()) reason_ = std::move(why);
  return false;
}

// With capacities of 32 at the base and 16 above, a level 0 node takes 10 + 132 = 142 bytes and a
// level 2 node 142 + 2 * 68 = 278. The level must not be negative, as the cast would turn it into
// a huge size; take_levels tests that first.
std::size_t AnnFileChecker::node_bytes(Level level) const {
  return NODE_HEAD_BYTES + list_bytes(shape_.connectivity_base) +
         static_cast<std::size_t>(level) * list_bytes(shape_.connectivity);
}

// Record borders need not match piece borders. When 8 bytes are needed and pieces of 5 and 10
// arrive, the 5 wait in pending_, 3 more complete the record, and the remaining 7 start the next
// one.
bool AnnFileChecker::feed(const void* data, std::size_t length) {
  if (!reason_.empty()) return false;
  const auto* p = static_cast<const unsigned char*>(data);
  while (length > 0) {
    if (stage_ == Stage::Done) return refuse("bytes after the end of the index");
    if (pending_.empty() && length >= need_) {
      // The whole part is at hand: check it where it lies.
      std::size_t n = need_;
      // take replaces need_ with the size of the next record, which is why the pointer advances by
      // the copy made beforehand.
      if (!take(p)) return false;
      p += n;
      length -= n;
      continue;
    }
    std::size_t n = std::min(need_ - pending_.size(), length);
    pending_.insert(pending_.end(), p, p + n);
    p += n;
    length -= n;
    if (pending_.size() == need_) {
      std::vector<unsigned char> part;
      // Empties pending_ before the handler runs, so the next record starts from nothing while
      // this one stays alive in the local.
      part.swap(pending_);
      if (!take(part.data())) return false;
    }
  }
  return true;
}

bool AnnFileChecker::take(const unsigned char* record) {
  // Counted before the handler runs, so take_graph and take_levels see the offset just behind
  // their own record.
  consumed_ += need_;
  switch (stage_) {
    case Stage::Matrix: return take_matrix(record);
    case Stage::Vector: return take_vector(record);
    case Stage::Head: return take_head(record);
    case Stage::Graph: return take_graph(record);
    case Stage::Levels: return take_levels(record);
    case Stage::Node: return take_node(record);
    case Stage::Done: break;
  }
  return refuse("bytes after the end of the index");
}

bool AnnFileChecker::take_matrix(const unsigned char* p) {
  rows_ = load_at<std::uint32_t>(p);
  std::uint64_t cols = load_at<std::uint32_t>(p + sizeof(std::uint32_t));
  if (cols != shape_.bytes_per_vector) return refuse("vector width does not match the index options");
  // Every row also has a level and a node of at least the base list; a file
  // too short for that is refused before anything is allocated for it.
  unsigned __int128 least = static_cast<unsigned __int128>(rows_) * (cols + sizeof(Level) + node_bytes(0)) +
                            MATRIX_BYTES + HEAD_BYTES + GRAPH_BYTES;
  // The minimum is computed in 128 bits so that no row count can wrap it. With 768-byte vectors
  // and a base capacity of 32, each row needs at least 768 + 2 + 142 = 912 bytes.
  if (least > file_size_) return refuse("file too short for its matrix size");
  // Without rows the dense header follows at once; waiting for a vector would swallow header
  // bytes.
  stage_ = rows_ > 0 ? Stage::Vector : Stage::Head;
  need_ = rows_ > 0 ? shape_.bytes_per_vector : HEAD_BYTES;
  return true;
}

// Stage and need_ stay as they are until the last row, so one vector is taken per call.
bool AnnFileChecker::take_vector(const unsigned char* p) {
  if (!all_finite(p, need_, shape_.scalar)) return refuse("vector holds a non-finite value");
  if (++vectors_seen_ == rows_) {
    stage_ = Stage::Head;
    need_ = HEAD_BYTES;
  }
  return true;
}

bool AnnFileChecker::take_head(const unsigned char* p) {
  // The header object is a view of this buffer and the metadata fix below may rewrite its fields,
  // so it works on a copy and leaves the caller's bytes alone.
  us::index_dense_head_buffer_t buffer;
  std::memcpy(buffer, p, HEAD_BYTES);
  us::index_dense_head_t head{buffer};
  if (std::memcmp(buffer, us::default_magic(), std::strlen(us::default_magic())) != 0) {
    return refuse("not an index file");
  }
  us::fix_pre_2_10_metadata(head);  // as the loader reads old headers
  if (head.version_major != USEARCH_VERSION_MAJOR) return refuse("index file of another format version");
  if (head.kind_metric != shape_.metric || head.kind_scalar != shape_.scalar) {
    return refuse("metric or scalar kind does not match the index options");
  }
  if (head.kind_key != us::scalar_kind<Key>() || head.kind_compressed_slot != us::scalar_kind<Slot>()) {
    return refuse("key or slot type does not match the index options");
  }
  if (head.dimensions != shape_.dimensions) return refuse("dimensions do not match the index options");
  // A byte in the file, not a bool: any value but 0 and 1 would be no bool.
  const auto multi = load_at<std::uint8_t>(reinterpret_cast<const unsigned char*>(head.multi.ptr()));
  if (multi > 1) return refuse("several-vectors-per-key flag is neither 0 nor 1");
  if (multi == 1) return refuse("index allows several vectors per key");
  std::uint64_t present = head.count_present;
  std::uint64_t deleted = head.count_deleted;
  // The first comparison keeps the subtraction from wrapping. A matrix of 57 rows with 2 deleted
  // must report 55 present.
  if (deleted > rows_ || present != rows_ - deleted) return refuse("member counts do not add up to the matrix rows");
  if (present != shape_.live_count) return refuse("member count does not match the manifest");
  // Only a claim so far; finish compares it with the nodes that actually carry the free key.
  deleted_expected_ = deleted;
  stage_ = Stage::Graph;
  need_ = GRAPH_BYTES;
  return true;
}

bool AnnFileChecker::take_graph(const unsigned char* p) {
  us::index_serialized_header_t header;
  std::memcpy(&header, p, GRAPH_BYTES);
  if (header.size != rows_) return refuse("graph size differs from the matrix rows");
  if (header.connectivity != shape_.connectivity || header.connectivity_base != shape_.connectivity_base) {
    return refuse("connectivity does not match the index options");
  }
  if (rows_ == 0) {
    // The loader reads nothing more of an empty graph.
    stage_ = Stage::Done;
    need_ = 0;
    // consumed_ already includes the graph header, so an empty index must end exactly here.
    return consumed_ == file_size_ || refuse("bytes after the end of the index");
  }
  if (header.max_level > ANN_FILE_MAX_LEVEL) return refuse("graph top level out of range");
  // take_levels uses this slot as an index into the level table.
  if (header.entry_slot >= rows_) return refuse("entry slot out of range");
  top_level_ = header.max_level;
  entry_slot_ = header.entry_slot;
  stage_ = Stage::Levels;
  // The whole table is one record. take_matrix has already shown that the file is long enough for
  // it, which bounds what feed may have to buffer.
  need_ = static_cast<std::size_t>(rows_) * sizeof(Level);
  return true;
}

// The levels fix the size of every node, so the exact file length is known before any node is
// read. With capacities 32 and 16, levels 0, 0 and 1 add 142 + 142 + 210 = 494 bytes.
bool AnnFileChecker::take_levels(const unsigned char* p) {
  levels_.resize(static_cast<std::size_t>(rows_));
  std::memcpy(levels_.data(), p, need_);
  std::uint64_t total = consumed_;
  for (Level level : levels_) {
    // Must come before node_bytes, which relies on a level in range.
    if (level < 0 || static_cast<std::uint64_t>(level) > top_level_) return refuse("node level out of range");
    total += node_bytes(level);
  }
  // A search starts at the entry node on the top level, so that node must have a list there.
  if (static_cast<std::uint64_t>(levels_[entry_slot_]) != top_level_) {
    return refuse("entry node does not reach the top level");
  }
  if (total != file_size_) {
    return refuse(total < file_size_ ? "bytes after the end of the index" : "file too short for its graph");
  }
  live_keys_.reserve(static_cast<std::size_t>(rows_ - deleted_expected_));
  stage_ = Stage::Node;
  need_ = node_bytes(levels_[0]);
  return true;
}

// The count is tested first because the record has room for only capacity slots. A neighbor must
// also reach the list's level: a node whose level is 1 has no list at level 2, so following such a
// link would read beyond its lists. Slots after the count are not examined.
bool AnnFileChecker::check_neighbors(const unsigned char* list, std::size_t capacity, Level level) {
  NeighborCount count = load_at<NeighborCount>(list);
  if (count > capacity) return refuse("neighbor count above the level's capacity");
  const unsigned char* slots = list + sizeof(NeighborCount);
  for (NeighborCount i = 0; i < count; ++i) {
    Slot slot = load_at<Slot>(slots + i * sizeof(Slot));
    if (slot >= rows_) return refuse("neighbor slot out of range");
    if (levels_[slot] < level) return refuse("neighbor missing from the list's level");
  }
  return true;
}

bool AnnFileChecker::take_node(const unsigned char* p) {
  Level level = levels_[nodes_seen_];
  // The record was cut to the size given by the level table, so the node's own copy must agree
  // before its lists are walked.
  if (load_at<Level>(p + sizeof(Key)) != level) return refuse("node level differs from the level table");
  Key key = load_at<Key>(p);
  // The free key marks a deleted node. It still has a place in the graph, so its lists are checked
  // like those of a live one.
  if (key == shape_.free_key) {
    ++deleted_seen_;
  } else {
    live_keys_.push_back(key);
  }
  const unsigned char* list = p + NODE_HEAD_BYTES;
  if (!check_neighbors(list, shape_.connectivity_base, 0)) return false;
  list += list_bytes(shape_.connectivity_base);
  for (Level l = 1; l <= level; ++l) {
    if (!check_neighbors(list, shape_.connectivity, l)) return false;
    list += list_bytes(shape_.connectivity);
  }
  if (++nodes_seen_ == rows_) {
    stage_ = Stage::Done;
    need_ = 0;
  } else {
    // Nodes differ in size, so the next length comes from the next entry of the level table.
    need_ = node_bytes(levels_[nodes_seen_]);
  }
  return true;
}

bool AnnFileChecker::finish() {
  if (!reason_.empty()) return false;
  if (stage_ != Stage::Done) return refuse("file ends before the index does");
  if (consumed_ != file_size_) return refuse("bytes after the end of the index");
  if (deleted_seen_ != deleted_expected_) return refuse("deleted nodes differ from the header's count");
  // Sorting puts equal keys side by side for the duplicate test. Deleted nodes share the free key
  // and were never added to this list.
  std::sort(live_keys_.begin(), live_keys_.end());
  if (std::adjacent_find(live_keys_.begin(), live_keys_.end()) != live_keys_.end()) {
    return refuse("a key appears twice");
  }
  return true;
}

std::string check_ann_file(std::string_view bytes, const AnnFileShape& shape) {
  AnnFileChecker checker(shape, bytes.size());
  // A refusal during feed has already set the reason, so finish is needed only when every byte
  // passed.
  if (checker.feed(bytes.data(), bytes.size())) checker.finish();
  return checker.reason();
}

namespace {

// Reads a descriptor through a buffer: the loader asks for each vector and
// each node apart, far too small a piece for a system call each.
class BufferedReader {
 public:
  // The descriptor is borrowed: the caller keeps it open while reading and closes it afterwards.
  explicit BufferedReader(int fd) : fd_(fd), buffer_(READ_CHUNK) {}

  // Reads exactly `length` bytes; false at end of file or on an error.
  bool read(void* out, std::size_t length) {
    auto* p = static_cast<char*>(out);
    while (length > 0) {
      // Buffered bytes are handed out before the file is read again, which keeps them in order. A
      // 2 MiB request with 100 bytes buffered copies those 100, then reads directly until less
      // than 1 MiB is wanted.
      if (begin_ == end_) {
        // A large piece goes straight to its place.
        if (length >= buffer_.size()) {
          ssize_t n = read_some(p, length);
          if (n <= 0) return false;
          p += n;
          length -= static_cast<std::size_t>(n);
          continue;
        }
        ssize_t n = read_some(buffer_.data(), buffer_.size());
        if (n <= 0) return false;
        begin_ = 0;
        end_ = static_cast<std::size_t>(n);
      }
      std::size_t n = std::min(length, end_ - begin_);
      std::memcpy(p, buffer_.data() + begin_, n);
      begin_ += n;
      p += n;
      length -= n;
    }
    return true;
  }

  // True when nothing is left to read.
  bool at_end() {
    // The probe consumes a byte if there is one, so this belongs after the last read. A read error
    // also gives false.
    char extra = 0;
    return begin_ == end_ && read_some(&extra, 1) == 0;
  }

 private:
  static constexpr std::size_t READ_CHUNK = std::size_t{1} << 20;

  ssize_t read_some(char* out, std::size_t length) {
    for (;;) {
      ssize_t n = ::read(fd_, out, length);
      // A call interrupted by a signal is repeated, so it is not mistaken for a damaged file.
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  int fd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

// Returns an empty string on success, otherwise the reason. Some checks run only after the engine
// has finished loading, so the index must not be used when a reason comes back.
std::string load_checked_ann_file(us::index_dense_t& index, const std::filesystem::path& path,
                                  const AnnFileShape& shape) {
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return std::string("cannot open the index file: ") + std::strerror(errno);
  struct stat st {};
  // Type and size are taken from the open descriptor, so they belong to the file being read even
  // if the path is renamed over meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "index file is not a regular file";

  AnnFileChecker checker(shape, static_cast<std::uint64_t>(st.st_size));
  BufferedReader reader(fd.get());
  bool short_read = false;
  auto result = index.load_from_stream([&](void* buffer, std::size_t length) {
    if (!reader.read(buffer, length)) {
      short_read = true;
      return false;
    }
    // The loader acts on these bytes only once this returns true.
    return checker.feed(buffer, length);
  });
  std::string engine_error = take_usearch_error(result.error);
  // A refusal by the checker or a short read makes the callback fail, and the engine then reports
  // an error of its own. The more exact reasons are therefore tested first.
  if (!checker.reason().empty()) return checker.reason();
  if (short_read) return "file ends before the index does";
  if (!engine_error.empty()) return "usearch load: " + engine_error;
  if (!checker.finish()) return checker.reason();
  // The checker sees only what the loader asked for, so bytes beyond that, for instance in a file
  // that grew after its size was taken, are found here.
  if (!reader.at_end()) return "bytes after the end of the index";
  return {};
}

}  // namespace morvane::embed
