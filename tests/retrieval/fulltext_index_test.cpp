// The full-text index against SQLite itself: on randomised brains (memories
// with every kind of row the join can meet, indexed files under several
// roots) and queries (rare and common words, prefixes, long queries,
// non-ASCII text, tool words with "_"), the rows, bm25 values and order the
// index gives must be exactly those of the SQL statements, and so must the
// candidates, search hits and packed capsules built from them.
#include "retrieval/fulltext_index.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <thread>

#include "brain/listing.h"
#include "embed/embedder.h"
#include "retrieval/candidates.h"
#include "retrieval/fts_query.h"
#include "retrieval/fulltext_cache.h"
#include "retrieval/query_tokens.h"
#include "retrieval/retrieval_test_support.h"
#include "retrieval/retrieve.h"
#include "support/wait_until.h"

namespace morvane::retrieval {
namespace {

using testing::FixtureBrain;
using testing::MemoryRow;
using testing::write_as_another_program;

// Frequent words first: the draw below favours low ranks.
const std::vector<std::string>& words() {
  static const std::vector<std::string> w = [] {
    std::vector<std::string> out = {
        "the", "to", "a", "and", "of", "in", "is", "it", "that", "then", "there", "they", "test", "tests",
        "testing", "run", "runs", "runner", "build", "release", "before", "how", "do", "does", "we", "file",
        "files", "edit", "cache", "cached", "sqlite", "migration", "worker", "token", "tokens", "parser",
        "Release", "THE", "café", "Café", "naïve", "Straße", "日本語", "Ωmega", "ﬁle", "ÉCOLE", "résumé",
        "über", "old_string", "edit_file", "new_string", "near", "NEAR", "OR", "or", "AND", "not", "x1", "v2",
        "42", "foo-bar", "a.b", "don't", "C++", "utf8", "__init__", "tab\there", "e\xcc\x81t\xc3\xa9"};
    const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "ta", "vo", "zi", "pe", "su", "gra", "tor"};
    std::mt19937 gen(3);
    while (out.size() < 400) {
      std::string s;
      for (int k = 2 + static_cast<int>(gen() % 3); k > 0; --k) s += syllables[gen() % 12];
      out.push_back(s);
    }
    return out;
  }();
  return w;
}

std::string draw_word(std::mt19937& gen) {
  const double u = std::uniform_real_distribution<double>(0.0, 1.0)(gen);
  const auto rank = static_cast<std::size_t>(std::pow(static_cast<double>(words().size()), u)) - 1;
  return words()[rank % words().size()];
}

std::string draw_text(std::mt19937& gen, int n) {
  std::string s;
  const char* joints[] = {" ", " ", " ", ", ", ". ", " - ", "\n", "_"};
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += joints[gen() % 8];
    s += draw_word(gen);
  }
  return s;
}

struct RandomBrain {
  FixtureBrain brain;
  std::vector<std::string> roots = {"/repo", "/other", "/repo/sub"};
};

void fill(RandomBrain& b, unsigned seed, int memories, int files) {
  std::mt19937 gen(seed);
  const char* scopes[] = {"project", "Project", "repo", "run", "global_user", "odd"};
  const char* kinds[] = {"fact", "convention", "command", "Fact"};
  brain::Connection& conn = b.brain.conn();
  conn.exec("BEGIN");
  std::vector<std::string> texts;
  for (int i = 0; i < memories; ++i) {
    MemoryRow m;
    m.id = "m" + std::to_string(i);
    // Repeated texts tie on bm25; the order then follows the rows.
    if (!texts.empty() && gen() % 8 == 0) {
      m.text = texts[gen() % texts.size()];
    } else {
      m.text = draw_text(gen, static_cast<int>(gen() % 40));
    }
    texts.push_back(m.text);
    m.scope = scopes[gen() % 6];
    m.kind = kinds[gen() % 4];
    m.invalidated = gen() % 13 == 0;
    m.superseded = gen() % 17 == 0;
    m.with_fts = gen() % 19 != 0;
    m.use_count = static_cast<std::int64_t>(gen() % 4);
    m.usefulness_score = static_cast<double>(gen() % 5) - 2.0;
    b.brain.add_memory(m);
    if (gen() % 23 == 0) {  // a full-text row whose memory does not exist
      auto f = conn.prepare("INSERT INTO memories_fts (memory_id, text, kind, scope) VALUES (?1, ?2, 'fact', 'repo')");
      f.bind(1, "ghost" + std::to_string(i)).bind(2, draw_text(gen, 6));
      f.run();
    }
  }
  for (int i = 0; i < files; ++i) {
    const std::string root = b.roots[gen() % b.roots.size()];
    b.brain.add_file(root, "src/" + draw_word(gen) + "_" + std::to_string(i) + ".rs", draw_text(gen, 30),
                     gen() % 2 ? "rust" : "python");
  }
  conn.exec("COMMIT");
}

std::vector<std::string> queries(unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::string> out = {
      "how do I run the tests before a release",
      "the",
      "to a",
      "fix the edit of old_string in the file",
      "find and read the image",
      "café naïve Straße 日本語 über",
      "__ _x x_ old_ string",
      "near OR AND not or",
      "zzzzqqq",
      "t",
      "Release THE Tests",
  };
  for (int i = 0; i < 40; ++i) {
    std::string q;
    const int kind = i % 4;
    const int n = kind == 0 ? 50 : 1 + static_cast<int>(gen() % 6);
    for (int k = 0; k < n; ++k) {
      std::string w = kind == 1 ? words()[words().size() - 1 - gen() % 200] : draw_word(gen);
      if (kind == 2 && w.size() > 2) w = w.substr(0, 2 + gen() % (w.size() - 2));
      q += (k ? " " : "") + w;
    }
    out.push_back(q);
  }
  return out;
}

struct SqlRow {
  std::int64_t rowid;
  double bm25;
};

