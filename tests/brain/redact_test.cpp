#include "brain/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace morvane::brain {
namespace {

// Fake credentials are assembled at run time so no token-shaped literal sits
// in the source tree.
std::string alnum(std::size_t n) {
  static const std::string chars = "aB3dE5gH7jK9mN1pQ2sT4vW6yZ8";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += chars[i % chars.size()];
  return out;
}
std::string upper(std::size_t n) {
  static const std::string chars = "ABCDEFGHJK0123456789";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += chars[i % chars.size()];
  return out;
}
const std::string JWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";

struct Case {
  std::string label;
  std::string input;
  std::string expected;
  std::vector<std::string> names;  // redaction names in order
};

// Redacting `input` gives `expected` with redactions of `names` in order,
// whose offsets lie in the input and rebuild the output exactly; redacting
// the output again changes nothing, as no marker matches a pattern.
void expect_redaction(const std::string& input, const std::string& expected, const std::vector<std::string>& names) {
  RedactionResult r = redact_secrets(input);
  EXPECT_EQ(r.text, expected);
  std::vector<std::string> got;
  for (const auto& d : r.redactions) got.emplace_back(d.name);
  EXPECT_EQ(got, names);
  std::string rebuilt;
  std::size_t cursor = 0;
  for (const auto& d : r.redactions) {
    ASSERT_GE(d.start, cursor);
    ASSERT_LE(d.start + d.len, input.size());
    rebuilt += input.substr(cursor, d.start - cursor) + "[REDACTED:" + d.name + "]";
    cursor = d.start + d.len;
  }
  rebuilt += input.substr(cursor);
  EXPECT_EQ(rebuilt, r.text);
  RedactionResult again = redact_secrets(r.text);
  EXPECT_EQ(again.text, r.text);
  EXPECT_TRUE(again.redactions.empty());
}

TEST(Redact, PatternTable) {
  const std::string nbsp = "\u00a0";
  const std::vector<Case> cases = {
      {"empty", "", "", {}},
      {"plain text", "nothing secret here: skip sk-short", "nothing secret here: skip sk-short", {}},
      // Each pattern at and just below its threshold.
      {"anthropic 32", "k=sk-ant-" + alnum(32), "k=[REDACTED:anthropic_oauth]", {"anthropic_oauth"}},
      {"anthropic 31 is still an openai-shaped key", "sk-ant-" + alnum(31), "[REDACTED:openai_api_key]",
       {"openai_api_key"}},
      {"openai 32", "sk-" + alnum(30) + "_-", "[REDACTED:openai_api_key]", {"openai_api_key"}},
      {"openai 31", "sk-" + alnum(31), "sk-" + alnum(31), {}},
      {"github classic 36", "ghp_" + alnum(36) + " end", "[REDACTED:github_pat] end", {"github_pat"}},
      {"github classic 35", "gho_" + alnum(35), "gho_" + alnum(35), {}},
      {"github classic 40 keeps its tail", "ghs_" + alnum(40), "[REDACTED:github_pat]" + alnum(40).substr(36),
       {"github_pat"}},
      {"github fine-grained 50", "github_pat_" + alnum(48) + "__", "[REDACTED:github_pat]", {"github_pat"}},
      {"github fine-grained 49", "github_pat_" + alnum(49), "github_pat_" + alnum(49), {}},
      {"slack 10", "xoxb-" + alnum(8) + "-1", "[REDACTED:slack_token]", {"slack_token"}},
      {"slack 9", "xoxp-" + alnum(9), "xoxp-" + alnum(9), {}},
      {"slack unknown type", "xoxz-" + alnum(20), "xoxz-" + alnum(20), {}},
      {"aws 16", "id AKIA" + upper(16), "id [REDACTED:aws_access_key]", {"aws_access_key"}},
      {"aws temporary 20 keeps 4", "ASIA" + upper(20), "[REDACTED:aws_access_key]" + upper(20).substr(16),
       {"aws_access_key"}},
      {"aws 15", "AKIA" + upper(15), "AKIA" + upper(15), {}},
      {"aws lower case", "akia" + upper(16), "akia" + upper(16), {}},
      {"jwt", "t " + JWT + " x", "t [REDACTED:jwt] x", {"jwt"}},
      {"jwt needs a fourth char", "eyJ.a.b", "eyJ.a.b", {}},
      {"jwt shortest", "eyJa.b.c", "[REDACTED:jwt]", {"jwt"}},
      {"google 35", "AIza" + alnum(35), "[REDACTED:google_api_key]", {"google_api_key"}},
      {"google 34", "AIza" + alnum(34), "AIza" + alnum(34), {}},
      {"google 40 keeps 5", "AIza" + alnum(40), "[REDACTED:google_api_key]" + alnum(40).substr(35),
       {"google_api_key"}},
      {"url credentials keep host and path", "clone https://bob:s3cr@example.com/org/repo.git now",
       "clone [REDACTED:url_credentials]example.com/org/repo.git now", {"url_credentials"}},
      {"url password of 3", "https://bob:abc@example.com", "https://bob:abc@example.com", {}},
      {"url scheme upper case", "(GIT+SSH://bob:pass@h/x)", "([REDACTED:url_credentials]h/x)", {"url_credentials"}},
      {"url after a word char", "_https://bob:pass@h", "_https://bob:pass@h", {}},
      {"url after a non-ASCII letter", "\u00e9https://bob:pass@h", "\u00e9https://bob:pass@h", {}},
      {"url after a combining mark", "e\u0301https://bob:pass@h", "e\u0301https://bob:pass@h", {}},
      {"bearer 12", "Authorization: Bearer " + alnum(10) + ".=", "Authorization: [REDACTED:generic_bearer]",
       {"generic_bearer"}},
      {"bearer 11", "Bearer " + alnum(11), "Bearer " + alnum(11), {}},
      {"bearer glued to a word", "xbearer " + alnum(12), "x[REDACTED:generic_bearer]", {"generic_bearer"}},
      {"bearer after no-break space", "BEARER" + nbsp + alnum(12), "[REDACTED:generic_bearer]", {"generic_bearer"}},
      {"bearer after ideographic space", "bearer\u3000" + alnum(12), "[REDACTED:generic_bearer]", {"generic_bearer"}},
      {"zero-width space is no white space", "bearer\u200b" + alnum(12), "bearer\u200b" + alnum(12), {}},
      {"api key 12", "api_key=" + alnum(12), "[REDACTED:generic_api_key]", {"api_key"}},
      {"api key quoted", "{API-KEY : \"" + alnum(16) + "\"}", "{[REDACTED:generic_api_key]}",
       {"generic_api_key"}},
      {"api key 11", "apikey: " + alnum(11), "apikey: " + alnum(11), {}},
      {"token 20", "token = " + alnum(18) + ".-", "[REDACTED:generic_token]", {"generic_token"}},
      {"token 19", "token=" + alnum(19), "token=" + alnum(19), {}},
      {"token inside a word", "mytoken=" + alnum(30), "mytoken=" + alnum(30), {}},
      {"token after an underscore", "access_token=" + alnum(30), "access_token=" + alnum(30), {}},
      {"token after a dash", "x-token: " + alnum(24), "x-[REDACTED:generic_token]", {"generic_token"}},
      {"password 8", "PASSWORD: hunter22 ok", "[REDACTED:generic_password] ok", {"generic_password"}},
      {"password 7", "password=hunter2", "password=hunter2", {}},
      {"password quoted", "password=\"p@ss w0rd\"", "password=\"p@ss w0rd\"", {}},
      {"password quoted long", "Password=\"p@ssw0rd!\" next", "[REDACTED:generic_password] next",
       {"generic_password"}},
      {"password after NBSP", "x" + nbsp + "password=longenough", "x" + nbsp + "[REDACTED:generic_password]",
       {"generic_password"}},
      // PEM blocks.
      {"pem multi-line", "a\n-----BEGIN RSA PRIVATE KEY-----\nMIIB\nxyz==\n-----END RSA PRIVATE KEY-----\nb",
       "a\n[REDACTED:private_key_pem]\nb", {"private_key_pem"}},
      {"pem first end marker wins",
       "-----BEGIN PRIVATE KEY-----x-----END PRIVATE KEY----- mid -----END EC PRIVATE KEY-----",
       "[REDACTED:private_key_pem] mid -----END EC PRIVATE KEY-----", {"private_key_pem"}},
      {"pem unterminated runs to the end", "key: -----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXkt\nAAAA",
       "key: [REDACTED:private_key_pem]", {"private_key_pem"}},
      {"pem public key", "-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----", {}},
      // Overlaps.
      {"anthropic beats openai on the same span", "sk-ant-" + alnum(40), "[REDACTED:anthropic_oauth]",
       {"anthropic_oauth"}},
      {"bearer covers its jwt", "Authorization: Bearer " + JWT, "Authorization: [REDACTED:generic_bearer]",
       {"generic_bearer"}},
      {"api key with a jwt value leaves no tail", "api_key=" + JWT + " done", "[REDACTED:generic_api_key] done",
       {"generic_api_key"}},
      {"api key with an aws value", "api_key=AKIA" + upper(16), "[REDACTED:generic_api_key]", {"generic_api_key"}},
      {"two secrets", "a AKIA" + upper(16) + " b " + JWT, "a [REDACTED:aws_access_key] b [REDACTED:jwt]",
       {"aws_access_key", "jwt"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    std::vector<std::string> want = k.names;
    for (auto& n : want) {
      if (n == "api_key") n = "generic_api_key";
    }
    expect_redaction(k.input, k.expected, want);
  }
}

TEST(Redact, OffsetsAreBytesAfterMultiByteText) {
  std::string key = "sk-" + alnum(32);
  std::string input = "h\u00e9llo \u2713 " + key + " \U0001F600";
  RedactionResult r = redact_secrets(input);
  ASSERT_EQ(r.redactions.size(), 1u);
  EXPECT_EQ(r.redactions[0].start, 11u);  // "h", 2-byte e-acute, "llo ", 3-byte check mark, " "
  EXPECT_EQ(r.redactions[0].len, key.size());
  EXPECT_EQ(r.text, "h\u00e9llo \u2713 [REDACTED:openai_api_key] \U0001F600");
}

TEST(Redact, PartialOverlapExtendsTheKeptMatch) {
  std::string input = "x api_key=" + JWT;
  RedactionResult r = redact_secrets(input);
  ASSERT_EQ(r.redactions.size(), 1u);
  EXPECT_EQ(r.redactions[0].start, 2u);
  EXPECT_EQ(r.redactions[0].len, input.size() - 2);
}

// One sample secret per pattern, in table order.
struct Sample {
  std::string name;
  std::string secret;
};
std::vector<Sample> samples() {
  return {
      {"anthropic_oauth", "sk-ant-" + alnum(40)},
      {"openai_api_key", "sk-" + alnum(40)},
      {"github_pat", "ghp_" + alnum(36)},
      {"slack_token", "xoxb-" + alnum(20)},
      {"aws_access_key", "AKIA" + upper(16)},
      {"jwt", JWT},
      {"private_key_pem", "-----BEGIN RSA PRIVATE KEY-----\nMIIB" + alnum(20) + "\n-----END RSA PRIVATE KEY-----"},
      {"google_api_key", "AIza" + alnum(35)},
      {"url_credentials", "https://bob:" + alnum(10) + "@"},
      {"generic_bearer", "Bearer " + alnum(20)},
      {"generic_api_key", "api_key=" + alnum(20)},
      {"generic_token", "token=" + alnum(24)},
      {"generic_password", "password=" + alnum(12)},
  };
}

TEST(Redact, RedactingAgainChangesNothing) {
  const std::string marker_jwt = "[REDACTED:jwt]";
  const std::vector<Case> cases = {
      // A marker is never the value of a new match.
      {"bearer value of a password", "password=Bearer 5678unr2utr2", "password=[REDACTED:generic_bearer]",
       {"generic_bearer"}},
      {"marker as a password", "password=" + marker_jwt, "password=" + marker_jwt, {}},
      {"marker as a token", "token: " + marker_jwt, "token: " + marker_jwt, {}},
      {"marker inside a bearer value", "Bearer " + alnum(4) + marker_jwt + alnum(4),
       "Bearer " + alnum(4) + marker_jwt + alnum(4), {}},
      // A name that is no pattern's makes no marker: plain text.
      {"unknown marker name", "password=[REDACTED:nope]", "[REDACTED:generic_password]", {"generic_password"}},
      // Text beside a marker is still searched.
      {"password after a marker", marker_jwt + "password=longenough",
       marker_jwt + "[REDACTED:generic_password]", {"generic_password"}},
      {"pem block up to a marker", "-----BEGIN PRIVATE KEY-----\nMIIB" + marker_jwt + "x",
       "[REDACTED:private_key_pem]" + marker_jwt + "x", {"private_key_pem"}},
      // A keyword glued to a secret starts at no word boundary until the
      // secret before it is replaced: it is redacted in the same call.
      {"token glued after an aws key", "AKIA" + upper(16) + "token=" + alnum(24),
       "[REDACTED:aws_access_key][REDACTED:generic_token]", {"aws_access_key", "generic_token"}},
      {"password glued after a github token", "x ghp_" + alnum(36) + "password=longenough y",
       "x [REDACTED:github_pat][REDACTED:generic_password] y", {"github_pat", "generic_password"}},
      {"url glued after a google key", "AIza" + alnum(34) + "_https://bob:pass@h",
       "[REDACTED:google_api_key][REDACTED:url_credentials]h", {"google_api_key", "url_credentials"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    expect_redaction(k.input, k.expected, k.names);
  }
  // Every sample, glued to and separated from every other: the second pass
  // never changes the first's result.
  for (const Sample& a : samples()) {
    for (const Sample& b : samples()) {
      for (const std::string& glue : {std::string(), std::string(" "), std::string("=")}) {
        const std::string input = a.secret + glue + b.secret;
        const std::string once = redact_secrets(input).text;
        EXPECT_EQ(redact_secrets(once).text, once) << input;
        EXPECT_EQ(once.find(a.secret), std::string::npos) << input;
      }
    }
  }
}

TEST(Redact, HeadReplacesASecretAcrossTheCutWhole) {
  constexpr std::size_t CUT = 4096;
  for (const Sample& s : samples()) {
    const std::string marker = "[REDACTED:" + s.name + "]";
    for (std::size_t before = 1; before < s.secret.size(); ++before) {
      // `before` bytes of the secret lie before the cut, the rest after it.
      const std::string filler = std::string(CUT - before - 1, 'x') + " ";
      const std::string text = filler + s.secret + " example.com tail";
      EXPECT_EQ(redacted_head(text, CUT), filler + marker) << s.name << " with " << before << " bytes before the cut";
    }
    // Wholly before the cut, and wholly after it.
    const std::string early = "a " + s.secret + " b";
    EXPECT_EQ(redacted_head(early + std::string(CUT, 'y'), early.size()), "a " + marker + " b") << s.name;
    EXPECT_EQ(redacted_head("a b " + s.secret, 4), "a b ") << s.name;
  }
  // Without secrets the head is the plain prefix; a cut past the end keeps all.
  EXPECT_EQ(redacted_head("plain text", 5), "plain");
  EXPECT_EQ(redacted_head("plain text", 100), "plain text");
  EXPECT_EQ(redacted_head("", 0), "");
}

TEST(Redact, Summary) {
  struct SummaryCase {
    std::string input;
    std::string summary;
  };
  const std::vector<SummaryCase> cases = {
      {"", ""},
      {"nothing", ""},
      {JWT, "redacted 1 secret: jwt"},
      {JWT + " " + JWT + " AKIA" + upper(16), "redacted 3 secrets: aws_access_key, jwt"},
      {"password=longenough token=" + alnum(20) + " " + JWT,
       "redacted 3 secrets: generic_password, generic_token, jwt"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(redact_secrets(k.input).summary(), k.summary) << k.input;
  }
}

TEST(Redact, TableHasThirteenPatternsInOrder) {
  std::vector<std::string> names;
  for (const auto& p : patterns()) {
    names.emplace_back(p.name);
    EXPECT_TRUE(p.regex->ok()) << p.name << ": " << p.regex->error();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"anthropic_oauth", "openai_api_key", "github_pat", "slack_token",
                                             "aws_access_key", "jwt", "private_key_pem", "google_api_key",
                                             "url_credentials", "generic_bearer", "generic_api_key",
                                             "generic_token", "generic_password"}));
}

TEST(Redact, SharedAcrossThreads) {
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (redact_secrets("Bearer " + alnum(20)).text == "[REDACTED:generic_bearer]") ++ok[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int v : ok) EXPECT_EQ(v, 50);
}

TEST(Redact, LongWordBeforeSchemeStaysLinear) {
  // A long run of word characters before "://" must not rescan the run once
  // per position.
  std::string input = std::string(200000, 'a') + "://user:pass@host";
  RedactionResult r = redact_secrets(input);
  EXPECT_EQ(r.redactions.size(), 1u);  // the run itself is the scheme
  std::string glued = "_" + std::string(200000, 'a') + "://user:pass@host";
  EXPECT_TRUE(redact_secrets(glued).redactions.empty());
}

}  // namespace
}  // namespace morvane::brain
