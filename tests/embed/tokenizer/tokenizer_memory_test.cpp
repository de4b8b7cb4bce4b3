// A tokenizer file from a model hub may be damaged or hostile: loading one
// takes at most ten times its size in memory whatever it holds, and a file
// past the stated size is refused before it is read.
//
// Each file is loaded in a fresh child process (this binary started again
// for the one case), which reports the growth of its peak resident memory
// over the resident memory before the load; so the figure is the load's
// alone, whatever other cases did.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/util/error.h"
#include "core/util/process.h"
#include "embed/tokenizer/tokenizer.h"
#include "support/temp_dir.h"

namespace morvane::embed {
namespace {

namespace fs = std::filesystem;

constexpr const char* CHILD_VARIABLE = "MORVANE_TOKENIZER_MEMORY_CASE";
constexpr const char* DIR_VARIABLE = "MORVANE_TOKENIZER_MEMORY_DIR";
// Each file is about this large: big enough that the load's own memory
// dwarfs what a process touches anyway, small enough to stay cheap.
constexpr std::size_t SIZE = 3 << 20;
// What the first load of any file may touch besides: code pages, the
// regex engine's and the Unicode tables' first use.
constexpr long ALLOWANCE_KIB = 6 * 1024;

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

// A short key made of `n` (distinct for distinct n).
std::string key_of(std::size_t n) {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string k;
  do {
    k += alphabet[n % 62];
    n /= 62;
  } while (n != 0);
  return k;
}

// 20,000 times U+2581, as Metaspace tokenizers write a word start.
std::string prefix_of_60000_bytes() {
  std::string s;
  for (int i = 0; i < 20000; ++i) s += "\u2581";
  return s;
}

// `size` letters of which no two texts share a long run.
std::string distinct_text(std::size_t n, std::size_t size) {
  std::string s;
  uint64_t x = n * 0x9E3779B97F4A7C15ull + 1;
  while (s.size() < size) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s += static_cast<char>('a' + x % 26);
  }
  return s;
}

// "[UNK]" as the only vocabulary of a WordPiece model, then `rest`.
std::string wordpiece_with(const std::string& rest) {
  return R"({"model":{"type":"WordPiece","unk_token":"[UNK]","vocab":{"[UNK]":0}})" + rest + "}";
}

// Appends `item(i)` joined by commas until the text reaches `size`.
std::string repeated(std::string head, const std::function<std::string(std::size_t)>& item, std::string tail,
                     std::size_t size = SIZE) {
  for (std::size_t i = 0; head.size() < size; ++i) {
    if (i > 0) head += ',';
    head += item(i);
  }
  return head + tail;
}

// A BPE model of many merges of distinct pairs of a small vocabulary, the
// two tokens of each merge separated by `space` (as written in the file).
std::string bpe_merges(const std::string& space) {
  std::string vocab = R"({"model":{"type":"BPE","vocab":{)";
  for (std::size_t i = 0; i < 400; ++i) vocab += "\"" + key_of(i) + "\":" + std::to_string(i) + ",";
  std::size_t next = 400;
  std::string merges;
  for (std::size_t a = 0; a < 400 && vocab.size() + merges.size() < SIZE; ++a) {
    for (std::size_t b = 0; b < 400 && vocab.size() + merges.size() < SIZE; ++b) {
      vocab += "\"" + key_of(a) + key_of(b) + "\":" + std::to_string(next++) + ",";
      merges += "\"" + key_of(a) + space + key_of(b) + "\",";
    }
  }
  vocab.back() = '}';
  merges.pop_back();
  return vocab + R"(,"merges":[)" + merges + "]}}";
}

struct HostileFile {
  const char* name;
  std::function<void(const fs::path& dir)> write;
};

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

void write_tokenizer(const fs::path& dir, const std::string& text) { write_file(dir / "tokenizer.json", text); }

const std::vector<HostileFile>& hostile_files() {
  static const std::vector<HostileFile> files = {
      {"one vocabulary token of the whole file",
       [](const fs::path& d) {
         write_tokenizer(d, R"({"model":{"type":"WordPiece","vocab":{"[UNK]":0,")" + std::string(SIZE, 'a') + R"(":1}}})");
       }},
      {"one escaped token",
       [](const fs::path& d) {
         std::string token;
         while (token.size() < SIZE) token += "\\u00e9\\ud83d\\ude00";
         write_tokenizer(d, R"({"model":{"type":"WordPiece","vocab":{"[UNK]":0,")" + token + R"(":1}}})");
       }},
      {"many short vocabulary tokens",
       [](const fs::path& d) {
         write_tokenizer(d, repeated(R"({"model":{"type":"WordPiece","vocab":{"[UNK]":0,)",
                                     [](std::size_t i) { return "\"" + key_of(i) + "\":" + std::to_string(i + 1); },
                                     "}}}"));
       }},
      {"many continuation tokens",
       [](const fs::path& d) {
         write_tokenizer(d, repeated(R"({"model":{"type":"WordPiece","vocab":{"[UNK]":0,)",
                                     [](std::size_t i) { return "\"##" + key_of(i) + "\":" + std::to_string(i + 1); },
                                     "}}}"));
       }},
      {"many BPE merges", [](const fs::path& d) { write_tokenizer(d, bpe_merges(" ")); }},
      {"many BPE merges with an escaped space", [](const fs::path& d) { write_tokenizer(d, bpe_merges("\\u0020")); }},
      {"many version lines among BPE merges",
       [](const fs::path& d) {
         write_tokenizer(d, repeated(R"({"model":{"type":"BPE","vocab":{"a":0},"merges":[)",
                                     [](std::size_t) { return R"("#version: 0.2")"; }, "]}}"));
       }},
      {"many Unigram pieces",
       [](const fs::path& d) {
         write_tokenizer(d, repeated(R"({"model":{"type":"Unigram","unk_id":0,"vocab":[["<unk>",0],)",
                                     [](std::size_t i) { return "[\"" + key_of(i) + "\",-1]"; }, "]}}"));
       }},
      {"many added tokens",
       [](const fs::path& d) {
         write_tokenizer(d, repeated(R"({"model":{"type":"WordPiece","vocab":{"[UNK]":0}},"added_tokens":[)",
                                     [](std::size_t i) { return R"({"content":")" + key_of(i) + "\"}"; }, "]}"));
       }},
      {"many special tokens in the map beside it",
       [](const fs::path& d) {
         write_tokenizer(d, wordpiece_with(""));
         write_file(d / "special_tokens_map.json",
                    repeated("{", [](std::size_t i) { return "\"" + key_of(i) + "\":\"" + key_of(i) + "\""; }, "}"));
       }},
      {"a wide array of numbers",
       [](const fs::path& d) {
         write_tokenizer(d, wordpiece_with(repeated(R"(,"extra":[)", [](std::size_t) { return "0"; }, "]")));
       }},
      {"a wide array of empty objects and arrays",
       [](const fs::path& d) {
         write_tokenizer(d, wordpiece_with(
                                repeated(R"(,"extra":[)", [](std::size_t i) { return i % 2 ? "{}" : "[]"; }, "]")));
       }},
      {"deep and wide nesting",
       [](const fs::path& d) {
         const std::string deep = std::string(100, '[') + std::string(100, ']');
         write_tokenizer(d, wordpiece_with(repeated(R"(,"extra":[)", [&](std::size_t) { return deep; }, "]")));
       }},
      {"a large precompiled charsmap",
       [](const fs::path& d) {
         // A trie of one unit, then replacement bytes, in base64.
         std::string blob = "BAAAAAAAAAA";
         blob += std::string(SIZE - blob.size() - 64, 'A');
         write_tokenizer(d, wordpiece_with(R"(,"normalizer":{"type":"Precompiled","precompiled_charsmap":")" + blob +
                                           "\"}"));
       }},
      {"many normalizers and pre-tokenizers",
       [](const fs::path& d) {
         const std::string normalizers = repeated(R"(,"normalizer":{"type":"Sequence","normalizers":[)",
                                                  [](std::size_t) { return R"({"type":"NFC"})"; }, "]}", SIZE / 2);
         const std::string pre_tokenizers =
             repeated(R"(,"pre_tokenizer":{"type":"Sequence","pretokenizers":[)",
                      [](std::size_t i) {
                        return i % 2 ? R"({"type":"ByteLevel"})" : R"({"type":"Split","pattern":{"Regex":"\\p{L}+"}})";
                      },
                      "]}", SIZE / 2);
         write_tokenizer(d, wordpiece_with(normalizers + pre_tokenizers));
       }},
      {"a template naming a long special token many times",
       [](const fs::path& d) {
         std::string ids = "0";
         for (int i = 0; i < 2000; ++i) ids += ",0";
         write_tokenizer(
             d, wordpiece_with(repeated(R"(,"post_processor":{"type":"TemplateProcessing","special_tokens":{"a":{"id":"a","ids":[)" +
                                            ids + R"(]}},"pair":[],"single":[)",
                                        [](std::size_t) { return R"({"SpecialToken":{"id":"a"}})"; }, "]}")));
       }},
      // A normalizer that puts 60,000 bytes before every normalized added
      // token: they may not take more than a quarter of the file together
      // once normalized. The file is kept small: without that bound it took a
      // thousand times its size.
      {"a long prefix before many normalized added tokens",
       [](const fs::path& d) {
         write_tokenizer(d, repeated(R"({"model":{"type":"WordPiece","vocab":{"[UNK]":0}},"normalizer":{"type":"Prepend","prepend":")" +
                                         prefix_of_60000_bytes() + R"("},"added_tokens":[)",
                                     [](std::size_t i) { return R"({"content":")" + key_of(i) + "\"}"; }, "]}",
                                     SIZE / 24));
       }},
      {"a replacement that grows every normalized added token sixty times",
       [](const fs::path& d) {
         write_tokenizer(d, repeated(R"({"model":{"type":"WordPiece","vocab":{"[UNK]":0}},"normalizer":{"type":"Replace","pattern":{"String":"a"},"content":")" +
                                         std::string(60, 'b') + R"("},"added_tokens":[)",
                                     [](std::size_t i) {
                                       return R"({"content":")" + std::string(1000, 'a') + key_of(i) + "\"}";
                                     },
                                     "]}"));
       }},
      // As many pattern bytes as the bound lets through, sharing nothing:
      // the matcher's largest shape.
      {"normalized added tokens up to the bound behind a long prefix",
       [](const fs::path& d) {
         std::string tokens;
         for (std::size_t i = 0; i < 12; ++i) tokens += std::string(i ? "," : "") + R"({"content":")" + key_of(i) + "\"}";
         const std::string head = R"({"model":{"type":"WordPiece","vocab":{"[UNK]":0}},"normalizer":{"type":"Prepend","prepend":")" +
                                  prefix_of_60000_bytes() + R"("},"added_tokens":[)" + tokens + R"(],"extra":")";
         write_tokenizer(d, head + std::string(SIZE - head.size(), 'x') + "\"}");
       }},
      {"long raw added tokens up to the bound",
       [](const fs::path& d) {
         std::string tokens;
         for (std::size_t i = 0; tokens.size() < SIZE / 4 - 2 * 4096; ++i) {
           tokens += std::string(i ? "," : "") + R"({"normalized":false,"content":")" + distinct_text(i, 4000) + "\"}";
         }
         const std::string head = R"({"model":{"type":"WordPiece","vocab":{"[UNK]":0}},"added_tokens":[)" + tokens +
                                  R"(],"extra":")";
         write_tokenizer(d, head + std::string(SIZE - head.size(), 'x') + "\"}");
       }},
      {"many Unigram pieces beside long raw added tokens up to the bound",
       [](const fs::path& d) {
         std::string tokens;
         for (std::size_t i = 0; tokens.size() < SIZE / 4 - 2 * 4096; ++i) {
           tokens += std::string(i ? "," : "") + R"({"normalized":false,"content":")" + distinct_text(i, 4000) + "\"}";
         }
         write_tokenizer(d, repeated(R"({"added_tokens":[)" + tokens + R"(],"model":{"type":"Unigram","unk_id":0,"vocab":[["<unk>",0],)",
                                     [](std::size_t i) { return "[\"" + key_of(i) + "\",-1]"; }, "]}}"));
       }},
      // Normalising a text at once takes up to forty times its size on the
      // way (U+FDFA becomes eighteen characters under NFKC).
      {"one long normalized added token that NFKC grows eleven times",
       [](const fs::path& d) {
         std::string token;
         while (token.size() < SIZE - 200) token += "\ufdfa";
         write_tokenizer(d, R"({"model":{"type":"WordPiece","vocab":{"[UNK]":0}},"normalizer":{"type":"NFKC"},"added_tokens":[{"content":")" +
                                token + "\"}]}");
       }},
      {"normalized added tokens within the bound that NFKC grows eleven times",
       [](const fs::path& d) {
         std::string token;
         while (token.size() < 180000) token += "\ufdfa";
         std::string tokens;
         for (std::size_t i = 0; i < 4; ++i) tokens += std::string(i ? "," : "") + R"({"content":")" + token + key_of(i) + "\"}";
         const std::string head = R"({"model":{"type":"WordPiece","vocab":{"[UNK]":0}},"normalizer":{"type":"NFKC"},"added_tokens":[)" +
                                  tokens + R"(],"extra":")";
         write_tokenizer(d, head + std::string(SIZE - head.size(), 'x') + "\"}");
       }},
  };
  return files;
}

