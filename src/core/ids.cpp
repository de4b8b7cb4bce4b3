#include "core/ids.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

namespace morvane::core {
namespace {

using u128 = unsigned __int128;

// Random bytes straight from the kernel CSPRNG, buffered per thread so that
// making an id costs a syscall only every few dozen ids. Nothing is shared
// between threads, so no lock is needed.
class RandomPool {
 public:
  void fill(unsigned char* out, std::size_t n) {
    while (n > 0) {
      if (pos_ == sizeof(buf_)) refill();
      std::size_t take = std::min(n, sizeof(buf_) - pos_);
      std::memcpy(out, buf_ + pos_, take);
      // Bytes handed out are never handed out again.
      std::memset(buf_ + pos_, 0, take);
      pos_ += take;
      out += take;
      n -= take;
    }
  }

 private:
  void refill() {
    std::size_t got = 0;
    while (got < sizeof(buf_)) {
      ssize_t r = ::getrandom(buf_ + got, sizeof(buf_) - got, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        // Ids without randomness would collide silently; there is no sane
        // way to continue.
        std::fprintf(stderr, "morvane: getrandom failed: %s\n", std::strerror(errno));
        std::abort();
      }
      got += static_cast<std::size_t>(r);
    }
    pos_ = 0;
  }

  unsigned char buf_[320];
  std::size_t pos_ = sizeof(buf_);
};

thread_local RandomPool random_pool;

constexpr std::uint64_t TIME_MASK = (std::uint64_t{1} << 48) - 1;

int decode_char(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  std::size_t at = ULID_ALPHABET.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

Ulid Ulid::from_parts(std::uint64_t millis, std::uint16_t random_high, std::uint64_t random_low) {
  Ulid id;
  id.high = ((millis & TIME_MASK) << 16) | random_high;
  id.low = random_low;
  return id;
}

Ulid Ulid::generate() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  std::uint64_t millis = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);

  unsigned char r[10];
  random_pool.fill(r, sizeof(r));
  std::uint16_t rh = static_cast<std::uint16_t>((r[0] << 8) | r[1]);
  std::uint64_t rl = 0;
  for (int i = 2; i < 10; ++i) rl = (rl << 8) | r[i];
  return from_parts(millis, rh, rl);
}

std::optional<Ulid> Ulid::parse(std::string_view text) {
  if (text.size() != ULID_TEXT_LENGTH) return std::nullopt;
  u128 v = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int d = decode_char(text[i]);
    if (d < 0) return std::nullopt;
    if (i == 0 && d > 7) return std::nullopt;  // would exceed 128 bits
    v = (v << 5) | static_cast<unsigned>(d);
  }
  Ulid id;
  id.high = static_cast<std::uint64_t>(v >> 64);
  id.low = static_cast<std::uint64_t>(v);
  return id;
}

std::string Ulid::to_string() const {
  u128 v = (static_cast<u128>(high) << 64) | low;
  std::string out(ULID_TEXT_LENGTH, '0');
  for (std::size_t i = ULID_TEXT_LENGTH; i-- > 0;) {
    out[i] = ULID_ALPHABET[static_cast<std::size_t>(v & 31)];
    v >>= 5;
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, const Ulid& id) { return os << id.to_string(); }

Ulid new_id() { return Ulid::generate(); }

}  // namespace morvane::core
