// Secret redaction: a secret placed anywhere in any text never survives, a
// second pass changes nothing, and valid text stays valid.
#include <array>
#include <cstdint>
#include <string>

#include "brain/redact.h"
#include "core/util/utf8.h"
#include "fuzz/fuzz_input.h"

using morvane::fuzz::check;

namespace {

struct Seeded {
  std::string_view secret;  // placed in the text, with a space on each side
  std::string_view body;    // the part that must not be left anywhere
};

// One secret of each pattern's family.
constexpr std::array<Seeded, 14> SECRETS = {{
    {"sk-ant-api03-Zq8LmW2xR5tY7uI9oP1aS3dF6gH4jK0lQ", "Zq8LmW2xR5tY7uI9oP1aS3dF6gH4jK0lQ"},
    {"sk-Vb7Nc5Xz3Lk1Jh9Gf7Ds5Aq3We1Rt8Yu6Io4", "Vb7Nc5Xz3Lk1Jh9Gf7Ds5Aq3We1Rt8Yu6Io4"},
    {"ghp_M4nB7vC0xZ3lK6jH9gF2dS5aP8oI1uY4tR7q", "M4nB7vC0xZ3lK6jH9gF2dS5aP8oI1uY4tR7q"},
    {"github_pat_11ABCDEFG0aBcDeFgHiJkLmNoPqRsTuVwXyZ_0123456789abcdefghijKLMNOP",
     "aBcDeFgHiJkLmNoPqRsTuVwXyZ_0123456789abcdefghijKLMNOP"},
    {"xoxb-2468013579-Qw3Er5Ty7Ui9", "2468013579-Qw3Er5Ty7Ui9"},
    {"AKIAQ7W3E5R1T9Y2U4I6", "Q7W3E5R1T9Y2U4I6"},
    {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJlWFlaMTIz", "eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJlWFlaMTIz"},
    {"-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAq9Zt3Xw8Lm\n-----END RSA PRIVATE KEY-----", "MIIEowIBAAKCAQEAq9Zt3Xw8Lm"},
    {"AIzaSyQ1w2E3r4T5y6U7i8O9p0AaSsDdFfGgHhJ", "SyQ1w2E3r4T5y6U7i8O9p0AaSsDdFfGgHhJ"},
    {"https://alice:Wq9Ez7Rx5Tc3@example.com/repo", "Wq9Ez7Rx5Tc3"},
    {"Bearer Pl0Ok9Ij8Uh7Yg6Tf5", "Pl0Ok9Ij8Uh7Yg6Tf5"},
    {"api_key=Mn3Bv5Cx7Zl9Kj2Hg", "Mn3Bv5Cx7Zl9Kj2Hg"},
    {"token=Zx8Cv6Bn4Ma2Sd0Fg1Hj3Kl", "Zx8Cv6Bn4Ma2Sd0Fg1Hj3Kl"},
    {"password=Rf4Tg6Yh8Uj0Ik", "Rf4Tg6Yh8Uj0Ik"},
}};

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

void check_pass(std::string_view input) {
  auto first = morvane::brain::redact_secrets(input);
  std::size_t last_end = 0;
  for (const auto& r : first.redactions) {
    check(r.start >= last_end && r.start + r.len <= input.size(), "redactions are ordered and inside the text");
    last_end = r.start + r.len;
  }
  if (morvane::util::is_valid_utf8(input)) check(morvane::util::is_valid_utf8(first.text), "valid text stays valid");
  auto second = morvane::brain::redact_secrets(first.text);
  check(second.text == first.text, "redacting a redacted text changes nothing", first.text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check_pass(input);
  if (size < 2) return 0;
  // The first byte picks a secret, the second where it goes in the rest.
  const Seeded& seeded = SECRETS[data[0] % SECRETS.size()];
  std::string_view rest = input.substr(2);
  std::size_t at = rest.empty() ? 0 : (static_cast<std::size_t>(data[1]) * rest.size()) / 255;
  std::string text(rest.substr(0, at));
  text += ' ';
  text += seeded.secret;
  text += ' ';
  text += rest.substr(at);
  auto redacted = morvane::brain::redact_secrets(text);
  // Every copy the text held apart from ours may stay; ours must go.
  check(count_of(redacted.text, seeded.body) + 1 <= count_of(text, seeded.body), "a seeded secret never survives",
        redacted.text);
  check_pass(text);
  return 0;
}