std::vector<SqlRow> sql_memory_rows(brain::Connection& conn, const std::string& fts, int limit) {
  auto s = conn.prepare(
      "SELECT m.rowid, bm25(memories_fts) AS rank FROM memories_fts JOIN memories m ON m.memory_id = "
      "memories_fts.memory_id WHERE m.invalidated_at IS NULL AND m.superseded_by IS NULL AND memories_fts MATCH "
      "?1 ORDER BY rank ASC LIMIT ?2");
  s.bind(1, fts).bind(2, limit);
  std::vector<SqlRow> out;
  while (s.step()) out.push_back({s.int64(0), s.real(1)});
  return out;
}

std::vector<SqlRow> sql_file_rows(brain::Connection& conn, const std::string& root, const std::string& fts,
                                  int limit) {
  auto s = conn.prepare(
      "SELECT rowid, bm25(repo_files_fts) AS rank FROM repo_files_fts WHERE repo_root = ?1 AND repo_files_fts "
      "MATCH ?2 ORDER BY rank ASC LIMIT ?3");
  s.bind(1, root).bind(2, fts).bind(3, limit);
  std::vector<SqlRow> out;
  while (s.step()) out.push_back({s.int64(0), s.real(1)});
  return out;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_same_rows(const std::vector<SqlRow>& want, const std::vector<RankedRow>& got, const std::string& what) {
  ASSERT_EQ(want.size(), got.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(want[i].rowid, got[i].rowid) << what << " at " << i;
    EXPECT_TRUE(same_bits(want[i].bm25, got[i].bm25))
        << what << " at " << i << ": " << want[i].bm25 << " vs " << got[i].bm25;
  }
}

// A candidate without its fresh capsule id.
std::string describe(const Candidate& c) {
  std::string s = c.capsule.kind + "|" + c.capsule.summary + "|" + c.capsule.expansion_handle + "|";
  s += std::to_string(c.capsule.token_estimate) + "|";
  for (float f : {c.raw_relevance, c.capsule.confidence, c.capsule.freshness, c.capsule.scope_weight}) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    s += std::to_string(bits) + ",";
  }
  for (const auto& p : c.capsule.provenance) s += p.source + ":" + p.id + ":" + p.excerpt + ";";
  return s;
}

std::vector<std::string> describe_all(const std::vector<Candidate>& cs) {
  std::vector<std::string> out;
  for (const Candidate& c : cs) out.push_back(describe(c));
  return out;
}

std::vector<ContextCapsule> without_ids(std::vector<ContextCapsule> capsules) {
  for (ContextCapsule& c : capsules) c.id.clear();
  return capsules;
}

// Calls `use` until the cache answered it (a build runs on a thread of its
// own), and returns that answer.
template <class Use>
auto until_cached(Use use) {
  decltype(use()) answer{};
  const bool cached = morvane::testing::wait_until([&] {
    const std::uint64_t before = fulltext_cache_answers();
    answer = use();
    if (fulltext_cache_answers() > before) return true;
    wait_for_fulltext_builds();
    return false;
  });
  EXPECT_TRUE(cached) << "the cache never answered";
  return answer;
}

class FullTextDifferential : public ::testing::TestWithParam<unsigned> {};

TEST_P(FullTextDifferential, IndexRanksExactlyAsSqlite) {
  RandomBrain b;
  const unsigned seed = GetParam();
  fill(b, seed, 150 + static_cast<int>(seed % 5) * 120, 60 + static_cast<int>(seed % 3) * 50);
  brain::Connection& conn = b.brain.conn();
  std::unique_ptr<FullTextIndex> memories, files;
  {
    brain::Transaction read(conn);
    memories = FullTextIndex::build(conn, FullTextTable::Memories);
    files = FullTextIndex::build(conn, FullTextTable::RepoFiles);
    read.commit();
  }
  int compared = 0;
  for (const std::string& q : queries(seed)) {
    const auto fts = fts_query(q);
    if (!fts) continue;
    const auto parsed = parse_prefix_query(*fts);
    ASSERT_TRUE(parsed) << *fts;
    for (int limit : {1, 7, 80, 10000}) {
      const std::string what = "query '" + q + "' limit " + std::to_string(limit);
      expect_same_rows(sql_memory_rows(conn, *fts, limit), memories->search(*parsed, limit, {}), "memories " + what);
      for (const std::string& root : b.roots) {
        RowFilter filter;
        filter.first = root;
        expect_same_rows(sql_file_rows(conn, root, *fts, limit), files->search(*parsed, limit, filter),
                         "files " + root + " " + what);
      }
      ++compared;
    }
  }
  EXPECT_GT(compared, 100);
}

