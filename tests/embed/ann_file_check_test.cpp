// Damaged vector-index files: each is refused before the engine trusts it,
// the index is rebuilt from the database and answers correctly; a sound file
// still loads.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "core/util/fs.h"
#include "embed/ann.h"
#include "embed/ann_engine.h"
#include "embed/ann_file_check.h"
#include "embed/brain_fixture.h"

namespace morvane::embed {
namespace {

using testing::random_unit_vector;
using testing::TestBrain;

// Breaks a real saved index one part at a time and compares the reason the checker gives with the
// exact text expected. SavedBrain produces the sound bytes, FileParts splits them into fields and
// joins them again, and damages() lists the edits with their reasons. One test runs these through
// the checker alone, both whole and byte by byte. Another puts them on disk and opens the index,
// where row A tells a loaded index from a rebuilt one. The remaining tests cover sound and empty
// files, so that a checker refusing everything would fail too.
constexpr const char* MODEL = "bge-small-en-v1.5";
constexpr std::size_t DIM = 4;
constexpr int ROWS = 12;

// The row number is the seed, so asking for a row's vector again yields the one stored for it, and
// a search with it must return that row first.
std::vector<float> vec(int row) { return random_unit_vector(DIM, static_cast<std::uint32_t>(row)); }

// A saved index file cut into its parts, so that a case can damage one part
// and keep every other one consistent.
struct FileParts {
  // Bytes of one neighbor list: a 4-byte count, then room for the full capacity in 4-byte slots,
  // whether used or not. The base level holds twice as many neighbors as an upper level. With a
  // connectivity of 16 the sizes would be 132 and 68.
  static constexpr std::size_t BASE_LIST = 4 + 4 * 2 * ANN_CONNECTIVITY;
  static constexpr std::size_t LIST = 4 + 4 * ANN_CONNECTIVITY;

  std::uint32_t rows = 0;
  // Width of one stored vector in bytes, not elements: four f16 elements take 8.
  std::uint32_t cols = 0;
  std::string vectors;
  // The 64-byte dense header, kept as raw bytes; cases change single bytes of it by offset.
  std::string head;
  std::uint64_t graph[5] = {};  // size, connectivity, base connectivity, top level, entry slot
  std::vector<std::int16_t> levels;
  // Raw bytes of each node, indexed by slot: an 8-byte key, a 2-byte level, the base list, then
  // one list per upper level.
  std::vector<std::string> nodes;

  std::uint64_t& top_level() { return graph[3]; }
  std::uint64_t& entry_slot() { return graph[4]; }

  // Splits a sound file front to back, since each size depends on what was read before: rows and
  // cols give the vectors, graph[0] the level table, and each level its node's length. It expects
  // undamaged input; a level of -1, for example, would turn into a huge unsigned size here. Damage
  // is therefore applied after parsing.
  static FileParts parse(const std::string& b) {
    FileParts f;
    std::size_t at = 0;
    auto take = [&](void* out, std::size_t n) {
      if (at + n > b.size()) throw std::runtime_error("short file");
      std::memcpy(out, b.data() + at, n);
      at += n;
    };
    take(&f.rows, 4);
    take(&f.cols, 4);
    // assign() shortens the result silently when the file is too short; a later take() or the
    // final length check then throws.
    f.vectors.assign(b, at, std::size_t{f.rows} * f.cols);
    at += f.vectors.size();
    f.head.assign(b, at, 64);
    at += 64;
    take(f.graph, sizeof(f.graph));
    f.levels.resize(f.graph[0]);
    take(f.levels.data(), f.levels.size() * 2);
    for (std::int16_t level : f.levels) {
      // A level 0 node has the base list alone; level 2 adds two upper lists after it.
      std::size_t n = 10 + BASE_LIST + level * LIST;
      f.nodes.emplace_back(b, at, n);
      at += n;
    }
    // Proves the layout assumed here accounts for the whole file, so a format change stops the
    // tests instead of shifting their edits to other fields.
    if (at != b.size()) throw std::runtime_error("unexpected tail");
    return f;
  }

