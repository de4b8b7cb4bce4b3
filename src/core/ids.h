// Run and event identifiers: ULIDs (48-bit millisecond time, 80 random bits)
// shown and stored as 26-character Crockford base-32 text.
#pragma once

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::core {

// The 26-character upper-case Crockford base-32 alphabet of ULID text.
inline constexpr std::string_view ULID_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t ULID_TEXT_LENGTH = 26;

// A 128-bit ULID. The top 48 bits are milliseconds since the Unix epoch, the
// low 80 bits random, so ids of later milliseconds sort after earlier ones,
// as values and as text. A plain value; copyable, thread-safe to share.
struct Ulid {
  std::uint64_t high = 0;  // bits 127..64
  std::uint64_t low = 0;   // bits 63..0

  // A fresh id: the wall clock's whole milliseconds (0 before the epoch; only
  // the low 48 bits kept) and 80 bits from the calling thread's CSPRNG-seeded
  // generator. No monotonic correction within one millisecond. Thread-safe,
  // takes no lock. Aborts only if the kernel cannot supply random bytes.
  static Ulid generate();

  // Builds an id from its parts; `millis` is truncated to 48 bits.
  static Ulid from_parts(std::uint64_t millis, std::uint16_t random_high, std::uint64_t random_low);

  // Parses the 26-character text. Accepts upper- or lower-case alphabet
  // letters; rejects any other character, a wrong length, or a first
  // character above '7' (more than 128 bits). nullopt on failure.
  static std::optional<Ulid> parse(std::string_view text);

  // The 48-bit time part in milliseconds since the epoch.
  std::uint64_t millis() const { return high >> 16; }

  // The 26-character upper-case text, most significant group first.
  std::string to_string() const;

  bool is_nil() const { return high == 0 && low == 0; }

  friend auto operator<=>(const Ulid&, const Ulid&) = default;
  friend bool operator==(const Ulid&, const Ulid&) = default;
};

std::ostream& operator<<(std::ostream& os, const Ulid& id);

// A fresh bare ULID; callers print it (to_string) for row keys such as
// memory, proposal and conflict ids.
Ulid new_id();

// A ULID tagged with what it identifies, so run and event ids cannot be
// mixed up. The default value is a FRESH id, not zero.
template <class Tag>
class TypedId {
 public:
  TypedId() : value_(Ulid::generate()) {}
  explicit TypedId(Ulid value) : value_(value) {}

  // The all-zero id ("00000000000000000000000000"); sorts before every real id.
  static TypedId nil() { return TypedId(Ulid{}); }
  // A fresh id; the same operation as the default constructor.
  static TypedId generate() { return TypedId(); }
  static std::optional<TypedId> parse(std::string_view text) {
    auto u = Ulid::parse(text);
    if (!u) return std::nullopt;
    return TypedId(*u);
  }

  const Ulid& ulid() const { return value_; }
  bool is_nil() const { return value_.is_nil(); }
  std::string to_string() const { return value_.to_string(); }

  friend auto operator<=>(const TypedId&, const TypedId&) = default;
  friend bool operator==(const TypedId&, const TypedId&) = default;
  friend std::ostream& operator<<(std::ostream& os, const TypedId& id) { return os << id.value_; }

 private:
  Ulid value_;
};

struct RunIdTag {};
struct EventIdTag {};

// The run an event belongs to; RunId::nil() marks events recorded outside
// any run (usage telemetry, citations reported by clients).
using RunId = TypedId<RunIdTag>;
using EventId = TypedId<EventIdTag>;

}  // namespace morvane::core