// The roads the callers take: candidates, memory search pages and whole
// bundles, once by SQL and once from the cached index.
TEST_P(FullTextDifferential, CallersGetTheSameAnswersFromTheCache) {
  RandomBrain b;
  const unsigned seed = GetParam();
  fill(b, seed + 100, 300, 120);
  brain::Connection& conn = b.brain.conn();
  clear_fulltext_indexes();
  const auto now = std::chrono::system_clock::now();
  embed::NoopEmbedder noop;
  std::mt19937 gen(seed);
  const std::vector<std::optional<std::string>> kinds = {std::nullopt, "fact", "Fact", "command", "none"};
  const std::vector<std::optional<std::string>> scopes = {std::nullopt, "PROJECT", "repo", "odd", "none"};
  for (const std::string& q : queries(seed)) {
    const auto fts = fts_query(q);
    if (!fts) continue;
    const auto tokens = query_tokens(q);
    const auto sql_mem = describe_all(memory_fts_candidates_by_sql(conn, tokens, *fts, 30.0f, nullptr, now));
    const auto sql_files = describe_all(repo_file_candidates_by_sql(conn, "/repo", *fts, REPO_FILE_LIMIT));
    const auto& kind = kinds[gen() % kinds.size()];
    const auto& scope = scopes[gen() % scopes.size()];
    const std::uint32_t limit = gen() % 30, offset = gen() % 3 == 0 ? gen() % 20 : 0;
    auto hits_by_sql = brain::search_memories_in_conn_by_sql(conn, *fts, limit, offset, kind, scope);

    clear_fulltext_indexes();  // the bundle below by SQL
    ContextRequest request;
    request.query = q;
    request.budget_tokens = 4000;
    request.min_lexical_coverage = 0.3f;
    const ContextBundle sql_bundle =
        retrieve_context_with_embedder(conn, "/repo", core::BrokerWeights{}, request, {}, noop);

    until_cached([&] { return memory_fts_candidates(conn, tokens, *fts, 30.0f, nullptr, now).size(); });
    const std::uint64_t before = fulltext_cache_answers();
    EXPECT_EQ(sql_mem, describe_all(memory_fts_candidates(conn, tokens, *fts, 30.0f, nullptr, now))) << q;
    EXPECT_EQ(sql_files, describe_all(repo_file_candidates(conn, "/repo", q, REPO_FILE_LIMIT))) << q;
    auto hits = brain::search_memories_in_conn(conn, *fts, limit, offset, kind, scope);
    ASSERT_EQ(hits_by_sql.size(), hits.size()) << q;
    for (std::size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits_by_sql[i].memory_id, hits[i].memory_id) << q << " at " << i;
      EXPECT_EQ(hits_by_sql[i].text, hits[i].text);
      EXPECT_TRUE(hits_by_sql[i].rank == hits[i].rank) << hits_by_sql[i].rank << " vs " << hits[i].rank;
    }
    const ContextBundle bundle =
        retrieve_context_with_embedder(conn, "/repo", core::BrokerWeights{}, request, {}, noop);
    EXPECT_GE(fulltext_cache_answers() - before, 4u) << "the cache did not answer " << q;
    EXPECT_TRUE(without_ids(sql_bundle.capsules) == without_ids(bundle.capsules)) << q;
    EXPECT_TRUE(without_ids(sql_bundle.excluded) == without_ids(bundle.excluded)) << q;
    EXPECT_EQ(sql_bundle.skipped, bundle.skipped);
    EXPECT_EQ(sql_bundle.used_tokens, bundle.used_tokens);
    EXPECT_TRUE(sql_bundle.top_score == bundle.top_score);
  }
}

