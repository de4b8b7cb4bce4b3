// The memory vocabulary: kinds, scopes and the duplicate-detection key of a
// memory text. The text forms are stored in brain databases shared with other
// programs of the same family, so they are exact and case-sensitive.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::core {

enum class MemoryKind : std::uint8_t { Preference, Convention, Command, FailurePattern, Fact };

enum class MemoryScope : std::uint8_t {
  GlobalUser,  // belongs to the person; kept in the per-user brain
  Project,
  Repo,
  Run,
};

inline constexpr std::array<MemoryKind, 5> ALL_MEMORY_KINDS = {
    MemoryKind::Preference, MemoryKind::Convention, MemoryKind::Command,
    MemoryKind::FailurePattern, MemoryKind::Fact};
inline constexpr std::array<MemoryScope, 4> ALL_MEMORY_SCOPES = {
    MemoryScope::GlobalUser, MemoryScope::Project, MemoryScope::Repo, MemoryScope::Run};

// Text forms: "preference", "convention", "command", "failure_pattern", "fact";
// "global_user", "project", "repo", "run".
std::string_view to_string(MemoryKind kind);
std::string_view to_string(MemoryScope scope);
std::ostream& operator<<(std::ostream& os, MemoryKind kind);
std::ostream& operator<<(std::ostream& os, MemoryScope scope);

// Byte-exact parsing (no trimming, no case folding) of the text forms and
// the aliases "failure-pattern"; "global-user", "user"; "repository".
// nullopt for anything else.
std::optional<MemoryKind> try_parse_memory_kind(std::string_view text);
std::optional<MemoryScope> try_parse_memory_scope(std::string_view text);

// As above, but throw morvane::Error("unknown memory kind: <text>") /
// ("unknown memory scope: <text>"), the input quoted unchanged.
MemoryKind parse_memory_kind(std::string_view text);
MemoryScope parse_memory_scope(std::string_view text);

// The comparison key of a memory text (the `normalized_text` column):
// Unicode White_Space trimmed, the trailing run of . ! ? : ; removed (a
// blank stops the run), inner White_Space runs collapsed to one blank, then
// the full root-locale Unicode lower-case mapping. Invalid UTF-8 is decoded
// lossily first. Pure and thread-safe.
std::string normalize_memory_text(std::string_view text);

}  // namespace morvane::core