// In the child: writes the case's files, loads them and exits 0 when the
// peak grew by at most ten times their size (plus the allowance).
[[noreturn]] void measure_in_child(const HostileFile& file, const fs::path& dir) {
  file.write(dir);
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(dir)) bytes += entry.file_size();
  const long before = status_kib("VmRSS");
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak starts over here
  std::string outcome = "loaded";
  try {
    Tokenizer::from_files(dir);
  } catch (const Error& e) {
    outcome = std::string("refused: ") + e.what();
  }
  const long growth = status_kib("VmHWM") - before;
  const long bound = static_cast<long>(10 * bytes / 1024) + ALLOWANCE_KIB;
  std::fprintf(stderr, "%s: %ju bytes, peak grew %ld KiB (bound %ld KiB), %s\n", file.name, bytes, growth, bound,
               outcome.substr(0, 200).c_str());
  std::fflush(stderr);
  ::_exit(growth <= bound ? 0 : 1);
}

TEST(TokenizerMemory, HostileFilesLoadWithinTenTimesTheirSize) {
  const char* which = std::getenv(CHILD_VARIABLE);
  if (which != nullptr) {
    for (const HostileFile& f : hostile_files()) {
      if (f.name == std::string(which)) measure_in_child(f, std::getenv(DIR_VARIABLE));
    }
    ::_exit(2);
  }
  for (const HostileFile& f : hostile_files()) {
    SCOPED_TRACE(f.name);
    testing::TempDir dir;
    util::ProcessOptions options;
    options.argv = {"/proc/self/exe", "--gtest_filter=TokenizerMemory.HostileFilesLoadWithinTenTimesTheirSize"};
    options.env_set = {std::string(CHILD_VARIABLE) + "=" + f.name, std::string(DIR_VARIABLE) + "=" + dir.path().string(),
                       // Freed memory is reused at once, as without the
                       // address sanitizer.
                       "ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0"};
    options.timeout = std::chrono::seconds(300);
    const util::ProcessResult result = util::run_process(options);
    EXPECT_TRUE(result.success()) << "exit " << result.exit_code << "\n" << result.err;
    std::printf("%s", result.err.c_str());
  }
}