// Writes of every kind between searches, from this process and from
// another program: every answer the cache gives equals SQLite's for the
// file as it is, and a memory added, invalidated, superseded or deleted by
// this process is searched from the cache at once, without a rebuild.
TEST_P(FullTextDifferential, WritesBetweenSearchesAreFollowedExactly) {
  RandomBrain b;
  const unsigned seed = GetParam();
  fill(b, seed + 200, 250, 40);
  brain::Connection& writer = b.brain.conn();
  brain::Connection reader = brain::Connection::open(b.brain.path(), brain::OpenMode::ReadOnly);
  clear_fulltext_indexes();
  std::mt19937 gen(seed + 300);
  const std::vector<std::string> qs = queries(seed + 300);
  const std::vector<std::optional<std::string>> kinds = {std::nullopt, "fact", "Fact", "command"};
  const std::vector<std::optional<std::string>> scopes = {std::nullopt, "project", "repo", "odd"};
  const char* scope_names[] = {"project", "Project", "repo", "run", "odd"};
  const char* kind_names[] = {"fact", "convention", "command", "Fact"};
  int next_id = 0;
  auto random_memory = [&] {
    const std::int64_t n = [&] {
      auto c = reader.prepare("SELECT coalesce(max(rowid), 1) FROM memories");
      c.step();
      return c.int64(0);
    }();
    return 1 + static_cast<std::int64_t>(gen() % static_cast<std::uint64_t>(n));
  };
  // The match expression of the text of the memory a write took out of the
  // answers: with every match asked for, a row of it still returned shows.
  std::optional<std::string> probe;
  auto returned_memory = [&]() -> std::int64_t {
    auto c = reader.prepare(
        "SELECT m.rowid, f.text FROM memories m JOIN memories_fts f ON f.memory_id = m.memory_id "
        "WHERE m.invalidated_at IS NULL AND m.superseded_by IS NULL ORDER BY f.rowid");
    std::vector<std::pair<std::int64_t, std::string>> found;
    while (c.step()) found.emplace_back(c.int64(0), c.text(1));
    if (found.empty()) return 0;
    const auto& [rowid, text] = found[gen() % found.size()];
    probe = fts_query(text);
    return rowid;
  };
  auto add = [&](bool with_fts, const std::string& id) {
    MemoryRow m;
    m.id = id.empty() ? "w" + std::to_string(next_id++) : id;
    m.text = draw_text(gen, 1 + static_cast<int>(gen() % 20));
    m.scope = scope_names[gen() % 5];
    m.kind = kind_names[gen() % 4];
    m.with_fts = with_fts;
    FixtureBrain::add_memory_to(writer, m);
  };
  // Each write, named, and whether the cache must answer the next search
  // from what it holds (memories added, or taken out of the answers, by
  // this process); the others may be followed or rebuilt.
  struct Write {
    const char* what;
    std::function<void()> run;
    bool answered_at_once;
  };
  const std::vector<Write> writes = {
      {"a memory added", [&] { add(true, ""); }, true},
      {"memories added in one transaction",
       [&] {
         brain::Transaction tx(writer);
         for (int i = 0; i < 3; ++i) add(true, "");
         tx.commit();
       },
       true},
      {"a use counted", [&] { writer.exec("UPDATE memories SET use_count = use_count + 1 WHERE rowid = " + std::to_string(random_memory())); }, true},
      {"a memory invalidated",
       [&] { writer.exec("UPDATE memories SET invalidated_at = '2025-01-01T00:00:00Z' WHERE rowid = " + std::to_string(returned_memory())); },
       true},
      {"a memory superseded",
       [&] { writer.exec("UPDATE memories SET superseded_by = 'x' WHERE rowid = " + std::to_string(returned_memory())); }, true},
      {"an invalidation undone", [&] { writer.exec("UPDATE memories SET invalidated_at = NULL WHERE invalidated_at IS NOT NULL AND rowid % 3 = 0"); }, false},
      {"a scope changed", [&] { writer.exec("UPDATE memories SET scope = 'REPO' WHERE rowid = " + std::to_string(random_memory())); }, false},
      {"a memory deleted", [&] { writer.exec("DELETE FROM memories WHERE rowid = " + std::to_string(returned_memory())); }, true},
      {"a memory replaced", [&] {
         writer.exec("INSERT OR REPLACE INTO memories SELECT * FROM memories WHERE rowid = " + std::to_string(random_memory()));
       }, false},
      {"a merged text",
       [&] {
         brain::Transaction tx(writer);
         auto id = writer.prepare("SELECT memory_id FROM memories WHERE rowid = ?1");
         id.bind(1, random_memory());
         if (id.step()) {
           const std::string memory_id = id.text(0);
           auto del = writer.prepare("DELETE FROM memories_fts WHERE memory_id = ?1");
           del.bind(1, memory_id).run();
           auto ins = writer.prepare("INSERT INTO memories_fts (memory_id, text, kind, scope) VALUES (?1, ?2, 'fact', 'repo')");
           ins.bind(1, memory_id).bind(2, draw_text(gen, 8)).run();
         }
         tx.commit();
       },
       false},
      {"a memory for a full-text row without one",
       [&] {
         auto ghost = writer.prepare(
             "SELECT f.memory_id FROM memories_fts f WHERE f.memory_id LIKE 'ghost%' AND NOT EXISTS "
             "(SELECT 1 FROM memories m WHERE m.memory_id = f.memory_id) LIMIT 1");
         if (ghost.step()) add(false, ghost.text(0));
       },
       false},
      {"a full-text row without a memory",
       [&] {
         auto f = writer.prepare("INSERT INTO memories_fts (memory_id, text, kind, scope) VALUES (?1, ?2, 'fact', 'repo')");
         f.bind(1, "ghost-new" + std::to_string(next_id++)).bind(2, draw_text(gen, 6)).run();
       },
       true},
      {"a memory without a full-text row", [&] { add(false, ""); }, true},
      {"every memory deleted", [&] { writer.exec("DELETE FROM memories"); }, true},
      // Rebuilt for when it copies into the main file (it cannot show that
      // nothing else wrote the file meanwhile).
      {"a checkpoint", [&] { writer.exec("PRAGMA wal_checkpoint(TRUNCATE)"); }, false},
      {"a memory added by another program",
       [&] {
         write_as_another_program(
             b.brain.path(),
             "INSERT INTO memories (memory_id, scope, kind, text, normalized_text, confidence, "
             "provenance_snapshot_json, created_at) VALUES ('foreign" + std::to_string(next_id) +
                 "', 'repo', 'fact', 'x', 'x', 1, '{}', '2025-01-01'); INSERT INTO memories_fts "
                 "(memory_id, text, kind, scope) VALUES ('foreign" + std::to_string(next_id++) +
                 "', 'the tests run before release', 'fact', 'repo');");
       },
       false},
  };
  int answered = 0, compared = 0;
  auto compare_all = [&](const std::string& when) {
    for (int k = 0; k < 4; ++k) {
      const std::string& q = qs[gen() % qs.size()];
      const auto fts = fts_query(q);
      if (!fts) continue;
      const int limit = k == 0 ? 10000 : 1 + static_cast<int>(gen() % 40);
      if (auto rows = indexed_fulltext_search(reader, FullTextTable::Memories, *fts, limit, {})) {
        expect_same_rows(sql_memory_rows(reader, *fts, limit), *rows, when + " '" + q + "'");
        ++compared;
      }
      const auto& kind = kinds[gen() % kinds.size()];
      const auto& scope = scopes[gen() % scopes.size()];
      const auto sql = brain::search_memories_in_conn_by_sql(reader, *fts, 20, 0, kind, scope);
      const auto hits = brain::search_memories_in_conn(reader, *fts, 20, 0, kind, scope);
      ASSERT_EQ(sql.size(), hits.size()) << when << " '" << q << "'";
      for (std::size_t i = 0; i < hits.size(); ++i) {
        EXPECT_EQ(sql[i].memory_id, hits[i].memory_id) << when << " '" << q << "' at " << i;
        EXPECT_TRUE(sql[i].rank == hits[i].rank) << when;
      }
    }
  };
  const std::string warm = *fts_query("the");
  auto settle = [&] { until_cached([&] { return indexed_fulltext_search(reader, FullTextTable::Memories, warm, 5, {}); }); };
  settle();
  for (int step = 0; step < 60; ++step) {
    // Mostly additions, as a brain in use sees them.
    const Write& w = gen() % 2 == 0 ? writes[gen() % 2] : writes[gen() % writes.size()];
    SCOPED_TRACE(std::string("step ") + std::to_string(step) + ": " + w.what);
    w.run();
    const std::uint64_t before = fulltext_cache_answers();
    const auto first = indexed_fulltext_search(reader, FullTextTable::Memories, warm, 5, {});
    const bool at_once = fulltext_cache_answers() > before;
    if (w.answered_at_once) {
      EXPECT_TRUE(at_once) << "not answered from the cache after " << w.what;
      ++answered;
    }
    if (first) expect_same_rows(sql_memory_rows(reader, warm, 5), *first, w.what);
    if (probe) {
      const int all = static_cast<int>(FULLTEXT_INDEX_MAX_ROWS);
      const auto rows = indexed_fulltext_search(reader, FullTextTable::Memories, *probe, all, {});
      EXPECT_TRUE(rows || !at_once) << "not answered from the cache after " << w.what;
      if (rows) expect_same_rows(sql_memory_rows(reader, *probe, all), *rows, std::string(w.what) + " " + *probe);
      probe.reset();
    }
    compare_all(w.what);
    if (!at_once) settle();  // rebuilt: the next write starts from a built state
  }
  EXPECT_GT(answered, 20);
  EXPECT_GT(compared, 100);
}

INSTANTIATE_TEST_SUITE_P(Seeds, FullTextDifferential, ::testing::Values(1u, 2u, 3u, 4u, 5u));

