/*
 * Runs the memory row mapping, the lookup by id and the text preview against in-memory SQLite
 * databases. The mapping cases need no table, because a SELECT of literals supplies the seven
 * columns. The lookup case needs initialize on both brains before any insert, since its rows go
 * into the memories table; a connection that skips this step stands for a brain without the table.
 */
#include "brain/memory_rows.h"

#include <gtest/gtest.h>

#include <string>

#include "brain/schema.h"
#include "core/util/error.h"

namespace morvane::brain {
namespace {

TEST(MemoryRows, MappingIsStrict) {
  Connection db = Connection::open_memory();
  struct Case {
    const char* label;
    const char* values;  // SELECT list standing for the seven columns
    bool ok;
    // Compared when ok is true; the failing cases leave it empty.
    MemoryRow expected;
  };
  const Case cases[] = {
      {"plain", "'m', 'repo', 'fact', 't', 0.25, 3, -1.5", true, {"m", "repo", "fact", "t", 0.25f, 3, -1.5f}},
      {"integer confidence and score", "'m', 's', 'k', 't', 1, 0, 2", true, {"m", "s", "k", "t", 1.0f, 0, 2.0f}},
      {"largest use_count", "'m', 's', 'k', 't', 1.0, 4294967295, 0.0", true,
       {"m", "s", "k", "t", 1.0f, 4294967295u, 0.0f}},
      {"negative use_count", "'m', 's', 'k', 't', 1.0, -1, 0.0", false, {}},
      {"use_count too large", "'m', 's', 'k', 't', 1.0, 4294967296, 0.0", false, {}},
      {"NULL use_count", "'m', 's', 'k', 't', 1.0, NULL, 0.0", false, {}},
      {"real use_count", "'m', 's', 'k', 't', 1.0, 1.5, 0.0", false, {}},
      {"NULL confidence", "'m', 's', 'k', 't', NULL, 1, 0.0", false, {}},
      {"text score", "'m', 's', 'k', 't', 1.0, 1, 'high'", false, {}},
      {"blob text", "'m', 's', 'k', x'ff', 1.0, 1, 0.0", false, {}},
      {"NULL scope", "'m', NULL, 'k', 't', 1.0, 1, 0.0", false, {}},
  };
  for (const Case& c : cases) {
    // Literals reach the mapper with their own storage class. There is no column affinity that
    // could turn 1.5 or 'high' into something else first.
    Statement s = db.prepare(std::string("SELECT ") + c.values);
    ASSERT_TRUE(s.step());
    if (c.ok) {
      EXPECT_EQ(map_memory_row(s), c.expected) << c.label;
    } else {
      EXPECT_THROW(map_memory_row(s), SqliteError) << c.label;
    }
  }
}

TEST(MemoryRows, ResolveLooksInTheProjectThenThePerUserBrain) {
  Connection project = Connection::open_memory();
  initialize(project);
  Connection user = Connection::open_memory();
  initialize(user);
  const char* insert =
      "INSERT INTO memories (memory_id, scope, kind, text, normalized_text, confidence, provenance_snapshot_json, "
      "created_at, invalidated_at) VALUES (?1, ?2, 'fact', ?3, ?3, 1.0, '{}', 't', ?4)";
  auto add = [&](Connection& c, const char* id, const char* scope, const char* text, bool invalidated) {
    Statement s = c.prepare(insert);
    s.bind(1, id).bind(2, scope).bind(3, text);
    if (invalidated) s.bind(4, "t");
    else s.bind_null(4);
    s.run();
  };
  add(project, "both", "repo", "project copy", false);
  add(user, "both", "global_user", "user copy", false);
  add(user, "user-only", "global_user", "only here", false);
  add(project, "gone", "project", "retired", true);

  // Both brains hold this id with different text and scope, so the answer shows that the project
  // is asked first.
  EXPECT_EQ(resolve_memory(project, &user, "both"), (ResolvedMemory{"project copy", "repo", "fact"}));
  EXPECT_EQ(resolve_memory(project, &user, "user-only"), (ResolvedMemory{"only here", "global_user", "fact"}));
  EXPECT_EQ(resolve_memory(project, nullptr, "user-only"),
            (ResolvedMemory{"<unknown \u2014 deleted or invalid memory_id>", "", ""}));
  // Lookup by id ignores invalidated_at, so a retired memory still yields its text.
  EXPECT_EQ(resolve_memory(project, &user, "gone").text, "retired");

  // A brain without the table counts as not holding the id.
  Connection empty = Connection::open_memory();
  EXPECT_EQ(resolve_memory(empty, &user, "both").text, "user copy");
  EXPECT_EQ(resolve_memory(empty, &empty, "both").text, std::string(UNKNOWN_MEMORY_TEXT));
}

TEST(MemoryRows, Preview) {
  const std::string a120(120, 'a');
  std::string e120;
  // This character takes two bytes in UTF-8, so the string has 120 characters but 240 bytes.
  for (int i = 0; i < 120; ++i) e120 += "\u00e9";
  struct Case {
    std::string text;
    std::string preview;
  };
  // The limit is 120 characters after trimming: exactly 120 stay whole, while with 121 the first
  // 120 are kept and an ellipsis is added.
  const Case cases[] = {
      {"  short \n", "short"},
      {a120, a120},
      {a120 + "b", a120 + "\u2026"},
      {" \u00a0" + e120 + "\u00e9\u3000", e120 + "\u2026"},  // characters, not bytes; Unicode blanks trimmed
      {e120, e120},
      {" \t\u2003 ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(text_preview(c.text), c.preview) << c.text;
}

}  // namespace
}  // namespace morvane::brain