TEST(TokenizerMemory, FilesPastTheLimitAreRefusedBeforeTheyAreRead) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "tokenizer.json") << R"({"model":{"type":"WordPiece","vocab":{"[UNK]":0}}})";
  ASSERT_NO_THROW(Tokenizer::from_files(dir.path()));
  struct Case {
    const char* file;
    std::uintmax_t size;
    const char* message;
  } cases[] = {
      {"tokenizer.json", MAX_TOKENIZER_FILE_BYTES + 1,
       "tokenizer: tokenizer.json has 134217729 bytes; a tokenizer file may have at most 134217728 (128 MiB)"},
      {"special_tokens_map.json", std::uintmax_t{1} << 40,
       "tokenizer: special_tokens_map.json has 1099511627776 bytes; a tokenizer file may have at most 134217728 "
       "(128 MiB)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    testing::TempDir big;
    std::ofstream(big.path() / "tokenizer.json") << R"({"model":{"type":"WordPiece","vocab":{"[UNK]":0}}})";
    std::ofstream(big.path() / c.file) << "{}";
    // Sparse: the size is there, the bytes are not.
    fs::resize_file(big.path() / c.file, c.size);
    try {
      Tokenizer::from_files(big.path());
      ADD_FAILURE() << "loaded";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Files at the limit are read (the limit itself is not past it).
  EXPECT_NO_THROW(check_tokenizer_file_size("tokenizer.json", MAX_TOKENIZER_FILE_BYTES));
}

}  // namespace
}  // namespace morvane::embed