// After a write the cache never answers from the old rows: a write of this
// process is followed at once; after one it cannot follow (another
// program's), the uses run SQL until the index built next, which holds the
// write, is in.
TEST(FullTextCache, FirstUseAfterAWriteSeesIt) {
  // A new best match, and the old second best invalidated.
  const std::string write =
      "BEGIN; INSERT INTO memories (memory_id, scope, kind, text, normalized_text, confidence, "
      "provenance_snapshot_json, created_at) VALUES ('new', 'project', 'fact', 'sqlite migration sqlite migration', "
      "'sqlite migration sqlite migration', 0.8, '{}', '2100-01-01T00:00:00Z'); "
      "INSERT INTO memories_fts (memory_id, text, kind, scope) VALUES ('new', 'sqlite migration sqlite migration', "
      "'fact', 'project'); "
      "UPDATE memories SET invalidated_at = '2020-01-01T00:00:00Z' WHERE rowid = "
      "(SELECT m.rowid FROM memories_fts JOIN memories m ON m.memory_id = memories_fts.memory_id "
      "WHERE memories_fts MATCH 'sqlite* OR migration*' AND m.invalidated_at IS NULL "
      "ORDER BY bm25(memories_fts) LIMIT 1 OFFSET 1); COMMIT";
  struct Case {
    const char* writer;
    bool followed;  // answered from the cache at once
  };
  for (const Case& c : {Case{"this process", true}, Case{"another program", false}}) {
    RandomBrain b;
    fill(b, 9, 200, 0);
    brain::Connection& conn = b.brain.conn();
    clear_fulltext_indexes();
    const std::string fts = *fts_query("sqlite migration");
    const auto now = std::chrono::system_clock::now();
    auto run = [&] { return describe_all(memory_fts_candidates(conn, {"sqlite", "migration"}, fts, 30.0f, nullptr, now)); };
    const auto before = until_cached(run);
    ASSERT_FALSE(before.empty());

    if (c.followed) {
      brain::Connection::open(b.brain.path(), brain::OpenMode::ReadWrite).exec(write);
    } else {
      write_as_another_program(b.brain.path(), write);
    }
    const auto want = describe_all(memory_fts_candidates_by_sql(conn, {"sqlite", "migration"}, fts, 30.0f, nullptr, now));
    ASSERT_NE(want, before) << c.writer;
    const std::uint64_t warm = fulltext_cache_answers();
    EXPECT_EQ(want, run()) << c.writer;
    EXPECT_EQ(fulltext_cache_answers(), warm + (c.followed ? 1 : 0)) << c.writer;
    EXPECT_EQ(want, until_cached(run)) << c.writer;
    EXPECT_EQ(want, run()) << c.writer;
  }
}

// Runs `sql` on `writer`, then `search`: whether the cache answered it at
// once (`at_once`), and the answer, once the cache answers if not at once.
template <class Search>
auto search_after(brain::Connection& writer, const char* sql, Search search, bool& at_once) {
  writer.exec(sql);
  const std::uint64_t before = fulltext_cache_answers();
  auto rows = search();
  at_once = fulltext_cache_answers() == before + 1;
  if (!at_once) rows = until_cached(search);
  return rows;
}

// Counts the builds the cache runs, and runs `write` once at `stage` of
// the next build (on the build's thread), for as long as it lives.
class BuildWatch {
 public:
  explicit BuildWatch(std::function<void()> write = {}, FullTextBuildStage stage = FullTextBuildStage::BeforeSnapshot)
      : write_(std::move(write)) {
    set_fulltext_build_observer([this, stage](FullTextBuildStage at) {
      if (at == FullTextBuildStage::BeforeSnapshot) ++builds_;
      if (at == stage && write_ && !written_) {
        write_();
        written_ = true;
      }
    });
  }
  ~BuildWatch() {
    set_fulltext_build_observer({});
    wait_for_fulltext_builds();  // a build under way may still hold the observer
  }
  BuildWatch(const BuildWatch&) = delete;
  BuildWatch& operator=(const BuildWatch&) = delete;

  int builds() const { return builds_; }
  bool written() const { return written_; }

 private:
  std::function<void()> write_;
  std::atomic<int> builds_{0};
  std::atomic<bool> written_{false};
};

// Memories leaving the answers (invalidated, superseded, their row deleted)
// and coming back are followed from the cache at once, without a build: the
// rows stay in bm25's statistics, as FTS5 counts them, and are returned or
// not as the memory now is.
TEST(FullTextCache, MemoriesLeavingAndReturningAreFollowedWithoutABuild) {
  RandomBrain b;
  fill(b, 31, 300, 0);
  brain::Connection& writer = b.brain.conn();
  FixtureBrain::add_memory_to(writer, {.id = "target", .text = "walrus narwhal walrus", .scope = "Project"});
  writer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  brain::Connection reader = brain::Connection::open(b.brain.path(), brain::OpenMode::ReadOnly);
  clear_fulltext_indexes();
  const BuildWatch watch;
  const std::string probe = *fts_query("walrus narwhal the tests");
  auto search = [&] { return indexed_fulltext_search(reader, FullTextTable::Memories, probe, 100, {}); };
  until_cached(search);
  const int builds = watch.builds();
  ASSERT_GT(builds, 0);
  struct Case {
    const char* what;
    const char* sql;
    bool returned;     // whether "target" is among the answers after it
    const char* kind;  // its kind after it
    bool at_once;      // followed without a build
  };
  const Case cases[] = {
      {"invalidated", "UPDATE memories SET invalidated_at = '2025-01-01' WHERE memory_id = 'target'", false, "fact", true},
      {"made active again", "UPDATE memories SET invalidated_at = NULL WHERE memory_id = 'target'", true, "fact", true},
      {"superseded", "UPDATE memories SET superseded_by = 'x' WHERE memory_id = 'target'", false, "fact", true},
      {"no longer superseded", "UPDATE memories SET superseded_by = NULL WHERE memory_id = 'target'", true, "fact", true},
      {"invalidated and made active again in one transaction",
       "BEGIN; UPDATE memories SET invalidated_at = '2025-01-01' WHERE memory_id = 'target'; "
       "UPDATE memories SET invalidated_at = NULL WHERE memory_id = 'target'; COMMIT",
       true, "fact", true},
      {"its memory row deleted", "DELETE FROM memories WHERE memory_id = 'target'", false, "fact", true},
      {"its memory row back under another rowid",
       "INSERT INTO memories (memory_id, scope, kind, text, normalized_text, confidence, provenance_snapshot_json, "
       "created_at) VALUES ('target', 'PROJECT', 'fact', 'x', 'x', 1, '{}', '2025-01-01')",
       true, "fact", true},
      {"its kind changed (rebuilt)", "UPDATE memories SET kind = 'command' WHERE memory_id = 'target'", true, "command",
       false},
  };
  for (const Case& c : cases) {
    bool at_once = false;
    const auto rows = search_after(writer, c.sql, search, at_once);
    EXPECT_EQ(c.at_once, at_once) << c.what;
    ASSERT_TRUE(rows) << c.what;
    expect_same_rows(sql_memory_rows(reader, probe, 100), *rows, c.what);
    for (const std::optional<std::string>& kind : {std::optional<std::string>{}, std::optional<std::string>{"fact"}}) {
      std::vector<std::string> ids;
      for (const auto& hit : brain::search_memories_in_conn(reader, probe, 100, 0, kind, std::string("project"))) {
        ids.push_back(hit.memory_id);
      }
      const bool found = std::find(ids.begin(), ids.end(), "target") != ids.end();
      EXPECT_EQ(c.returned && (!kind || *kind == c.kind), found) << c.what;
      std::vector<std::string> by_sql;
      for (const auto& hit : brain::search_memories_in_conn_by_sql(reader, probe, 100, 0, kind, std::string("project"))) {
        by_sql.push_back(hit.memory_id);
      }
      EXPECT_EQ(by_sql, ids) << c.what;
    }
  }
  EXPECT_EQ(watch.builds(), builds + 1);  // only for the kind changed
}