  // Joins the parts as they stand, without recomputing any count or size. A mismatch made by an
  // edit thus reaches the file, and an unedited parse gives back the same bytes.
  std::string bytes() const {
    std::string b;
    b.append(reinterpret_cast<const char*>(&rows), 4);
    b.append(reinterpret_cast<const char*>(&cols), 4);
    b += vectors;
    b += head;
    b.append(reinterpret_cast<const char*>(graph), sizeof(graph));
    b.append(reinterpret_cast<const char*>(levels.data()), levels.size() * 2);
    for (const auto& n : nodes) b += n;
    return b;
  }

  template <typename T>
  static void put(std::string& s, std::size_t at, T v) {
    // Copied bytewise because list fields start at offset 10 and are not aligned. Nothing checks
    // the range: the caller keeps `at` plus the value's size inside the string.
    std::memcpy(s.data() + at, &v, sizeof v);
  }
  template <typename T>
  static T get(const std::string& s, std::size_t at) {
    T v;
    std::memcpy(&v, s.data() + at, sizeof v);
    return v;
  }
  // Offset of a node's neighbor list at `level`.
  static std::size_t list_at(int level) { return 10 + (level == 0 ? 0 : BASE_LIST + (level - 1) * LIST); }

  // Sets a node's level (in the table and in the node), growing or cutting
  // its lists to match; added lists are empty.
  void set_level(std::size_t slot, std::int16_t level) {
    // The level is written to both places and the node resized together, because the table decides
    // how long the checker expects the node to be. Zero fill makes each added list's count 0. The
    // signed cast keeps the product correct for a negative level.
    levels[slot] = level;
    put<std::int16_t>(nodes[slot], 8, level);
    nodes[slot].resize(10 + BASE_LIST + level * static_cast<std::ptrdiff_t>(LIST), '\0');
  }
  // Makes `slot` the entry node on a new top level, holding no neighbors.
  void lift(std::size_t slot) {
    // Read before top_level() changes. Afterwards `slot` is the entry, so other_slot() names a
    // different node: with entry 0, lifting slot 1 makes other_slot() return 0.
    std::int16_t top = static_cast<std::int16_t>(top_level() + 1);
    set_level(slot, top);
    top_level() = static_cast<std::uint64_t>(top);
    entry_slot() = slot;
  }
  // The first slot other than the entry.
  std::size_t other_slot() const { return graph[4] == 0 ? 1 : 0; }
};

// A brain whose index files were saved with ROWS rows; then row A loses its
// vector, so a loaded index still holds A and a rebuilt one does not.
struct SavedBrain {
  TestBrain brain;
  // Row id of A, the row whose presence shows that the file was loaded.
  std::int64_t a = 0;
  std::string sound;