// Past a sixteenth of the rows (and a floor) joined otherwise than built,
// the whole is built anew in the background while the cache keeps answering
// from the rows marked; a single commit changing more memories than that is
// not followed at all, but rebuilt.
TEST(FullTextCache, ManyMemoriesLeavingAreRebuiltWhileServing) {
  RandomBrain b;
  fill(b, 32, 2400, 0);
  brain::Connection& writer = b.brain.conn();
  writer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  brain::Connection reader = brain::Connection::open(b.brain.path(), brain::OpenMode::ReadOnly);
  clear_fulltext_indexes();
  const BuildWatch watch;
  const std::string fts = *fts_query("the tests run before a release");
  const int all = static_cast<int>(FULLTEXT_INDEX_MAX_ROWS);
  auto search = [&] { return indexed_fulltext_search(reader, FullTextTable::Memories, fts, all, {}); };
  until_cached(search);
  struct Case {
    const char* what;
    const char* sql;
    bool at_once;  // followed from the cache
    bool rebuilt;  // a build ran after it
  };
  // A third of the memories is about 800 of them, below the floor of 1024;
  // two thirds are above it.
  const Case cases[] = {
      {"a third invalidated", "UPDATE memories SET invalidated_at = '2025-01-01' WHERE rowid % 3 = 0", true, false},
      {"another third invalidated", "UPDATE memories SET invalidated_at = '2025-01-01' WHERE rowid % 3 = 1", true,
       true},
      {"the last third invalidated", "UPDATE memories SET invalidated_at = '2025-01-01' WHERE rowid % 3 = 2", true,
       false},
      {"all made active again at once", "UPDATE memories SET invalidated_at = NULL", false, true},
  };
  for (const Case& c : cases) {
    const int builds = watch.builds();
    bool at_once = false;
    const auto rows = search_after(writer, c.sql, search, at_once);
    EXPECT_EQ(c.at_once, at_once) << c.what;
    ASSERT_TRUE(rows) << c.what;
    expect_same_rows(sql_memory_rows(reader, fts, all), *rows, c.what);
    wait_for_fulltext_builds();
    const auto after = search();
    ASSERT_TRUE(after) << c.what;
    expect_same_rows(sql_memory_rows(reader, fts, all), *after, c.what);
    EXPECT_EQ(watch.builds(), builds + (c.rebuilt ? 1 : 0)) << c.what;
  }
}

// A build that writes overlap, landing before the snapshot it reads (which
// then holds them) or after, is kept: the next search brings it forward by
// those commits, at once and exactly, with no second build.
TEST(FullTextCache, ABuildOverlappingWritesIsKeptAndBroughtForward) {
  const std::vector<std::pair<const char*, std::string>> writes = {
      {"a memory added",
       "INSERT INTO memories (memory_id, scope, kind, text, normalized_text, confidence, provenance_snapshot_json, "
       "created_at) VALUES ('added', 'project', 'fact', 'x', 'x', 1, '{}', '2025-01-01'); INSERT INTO memories_fts "
       "(memory_id, text, kind, scope) VALUES ('added', 'walrus narwhal', 'fact', 'project')"},
      {"a memory invalidated", "UPDATE memories SET invalidated_at = '2025-01-01' WHERE memory_id = 'target'"},
      {"a memory made active again", "UPDATE memories SET invalidated_at = NULL WHERE memory_id = 'asleep'"},
  };
  for (const FullTextBuildStage stage : {FullTextBuildStage::BeforeSnapshot, FullTextBuildStage::AfterSnapshot}) {
    for (const auto& [what, sql] : writes) {
      const std::string when = std::string(what) +
                               (stage == FullTextBuildStage::BeforeSnapshot ? " before the snapshot" : " after it");
      RandomBrain b;
      fill(b, 33, 250, 0);
      FixtureBrain::add_memory_to(b.brain.conn(), {.id = "target", .text = "zebra unicorn"});
      FixtureBrain::add_memory_to(b.brain.conn(), {.id = "asleep", .text = "zebra okapi", .invalidated = true});
      b.brain.conn().exec("PRAGMA wal_checkpoint(TRUNCATE)");
      brain::Connection reader = brain::Connection::open(b.brain.path(), brain::OpenMode::ReadOnly);
      clear_fulltext_indexes();
      const std::filesystem::path path = b.brain.path();
      const BuildWatch watch(
          [&path, sql = sql] { brain::Connection::open(path, brain::OpenMode::ReadWrite).exec("BEGIN; " + sql + "; COMMIT"); },
          stage);
      const std::string probe = *fts_query("walrus narwhal zebra unicorn okapi");
      auto search = [&](const std::string& fts, int limit) {
        return indexed_fulltext_search(reader, FullTextTable::Memories, fts, limit, {});
      };
      ASSERT_TRUE(morvane::testing::wait_until([&] {
        search(probe, 10);
        wait_for_fulltext_builds();
        return watch.written();
      })) << when;
      const std::uint64_t before = fulltext_cache_answers();
      const auto rows = search(probe, 10);
      EXPECT_EQ(fulltext_cache_answers(), before + 1) << "not answered from the cache: " << when;
      ASSERT_TRUE(rows) << when;
      expect_same_rows(sql_memory_rows(reader, probe, 10), *rows, when);
      for (const std::string& q : queries(33)) {
        const auto fts = fts_query(q);
        if (!fts) continue;
        for (int limit : {3, static_cast<int>(FULLTEXT_INDEX_MAX_ROWS)}) {
          const auto found = search(*fts, limit);
          ASSERT_TRUE(found) << when << " " << q;
          expect_same_rows(sql_memory_rows(reader, *fts, limit), *found, when + " " + q);
        }
      }
      EXPECT_EQ(watch.builds(), 1) << when;
    }
  }
}

// Memories of a brain file, read through a connection of its own.
std::vector<std::string> memory_ids_found(const std::filesystem::path& db, const std::string& query) {
  brain::Connection fresh = brain::Connection::open(db, brain::OpenMode::ReadOnly);
  std::vector<std::string> ids;
  for (const auto& hit : brain::search_memories_in_conn(fresh, *fts_query(query), 20, 0, {}, {})) {
    ids.push_back(hit.memory_id);
  }
  return ids;
}

std::vector<std::string> memory_ids_by_sql(const std::filesystem::path& db, const std::string& query) {
  brain::Connection fresh = brain::Connection::open(db, brain::OpenMode::ReadOnly);
  std::vector<std::string> ids;
  for (const auto& hit : brain::search_memories_in_conn_by_sql(fresh, *fts_query(query), 20, 0, {}, {})) {
    ids.push_back(hit.memory_id);
  }
  return ids;
}

// A backup copied over the brain file in place (same inode, empty log), as
// "cp backup.db brain.db" does: the next search answers from the copy.
TEST(FullTextCache, ACopyOverTheFileInPlaceIsSeenAtOnce) {
  RandomBrain live, backup;
  fill(live, 21, 300, 0);
  fill(backup, 22, 250, 0);
  FixtureBrain::add_memory_to(live.brain.conn(), {.id = "only-live", .text = "walrus narwhal"});
  FixtureBrain::add_memory_to(backup.brain.conn(), {.id = "only-backup", .text = "zebra unicorn"});
  backup.brain.conn().exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const std::filesystem::path db = live.brain.path();
  clear_fulltext_indexes();
  live.brain.conn().exec("PRAGMA wal_checkpoint(TRUNCATE)");
  until_cached([&] { return memory_ids_found(db, "walrus narwhal"); });
  EXPECT_EQ((std::vector<std::string>{"only-live"}), memory_ids_found(db, "walrus narwhal"));
  // "cp backup.db brain.db", by another process: a descriptor of either
  // file closed here would drop the locks this process's connections hold.
  const pid_t child = fork();
  if (child == 0) {
    std::ifstream in(backup.brain.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const int fd = ::open(db.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    _exit(fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(memory_ids_found(db, "walrus narwhal").empty());
  EXPECT_EQ((std::vector<std::string>{"only-backup"}), memory_ids_found(db, "zebra unicorn"));
  // And from the index built of the copy, every answer is the copy's.
  until_cached([&] { return memory_ids_found(db, "zebra unicorn"); });
  for (const std::string& q : queries(22)) {
    if (!fts_query(q)) continue;
    EXPECT_EQ(memory_ids_by_sql(db, q), memory_ids_found(db, q)) << q;
  }
}

// A checkpoint changes the files but not their content, yet one that
// copies the log into the main file cannot show that nothing else wrote the
// file while it ran, even when run on a connection of this process: the
// next search answers by SQL and the index is built anew. One with nothing
// to copy keeps the index, and the next search is answered from it.
TEST(FullTextCache, OnlyACheckpointThatCopiesNothingKeepsTheIndex) {
  RandomBrain b;
  fill(b, 23, 200, 0);
  brain::Connection& conn = b.brain.conn();
  clear_fulltext_indexes();
  const std::string fts = *fts_query("sqlite migration");
  auto search = [&] { return indexed_fulltext_search(conn, FullTextTable::Memories, fts, 10, {}); };
  until_cached(search);
  struct Case {
    const char* what;
    bool write_first;
    bool answered_at_once;
  };
  for (const Case c : {Case{"after a write", true, false}, Case{"again", false, true}}) {
    if (c.write_first) {
      FixtureBrain::add_memory_to(conn, {.id = "new", .text = "sqlite migration notes"});
      until_cached(search);
    }
    brain::Connection other = brain::Connection::open(b.brain.path(), brain::OpenMode::ReadWrite);
    other.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    const std::uint64_t before = fulltext_cache_answers();
    const auto rows = search();
    EXPECT_EQ(fulltext_cache_answers() > before, c.answered_at_once) << c.what;
    if (rows) expect_same_rows(sql_memory_rows(other, fts, 10), *rows, c.what);
    const auto later = until_cached(search);
    ASSERT_TRUE(later) << c.what;
    expect_same_rows(sql_memory_rows(other, fts, 10), *later, c.what);
  }
}

// Searches at once take their scratch from a bounded pool, and what no
// search holds is given back; the answers are those of one search alone.
TEST(FullTextIndexScratch, SearchesAtOnceShareABoundedPoolThatIsGivenBack) {
  RandomBrain b;
  fill(b, 24, 400, 0);
  brain::Connection& conn = b.brain.conn();
  std::unique_ptr<FullTextIndex> index;
  {
    brain::Transaction read(conn);
    index = FullTextIndex::build(conn, FullTextTable::Memories);
    read.commit();
  }
  const PrefixQuery query = *parse_prefix_query(*fts_query("the tests run before a release"));
  const std::vector<RankedRow> alone = index->search(query, 20, {});
  ASSERT_FALSE(alone.empty());
  const std::size_t one = index->scratch_bytes();
  ASSERT_GT(one, 0u);
  std::atomic<std::size_t> most{0};
  std::atomic<int> different{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 24; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        const auto rows = index->search(query, 20, {});
        if (rows.size() != alone.size() || !std::equal(rows.begin(), rows.end(), alone.begin(), [](auto& x, auto& y) {
              return x.rowid == y.rowid && same_bits(x.bm25, y.bm25);
            })) {
          ++different;
        }
        std::size_t seen = index->scratch_bytes();
        std::size_t prior = most.load();
        while (seen > prior && !most.compare_exchange_weak(prior, seen)) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(different, 0);
  EXPECT_LE(most.load(), FULLTEXT_SEARCHES_AT_ONCE * one);
  EXPECT_EQ(index->scratch_bytes(), one);  // one kept for the next search
  index->release_idle_scratch();
  EXPECT_EQ(index->scratch_bytes(), 0u);
  EXPECT_EQ(alone.size(), index->search(query, 20, {}).size());
}

TEST(PhraseCountCache, KeepsTheMostRecentlyUsedWithinItsBound) {
  constexpr std::size_t ENTRY = PhraseCountCache::ENTRY_BYTES;
  PhraseCountCache counts(3 * (ENTRY + 1));
  counts.put("a", 1);
  counts.put("b", 2);
  counts.put("c", 3);
  EXPECT_EQ(counts.bytes(), 3 * (ENTRY + 1));
  EXPECT_EQ(counts.find("a"), 1);  // now the most recent: b goes next
  counts.put("d", 4);
  struct Case {
    const char* phrase;
    std::optional<std::int64_t> kept;
  };
  const Case cases[] = {{"a", 1}, {"b", std::nullopt}, {"c", 3}, {"d", 4}};
  for (const Case& c : cases) EXPECT_EQ(c.kept, counts.find(c.phrase)) << c.phrase;
  EXPECT_LE(counts.bytes(), counts.max_bytes());
  counts.put(std::string(4 * ENTRY, 'x'), 5);  // alone above the bound: not kept
  EXPECT_EQ(counts.find(std::string(4 * ENTRY, 'x')), std::nullopt);
  EXPECT_EQ(counts.find("d"), 4);
  // Many distinct phrases stay within the bound.
  for (int i = 0; i < 10000; ++i) counts.put("phrase" + std::to_string(i), i);
  EXPECT_LE(counts.bytes(), counts.max_bytes());
  EXPECT_EQ(counts.find("phrase9999"), 9999);
}

TEST(FullTextCache, IdleAndReplacedBrainsAreDropped) {
  RandomBrain b;
  fill(b, 11, 50, 0);
  clear_fulltext_indexes();
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  set_fulltext_cache_clock([clock] { return *clock; });
  const std::string fts = *fts_query("the");
  auto search = [&](brain::Connection& c) { return indexed_fulltext_search(c, FullTextTable::Memories, fts, 5, {}); };
  ASSERT_TRUE(until_cached([&] { return search(b.brain.conn()); }));
  EXPECT_EQ(cached_fulltext_brains(), 1u);
  *clock += FULLTEXT_CACHE_IDLE_CLOSE - std::chrono::seconds(1);
  sweep_fulltext_indexes();
  EXPECT_EQ(cached_fulltext_brains(), 1u);
  *clock += std::chrono::seconds(1);
  sweep_fulltext_indexes();
  EXPECT_EQ(cached_fulltext_brains(), 0u);

  // A brain replaced at the same path is read afresh.
  ASSERT_TRUE(until_cached([&] { return search(b.brain.conn()); }));
  RandomBrain replacement;
  fill(replacement, 12, 80, 0);
  replacement.brain.conn().exec("PRAGMA wal_checkpoint(TRUNCATE)");
  std::filesystem::rename(replacement.brain.path(), b.brain.path());
  sweep_fulltext_indexes();
  EXPECT_EQ(cached_fulltext_brains(), 0u);
  brain::Connection fresh = brain::Connection::open(b.brain.path(), brain::OpenMode::ReadOnly);
  EXPECT_FALSE(search(fresh));
  const auto rows = until_cached([&] { return search(fresh); });
  ASSERT_TRUE(rows);
  expect_same_rows(sql_memory_rows(fresh, fts, 5), *rows, "replaced brain");
  set_fulltext_cache_clock({});
}

TEST(PrefixQuery, OnlyTheShapeFtsQueryWrites) {
  struct Case {
    const char* expression;
    bool accepted;
    std::size_t phrases;
  };
  const Case cases[] = {
      {"the*", true, 1},           {"old_string* OR x1*", true, 2}, {"__*", true, 1},
      {"the", false, 0},           {"the* or x*", false, 0},        {"\"the\"*", false, 0},
      {"The*", false, 0},          {"the* OR ", false, 0},          {"text:the*", false, 0},
      {"the* OR x* OR y*", true, 3}, {"", false, 0},                {"caf\xc3\xa9*", false, 0},
  };
  for (const Case& c : cases) {
    auto q = parse_prefix_query(c.expression);
    EXPECT_EQ(c.accepted, q.has_value()) << c.expression;
    if (q) {
      EXPECT_EQ(c.phrases, q->phrases.size()) << c.expression;
    }
  }
  auto q = parse_prefix_query("old_string* OR __*");
  ASSERT_TRUE(q);
  EXPECT_EQ((std::vector<std::string>{"old", "string"}), q->phrases[0]);
  EXPECT_TRUE(q->phrases[1].empty());
}

}  // namespace
}  // namespace morvane::retrieval