  SavedBrain() {
    // A is added first and the rest follow in order, so row ids run from 1 to 12 and match the
    // seeds given to vec().
    a = brain.add({.id = "A", .text = "a", .vector = vec(1)});
    for (int i = 2; i <= ROWS; ++i) brain.add({.id = "M" + std::to_string(i), .text = "m", .vector = vec(i)});
    AnnIndex idx = AnnIndex::open_or_build(brain.conn(), DIM, MODEL);
    idx.save();
    // Must come after save(): the file keeps 12 members while the database has 11 rows with
    // vectors. Done earlier, a loaded and a rebuilt index would look the same.
    brain.exec("UPDATE memories SET embedding = NULL, embedding_model = NULL WHERE memory_id = 'A'");
    sound = util::read_file(brain.index_file());
  }
};

AnnFileShape shape_for(std::uint64_t live) {
  // The expected layout is taken from an empty index made with the same options, so it follows the
  // engine's settings. `live` is the member count the manifest would give.
  AnnIndex probe = AnnIndex::create(DIM, MODEL);
  return ann_file_shape_of(probe.engine().index, live);
}

// Feeds the file one byte at a time: parts cut anywhere are checked alike.
std::string check_bytewise(const std::string& bytes, const AnnFileShape& shape) {
  // The total size is given up front, which lets the checker compare lengths before the last byte
  // arrives.
  AnnFileChecker checker(shape, bytes.size());
  for (char c : bytes) {
    if (!checker.feed(&c, 1)) return checker.reason();
  }
  // Input that ends too early is settled here; an empty file gets this far without a single
  // feed().
  checker.finish();
  return checker.reason();
}

// One way to break a file: `make` turns the sound bytes into damaged ones, `reason` is the
// checker's full message, and `name` labels a failed expectation.
struct Damage {
  const char* name;
  std::function<std::string(const std::string&)> make;
  const char* reason;
};

std::string with(const std::string& sound, const std::function<void(FileParts&)>& edit) {
  // Works on a parsed copy, so the sound bytes stay usable for the next case.
  FileParts f = FileParts::parse(sound);
  edit(f);
  return f.bytes();
}

// Some edits break more than one rule, so the expected reason also fixes which check comes first.
// When adding a case, keep the other parts consistent or the message may come from an earlier
// check.
std::vector<Damage> damages() {
  // Takes the cut position as a function of the parsed file, because offsets depend on the vector
  // and table sizes. The pointer is captured by value, as the returned lambda outlives this call.
  auto cut = [](std::size_t (*at)(const FileParts&)) {
    return [at](const std::string& s) { return s.substr(0, at(FileParts::parse(s))); };
  };
  using F = FileParts;
  return {
      {"empty file", [](const std::string&) { return std::string(); }, "file ends before the index does"},
      {"cut inside the matrix size", cut([](const F&) -> std::size_t { return 5; }),
       "file ends before the index does"},
      {"cut after the matrix size", cut([](const F&) -> std::size_t { return 8; }),
       "file too short for its matrix size"},
      {"cut inside the vectors", cut([](const F& f) -> std::size_t { return 8 + f.vectors.size() / 2; }),
       "file too short for its matrix size"},
      {"cut after the dense header",
       cut([](const F& f) -> std::size_t { return 8 + f.vectors.size() + 64; }),
       "file too short for its matrix size"},
      {"cut inside the level table",
       cut([](const F& f) -> std::size_t { return 8 + f.vectors.size() + 64 + 40 + 3; }),
       "file too short for its matrix size"},
      {"last byte missing", [](const std::string& s) { return s.substr(0, s.size() - 1); },
       "file too short for its matrix size"},
      {"last byte missing from a graph with upper levels",
       [](const std::string& s) {
         // The lift adds at least one upper list, so one missing byte still leaves more than the
         // base-level nodes need. The shortage shows only against the levels, hence a different
         // reason from the case above.
         std::string lifted = with(s, [](F& f) { f.lift(f.other_slot()); });
         return lifted.substr(0, lifted.size() - 1);
       },
       "file too short for its graph"},
      {"one byte more", [](const std::string& s) { return s + "x"; }, "bytes after the end of the index"},
      {"a node more than the level table promises",
       [](const std::string& s) { return s + FileParts::parse(s).nodes[0]; }, "bytes after the end of the index"},
      {"neighbor slot out of range",
       [](const std::string& s) {
         return with(s, [](F& f) {
           // With a count of 0 the slot changed below would be unused. A failed ASSERT leaves just
           // this lambda, and the unedited bytes go on to the check.
           ASSERT_GT(F::get<std::uint32_t>(f.nodes[0], F::list_at(0)), 0u);
           // With 12 rows the valid slots are 0 to 11, so 12 is the first bad one.
           F::put<std::uint32_t>(f.nodes[0], F::list_at(0) + 4, f.rows);
         });
       },
       "neighbor slot out of range"},
      {"neighbor slot far out of range",
       [](const std::string& s) {
         return with(s, [](F& f) { F::put<std::uint32_t>(f.nodes[f.rows - 1], F::list_at(0) + 4, 0xfffffff0u); });
       },
       "neighbor slot out of range"},
      {"huge neighbor count",
       [](const std::string& s) {
         return with(s, [](F& f) { F::put<std::uint32_t>(f.nodes[2], F::list_at(0), 0xffffffffu); });
       },
       "neighbor count above the level's capacity"},
      {"neighbor count one above the base capacity",
       [](const std::string& s) {
         return with(s, [](F& f) {
           // One more than fits: the extra slot would be read from beyond the base list.
           F::put<std::uint32_t>(f.nodes[2], F::list_at(0), static_cast<std::uint32_t>(2 * ANN_CONNECTIVITY + 1));
         });
       },
       "neighbor count above the level's capacity"},
      {"neighbor count one above an upper level's capacity",
       [](const std::string& s) {
         return with(s, [](F& f) {
           f.lift(f.other_slot());
           // An upper list holds half of what the base list does, so this count would be accepted
           // at level 0 and must be refused here.
           F::put<std::uint32_t>(f.nodes[f.entry_slot()], F::list_at(static_cast<int>(f.top_level())),
                                 static_cast<std::uint32_t>(ANN_CONNECTIVITY + 1));
         });
       },
       "neighbor count above the level's capacity"},
      {"upper-level neighbor that does not reach that level",
       [](const std::string& s) {
         return with(s, [](F& f) {
           // Taken before the lift, which replaces the entry slot. The old entry stays at the
           // former top level, one below the list that will name it.
           std::size_t low = f.entry_slot();  // below the new top once another node is lifted
           f.lift(f.other_slot());
           std::string& top = f.nodes[f.entry_slot()];
           F::put<std::uint32_t>(top, F::list_at(static_cast<int>(f.top_level())), 1);
           F::put<std::uint32_t>(top, F::list_at(static_cast<int>(f.top_level())) + 4, static_cast<std::uint32_t>(low));
         });
       },
       "neighbor missing from the list's level"},
      {"entry slot out of range", [](const std::string& s) { return with(s, [](F& f) { f.entry_slot() = f.rows; }); },
       "entry slot out of range"},
      {"entry slot far out of range",
       [](const std::string& s) { return with(s, [](F& f) { f.entry_slot() = ~std::uint64_t{0}; }); },
       "entry slot out of range"},
      {"entry below the top level", [](const std::string& s) { return with(s, [](F& f) { f.top_level() += 1; }); },
       "entry node does not reach the top level"},
      {"top level beyond any real graph",
       [](const std::string& s) { return with(s, [](F& f) { f.top_level() = 40000; }); },
       "graph top level out of range"},
      {"node level above the top level",
       [](const std::string& s) {
         return with(s, [](F& f) {
           // The table, the node and its length agree with each other, leaving the unchanged top
           // level as the sole conflict.
           f.set_level(f.other_slot(), static_cast<std::int16_t>(f.top_level() + 1));
         });
       },
       "node level out of range"},
      {"negative node level",
       [](const std::string& s) {
         return with(s, [](F& f) {
           // The node below shrinks to one upper list less than a level 0 node. The list gained
           // here makes up for it, so the length check on the matrix size does not fire first.
           f.lift(f.other_slot());  // keeps the length the node sizes promise
           std::size_t slot = f.other_slot();
           f.levels[slot] = -1;
           F::put<std::int16_t>(f.nodes[slot], 8, -1);
           f.nodes[slot].resize(10 + F::BASE_LIST - F::LIST);
         });
       },
       "node level out of range"},
      {"node level differing from the level table",
       [](const std::string& s) {
         // Changes the node's own copy alone. Its length follows the table, so the nodes after it
         // are still found in the right place.
         return with(s, [](F& f) { F::put<std::int16_t>(f.nodes[3], 8, static_cast<std::int16_t>(f.levels[3] + 1)); });
       },
       "node level differs from the level table"},
      {"matrix with a row fewer than the graph",
       [](const std::string& s) {
         return with(s, [](F& f) {
           // The vectors shrink with the row count, so the file stays well formed, but the header
           // and graph still describe 12 members against 11 rows.
           f.rows -= 1;
           f.vectors.resize(f.vectors.size() - f.cols);
         });
       },
       "member counts do not add up to the matrix rows"},
      {"matrix with a row more than the graph",
       [](const std::string& s) {
         return with(s, [](F& f) {
           f.rows += 1;
           f.vectors += f.vectors.substr(0, f.cols);
         });
       },
       "file too short for its matrix size"},  // no room for the extra row's node
      {"graph size differing from the matrix rows",
       [](const std::string& s) { return with(s, [](F& f) { f.graph[0] -= 1; }); },
       "graph size differs from the matrix rows"},
      {"narrower vectors",
       [](const std::string& s) {
         return with(s, [](F& f) {
           std::string narrow;
           // Halves each row, 8 bytes to 4, and cols with it, so the matrix remains consistent and
           // just the width is wrong.
           for (std::uint32_t r = 0; r < f.rows; ++r) narrow += f.vectors.substr(r * f.cols, f.cols / 2);
           f.cols /= 2;
           f.vectors = narrow;
         });
       },
       "vector width does not match the index options"},
      {"wider vectors",
       [](const std::string& s) {
         return with(s, [](F& f) {
           std::string wide;
           for (std::uint32_t r = 0; r < f.rows; ++r) wide += f.vectors.substr(r * f.cols, f.cols) + std::string(f.cols, '\0');
           f.cols *= 2;
           f.vectors = wide;
         });
       },
       "vector width does not match the index options"},
      {"non-finite vector element",
       [](const std::string& s) { return with(s, [](F& f) { F::put<std::uint16_t>(f.vectors, 2, 0x7e00); }); },
       "vector holds a non-finite value"},
      {"other connectivity",
       [](const std::string& s) { return with(s, [](F& f) { f.graph[1] = 8; }); },
       "connectivity does not match the index options"},
      {"several vectors per key", [](const std::string& s) { return with(s, [](F& f) { f.head[41] = 1; }); },
       "index allows several vectors per key"},
      {"several-vectors flag of 2", [](const std::string& s) { return with(s, [](F& f) { f.head[41] = 2; }); },
       "several-vectors-per-key flag is neither 0 nor 1"},
      {"several-vectors flag of 255",
       [](const std::string& s) { return with(s, [](F& f) { f.head[41] = static_cast<char>(0xff); }); },
       "several-vectors-per-key flag is neither 0 nor 1"},
      {"other metric",
       [](const std::string& s) {
         return with(s, [](F& f) { f.head[13] = static_cast<char>(unum::usearch::metric_kind_t::l2sq_k); });
       },
       "metric or scalar kind does not match the index options"},
      {"other magic", [](const std::string& s) { return with(s, [](F& f) { f.head[0] = 'U'; }); },
       "not an index file"},
      {"a key twice",
       [](const std::string& s) {
         // Node 4 takes node 5's key; the number of members is unchanged, so counting alone would
         // not reveal it.
         return with(s, [](F& f) { F::put<std::uint64_t>(f.nodes[4], 0, F::get<std::uint64_t>(f.nodes[5], 0)); });
       },
       "a key appears twice"},
      {"a deleted node the header does not count",
       [](const std::string& s) {
         // A key of all ones marks a deleted node, while the header's count of deleted nodes is
         // left as it was.
         return with(s, [](F& f) { F::put<std::uint64_t>(f.nodes[4], 0, ~std::uint64_t{0}); });
       },
       "deleted nodes differ from the header's count"},
  };
}

TEST(AnnFileCheckTest, TheSavedFileAndSoundVariantsPass) {
  SavedBrain s;
  auto shape = shape_for(ROWS);
  EXPECT_EQ(check_ann_file(s.sound, shape), "");
  EXPECT_EQ(check_bytewise(s.sound, shape), "");
  // A node lifted to a new top level with consistent lists is still sound,
  // so the damaged variants below fail for their one fault only.
  EXPECT_EQ(check_ann_file(with(s.sound, [](FileParts& f) { f.lift(f.other_slot()); }), shape), "");
  // The live count comes from the manifest.
  EXPECT_EQ(check_ann_file(s.sound, shape_for(ROWS - 1)), "member count does not match the manifest");
}

TEST(AnnFileCheckTest, DamagedFilesAreRefusedForTheirFault) {
  SavedBrain s;
  auto shape = shape_for(ROWS);
  // Both ways of feeding must give the same reason, so no check may depend on where a chunk of
  // input ends.
  for (const auto& d : damages()) {
    std::string bytes = d.make(s.sound);
    EXPECT_EQ(check_ann_file(bytes, shape), d.reason) << d.name;
    EXPECT_EQ(check_bytewise(bytes, shape), d.reason) << d.name;
  }
}

TEST(AnnFileCheckTest, DamagedFilesAreRebuiltAndAnswerCorrectly) {
  SavedBrain s;  // opening never writes the files: one brain serves every case
  for (const auto& d : damages()) {
    // Replaces the index file alone; the manifest from the first save remains and still matches a
    // sound file.
    util::write_file_atomic(s.brain.index_file(), d.make(s.sound));
    AnnIndex idx = AnnIndex::open_or_build(s.brain.conn(), DIM, MODEL);
    EXPECT_FALSE(idx.contains(s.a)) << d.name << ": loaded, not rebuilt";
    // A rebuild reads the database, where 11 of the 12 rows still have a vector.
    EXPECT_EQ(idx.size(), static_cast<std::size_t>(ROWS - 1)) << d.name;
    // Starts at 2 because row 1 is A, which has no vector any more.
    for (int row = 2; row <= ROWS; ++row) {
      auto hits = idx.search(vec(row), 1);
      ASSERT_EQ(hits.size(), 1u) << d.name;
      EXPECT_EQ(hits[0].rowid, row) << d.name;
    }
  }
}

TEST(AnnFileCheckTest, ASoundFileLoadsWithoutARebuild) {
  SavedBrain s;
  AnnIndex idx = AnnIndex::open_or_build(s.brain.conn(), DIM, MODEL);
  // A is gone from the database's vectors, so it can come only from the file. This is the
  // counterpart of the rebuild test: 12 members here, 11 there.
  EXPECT_TRUE(idx.contains(s.a));
  EXPECT_EQ(idx.size(), static_cast<std::size_t>(ROWS));
  auto hits = idx.search(vec(5), 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].rowid, 5);
}

TEST(AnnFileCheckTest, AnEmptyIndexWithGarbageAfterItIsRebuilt) {
  TestBrain brain;
  AnnIndex empty = AnnIndex::open_or_build(brain.conn(), DIM, MODEL);
  empty.save();
  std::string sound = util::read_file(brain.index_file());
  EXPECT_EQ(check_ann_file(sound, shape_for(0)), "");
  EXPECT_EQ(check_bytewise(sound + "garbage", shape_for(0)), "bytes after the end of the index");

  // Two rows the manifest claims were already indexed: a loaded empty index
  // does not add them again, a rebuilt one holds both.
  brain.add({.id = "A", .text = "a", .vector = vec(1)});
  brain.add({.id = "B", .text = "b", .vector = vec(2)});
  // The count of 0 agrees with the empty file, and the highest indexed row id of 2 covers both
  // rows, so opening finds nothing to add.
  util::write_file_atomic(brain.manifest_file(),
                          "{\"schema_version\":2,\"dim\":4,\"model_id\":\"bge-small-en-v1.5\",\"max_rowid_indexed\":2,"
                          "\"count\":0,\"quant\":\"f16\"}");
  util::write_file_atomic(brain.index_file(), sound);
  // Size 0 despite two stored rows shows the empty file was accepted, which gives the size of 2
  // below its meaning.
  EXPECT_EQ(AnnIndex::open_or_build(brain.conn(), DIM, MODEL).size(), 0u);

  // The manifest is unchanged, so the trailing bytes are the one difference from the open above.
  util::write_file_atomic(brain.index_file(), sound + "garbage");
  AnnIndex idx = AnnIndex::open_or_build(brain.conn(), DIM, MODEL);
  EXPECT_EQ(idx.size(), 2u);
  auto hits = idx.search(vec(2), 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].rowid, 2);
}

}  // namespace
}  // namespace morvane::embed
