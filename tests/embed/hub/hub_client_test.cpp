/*
 * Drives the hub client against in-process loopback servers and checks what ends up on disk: blobs
 * named by etag, snapshot symlinks under a commit, refs/main, and partial files kept for a resume.
 * Most download tests give StandInHub a handler, point settings_for at its address and a fresh
 * TempDir, call get, then compare the cache folder and the requests the server recorded. Handlers
 * run on the server's thread, so whatever they capture has to outlive the server. Later tests call
 * the name checks, the cache and the environment settings directly, with no server.
 */
#include "embed/hub/hub_client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "core/util/error.h"
#include "core/util/locked_file.h"
#include "embed/hub/hub_names.h"
#include "embed/hub/stand_in_hub.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace morvane::embed::hub {
namespace {

namespace fs = std::filesystem;
using morvane::test::file_reply;
using morvane::test::HubReply;
using morvane::test::HubRequest;
using morvane::test::StandInHub;
using morvane::testing::ScopedEnv;
using morvane::testing::TempDir;

// Both are 40 hex digits, the form is_valid_commit accepts. They differ so that a ref can name a
// valid commit under which nothing is stored.
const std::string COMMIT = "0123456789abcdef0123456789abcdef01234567";
const std::string COMMIT2 = "89abcdef0123456789abcdef0123456789abcdef";
const std::string REPO = "acme/tiny-model";

// Gives 64 lowercase hex digits, used as the etag wherever the client is to check content against
// its name. The high half of a byte comes first: 0xa5 gives "a" (10), then "5".
std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  static const char* digits = "0123456789abcdef";
  for (unsigned i = 0; i < n; ++i) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

// A file that cannot be opened reads as an empty string, so a comparison with non-empty content
// fails instead of throwing.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

HubSettings settings_for(const fs::path& cache, const std::string& endpoint, std::optional<std::string> token = {}) {
  HubSettings s;
  s.cache_dir = cache;
  s.endpoint = endpoint;
  s.token = std::move(token);
  // Bounds against a hang only: the stand-in hub answers at once, but a
  // loaded machine may hold it back for seconds.
  s.timeouts.connect = morvane::testing::HANG_GUARD;
  s.timeouts.low_speed_time = morvane::testing::HANG_GUARD;
  return s;
}

// With the error code, a folder that does not exist gives an empty list, which the failed-download
// cases rely on. The order is whatever the file system returns, so sort before comparing several
// names.
std::vector<std::string> blob_names(const fs::path& repo_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(repo_dir / "blobs", ec)) out.push_back(e.path().filename().string());
  return out;
}

// The hub with one file per route kind, and a content host on a second port.
struct TwoHosts {
  std::string tokenizer = R"({"model":{"type":"WordPiece"}})";
  std::string config = R"({"pad_token_id":0})";
  std::string model = std::string(3000, 'm') + "weights";
  // Computed from model, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string model_etag = sha256_hex(model);
  // These two etags have 40 characters and are not hashes of the texts above. The files must still
  // download, so the client may use such an etag as a name but not hold the content's SHA-256
  // against it.
  std::string tokenizer_etag = "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678";
  std::string config_etag = "c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00";

  // Declared before hub, whose handler calls cdn.url(), so it starts first and is destroyed last.
  // Both handlers hold this, so the struct must stay where it was built. The empty commit and etag
  // leave those headers out, and the client has to take them from the redirect.
  StandInHub cdn{[this](const HubRequest& r) -> HubReply {
    if (r.target.starts_with("/blob/model?sig=")) return file_reply(r, model, "", "");
    return HubReply{404, {}, "no"};
  }};
  StandInHub hub{[this](const HubRequest& r) -> HubReply {
    const std::string base = "/" + REPO + "/resolve/main/";
    if (r.target == base + "tokenizer.json") return file_reply(r, tokenizer, COMMIT, tokenizer_etag);
    // A renamed repository: a relative redirect on the same host.
    if (r.target == base + "config.json") {
      return HubReply{307, {{"Location", "/acme/renamed/resolve/main/config.json"}}, ""};
    }
    if (r.target == "/acme/renamed/resolve/main/config.json") return file_reply(r, config, COMMIT, config_etag);
    // Large files live on the content host: an absolute redirect to another
    // port, carrying the commit and the linked ETag itself.
    if (r.target == base + "onnx/model.onnx") {
      // The plain ETag differs from the linked one on purpose: the blob must be stored under the
      // linked one, which is the hash of the content.
      return HubReply{302,
                      {{"Location", cdn.url() + "/blob/model?sig=abc"},
                       {"X-Repo-Commit", COMMIT},
                       {"X-Linked-Etag", "\"" + model_etag + "\""},
                       {"ETag", "\"ignored0\""}},
                      ""};
    }
    return HubReply{404, {}, "Entry not found"};
  }};
};

TEST(HubClient, DownloadsIntoTheHubCacheLayout) {
  TempDir dir;
  TwoHosts hosts;
  HubClient client(settings_for(dir.path(), hosts.hub.url(), "secret-token"));

  fs::path tok = client.get(REPO, "tokenizer.json");
  fs::path cfg = client.get(REPO, "config.json");
  fs::path mdl = client.get(REPO, "onnx/model.onnx");

  fs::path repo = dir.path() / "models--acme--tiny-model";
  EXPECT_EQ(tok, repo / "snapshots" / COMMIT / "tokenizer.json");
  EXPECT_EQ(mdl, repo / "snapshots" / COMMIT / "onnx" / "model.onnx");
  EXPECT_EQ(read(tok), hosts.tokenizer);
  EXPECT_EQ(read(cfg), hosts.config);
  EXPECT_EQ(read(mdl), hosts.model);
  // The links are relative to their own folder. From snapshots/<commit>/ two steps up reach the
  // repository folder, and the onnx/ subfolder needs a third.
  EXPECT_EQ(fs::read_symlink(tok), fs::path("../../blobs/" + hosts.tokenizer_etag));
  EXPECT_EQ(fs::read_symlink(mdl), fs::path("../../../blobs/" + hosts.model_etag));
  EXPECT_EQ(read(repo / "blobs" / hosts.model_etag), hosts.model);
  EXPECT_EQ(read(repo / "refs" / "main"), COMMIT);
  auto blobs = blob_names(repo);
  std::sort(blobs.begin(), blobs.end());
  std::vector<std::string> expected = {hosts.tokenizer_etag, hosts.config_etag, hosts.model_etag};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(blobs, expected);  // no temporary files left behind

  // The token goes to the hub (over loopback) and never to the content host.
  for (const HubRequest& r : hosts.hub.requests()) {
    EXPECT_EQ(r.headers.at("authorization"), "Bearer secret-token") << r.target;
  }
  // Without this, the loop below would also pass if the content host had not been asked at all.
  ASSERT_FALSE(hosts.cdn.requests().empty());
  for (const HubRequest& r : hosts.cdn.requests()) EXPECT_FALSE(r.has_header("authorization")) << r.target;
}

TEST(HubClient, SecondLoadUsesTheCacheWithTheHubStopped) {
  TempDir dir;
  fs::path first;
  std::string endpoint;
  {
    TwoHosts hosts;
    endpoint = hosts.hub.url();
    first = HubClient(settings_for(dir.path(), endpoint)).get(REPO, "onnx/model.onnx");
  }
  // Both servers are gone: nothing listens on these ports any more.
  HubClient again(settings_for(dir.path(), endpoint));
  // An unreachable endpoint makes any request fail, so a result here can come only from the cache.
  EXPECT_EQ(again.get(REPO, "onnx/model.onnx"), first);
  EXPECT_EQ(again.cache().lookup(REPO, "onnx/model.onnx"), first);
  EXPECT_FALSE(again.cache().lookup(REPO, "tokenizer.json"));
  // This file was not fetched while the hub ran. The failed download has to surface as an Error,
  // not as an empty path.
  EXPECT_THROW(again.get(REPO, "tokenizer.json"), Error);
}

TEST(HubClient, ConcurrentFetchesOfOneFileAgree) {
  TempDir dir;
  TwoHosts hosts;
  // Sized up front so that each thread writes its own element and nothing reallocates. No lock is
  // needed, because the joins come before the first read.
  std::vector<fs::path> paths(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    threads.emplace_back([&, i] {
      paths[i] = HubClient(settings_for(dir.path(), hosts.hub.url())).get(REPO, "onnx/model.onnx");
    });
  }
  for (auto& t : threads) t.join();
  for (const fs::path& p : paths) EXPECT_EQ(p, paths[0]);
  EXPECT_EQ(read(paths[0]), hosts.model);
  // Whichever thread finishes first, one complete blob remains, and the others leave no temporary
  // beside it.
  EXPECT_EQ(blob_names(dir.path() / "models--acme--tiny-model"), std::vector<std::string>{hosts.model_etag});
}

TEST(HubClient, MissingFileIsAnErrorNamingTheStatus) {
  TempDir dir;
  TwoHosts hosts;
  HubClient client(settings_for(dir.path(), hosts.hub.url()));
  try {
    client.get(REPO, "onnx/absent.onnx");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    // The whole message is compared, so the order of repository, file and status is part of what
    // callers may rely on.
    EXPECT_EQ(std::string(e.what()), "download acme/tiny-model/onnx/absent.onnx: HTTP 404");
  }
}

TEST(HubClient, UnsafeAnswersAreRefusedBeforeTouchingTheCache) {
  struct Case {
    const char* name;
    std::string commit;
    std::string etag;
    const char* message_part;
  } cases[] = {
      {"commit with a path", "../x", "abc123", "refusing commit \"../x\""},
      {"short commit", "abc", "abc123", "refusing commit"},
      {"commit of 40 non-hex", std::string(40, 'z'), "abc123", "refusing commit"},
      {"no commit", "", "abc123", "the hub sent no commit"},
      {"etag with a path", COMMIT, "../../etc", "refusing etag"},
      {"etag with a slash", COMMIT, "ab/cd", "refusing etag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // file_reply leaves out the commit header when the value is empty, which is how the "no
    // commit" case arises. It also puts quotes around the etag, so the client sees "../../etc" in
    // the usual quoted form.
    StandInHub hub([&](const HubRequest& r) { return file_reply(r, "content", c.commit, c.etag); });
    HubClient client(settings_for(dir.path(), hub.url()));
    try {
      client.get(REPO, "tokenizer.json");
      ADD_FAILURE() << "expected an error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
    // The refusal has to come before any snapshot folder is made, since the commit would become
    // part of that path.
    EXPECT_FALSE(fs::exists(dir.path() / "models--acme--tiny-model" / "snapshots"));
    EXPECT_FALSE(fs::exists(dir.path() / "x"));
  }
}

TEST(HubClient, BadTransfersNeverLandInBlobs) {
  // The handlers below spoil a reply only when its status is 200, that is, for the download
  // itself. The one-byte metadata request is answered 206 with the true total of 5000, and the
  // client must judge the download by that.
  const std::string content(5000, 'w');
  const std::string etag = sha256_hex(content);
  struct Case {
    const char* name;
    std::function<HubReply(const HubRequest&)> reply;
    std::size_t kept;  // bytes left in blobs/<etag>.incomplete for a resume; 0: no file at all
  } cases[] = {
      {"connection cut short",
       [&](const HubRequest& r) {
         // Content-Length still says 5000, but the connection closes after 1200 bytes of the body.
         // Those bytes are a good prefix, so they are kept.
         HubReply reply = file_reply(r, content, COMMIT, etag);
         if (reply.status == 200) reply.send_only = 1200;
         return reply;
       },
       1200},
      {"complete but shorter than announced",
       [&](const HubRequest& r) {
         // Here Content-Length itself says 4000, so the HTTP transfer is complete in its own
         // terms. Only the total of 5000 from the metadata request shows that 1000 bytes are
         // missing.
         HubReply reply = file_reply(r, content, COMMIT, etag);
         if (reply.status == 200) reply.body.resize(4000);
         return reply;
       },
       4000},
      {"longer than announced",
       [&](const HubRequest& r) {
         // 5005 bytes are sent where 5000 were announced. A file that is too long cannot be
         // completed by a resume, so nothing is kept.
         HubReply reply = file_reply(r, content, COMMIT, etag);
         if (reply.status == 200) reply.body += "extra";
         return reply;
       },
       0},
      {"content does not match its sha256 etag",
       [&](const HubRequest& r) {
         // The length is right and one byte differs, so only the hash can tell. Keeping these
         // bytes would spoil the next attempt as well.
         HubReply reply = file_reply(r, content, COMMIT, etag);
         if (reply.status == 200) reply.body[10] = 'x';
         return reply;
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    StandInHub hub(c.reply);
    HubClient client(settings_for(dir.path(), hub.url()));
    EXPECT_THROW(client.get(REPO, "onnx/model.onnx"), Error);
    std::vector<std::string> expected;
    if (c.kept > 0) expected.push_back(etag + ".incomplete");
    fs::path repo = dir.path() / "models--acme--tiny-model";
    EXPECT_EQ(blob_names(repo), expected);
    // The kept bytes must be an exact prefix of the content, or a later resume would build a wrong
    // file.
    if (c.kept > 0) EXPECT_EQ(read(repo / "blobs" / (etag + ".incomplete")), content.substr(0, c.kept));
    EXPECT_FALSE(client.cache().lookup(REPO, "onnx/model.onnx"));
  }
}

// The downloads a hub saw (not the one-byte metadata requests), by their
// Range header ("" for none).
std::vector<std::string> download_ranges(const StandInHub& hub) {
  // The order of arrival is kept, so a resume that was given up shows as its range followed by "".
  std::vector<std::string> out;
  for (const HubRequest& r : hub.requests()) {
    auto range = r.headers.find("range");
    if (range != r.headers.end() && range->second == "bytes=0-0") continue;
    out.push_back(range == r.headers.end() ? "" : range->second);
  }
  return out;
}

void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, flushed and closed at the end of the statement, so the data is in
  // the file before a client looks for it.
  std::ofstream(p, std::ios::binary) << data;
}

TEST(HubClient, APartialDownloadResumesOrStartsOverAsTheServerAllows) {
  std::string content;
  // The fixed seed makes runs repeatable. Random letters make misplaced bytes visible, while one
  // repeated letter would look right at any offset.
  std::mt19937 gen(5);
  for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + gen() % 26);
  const std::string etag = sha256_hex(content);
  std::string wrong_prefix = content.substr(0, 70000);
  // Flips one bit and leaves the length at 70000. The hub then sends the rest as asked, and only
  // the hash of the whole file shows that the prefix is wrong, so the client has to start over
  // with a second download.
  wrong_prefix[123] ^= 1;
  struct Case {
    const char* name;
    std::string partial;  // blobs/<etag>.incomplete before the fetch
    bool honours_ranges;
    bool wrong_offset;  // answers a range with 206 from the first byte
    // The download requests expected, in order, with "" for the whole file. The list is empty when
    // the kept bytes are already complete: the metadata request is then enough.
    std::vector<std::string> ranges;
  } cases[] = {
      {"the hub sends the rest", content.substr(0, 70000), true, false, {"bytes=70000-"}},
      {"the hub ignores the range", content.substr(0, 70000), false, false, {"bytes=70000-"}},
      {"the hub answers another range", content.substr(0, 70000), true, true, {"bytes=70000-", ""}},
      {"the kept bytes are not the file's", wrong_prefix, true, false, {"bytes=70000-", ""}},
      {"the kept bytes are the whole file", content, true, false, {}},
      {"more bytes kept than the file has", content + "junk", true, false, {""}},
      {"nothing kept", "", true, false, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    StandInHub hub([&](const HubRequest& r) {
      HubRequest plain = r;
      auto range = r.headers.find("range");
      bool metadata = range != r.headers.end() && range->second == "bytes=0-0";
      // Only this copy loses the header, so file_reply sends the whole file with status 200. The
      // hub's own record still holds what the client asked for, which download_ranges reads. One
      // request has to do: the client must take the full body as a fresh start, not append it.
      if (!metadata && !c.honours_ranges) plain.headers.erase("range");
      HubReply reply = file_reply(plain, content, COMMIT, etag);
      if (!metadata && c.wrong_offset && reply.status == 206) {
        // file_reply appends Content-Range last, so back() is that header. A resume at 70000 is
        // now answered with "bytes 0-299999/300000" and the full body; appended to the kept bytes
        // it would make 370000, so the client has to notice the offset and ask again.
        reply.headers.back().second = "bytes 0-" + std::to_string(content.size() - 1) + "/" +
                                      std::to_string(content.size());
        reply.body = content;
      }
      return reply;
    });
    fs::path repo = dir.path() / "models--acme--tiny-model";
    if (!c.partial.empty()) write_file(repo / "blobs" / (etag + ".incomplete"), c.partial);
    HubClient client(settings_for(dir.path(), hub.url()));
    EXPECT_EQ(read(client.get(REPO, "onnx/model.onnx")), content);
    EXPECT_EQ(download_ranges(hub), c.ranges);
    // The finished blob replaces the partial file; no ".incomplete" name may remain.
    EXPECT_EQ(blob_names(repo), std::vector<std::string>{etag});
  }
}

TEST(HubClient, ADownloadKilledMidwayResumesWhereItStopped) {
  const std::string content(400000, 'k');
  const std::string etag = sha256_hex(content);
  constexpr std::size_t SENT = 150000;
  StandInHub hub([&](const HubRequest& r) {
    HubReply reply = file_reply(r, content, COMMIT, etag);
    // The metadata request and the later resume carry a range and get 206, so neither of them
    // stalls.
    if (reply.status == 200) {
      // The first download stalls after SENT bytes, until its client dies.
      reply.send_only = SENT;
      reply.hold_open = true;
    }
    return reply;
  });
  TempDir dir;
  fs::path blobs = dir.path() / "models--acme--tiny-model" / "blobs";
  // The file the downloader writes into, once it holds all the hub sent.
  auto holds_what_was_sent = [&] {
    // The error code covers a folder the child has not made yet, and a file that vanishes before
    // file_size, which then returns a value other than SENT.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(blobs, ec)) {
      if (e.path().extension() == ".incomplete" && fs::file_size(e.path(), ec) == SENT) return true;
    }
    return false;
  };
  // The child gets a copy of this thread alone, so the hub goes on serving from the parent. It has
  // to leave through _exit: returning would run the destructors of dir and hub and carry on with
  // the test run in a second process.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HubSettings patient = settings_for(dir.path(), hub.url());
    patient.timeouts.low_speed_time = std::chrono::seconds(3600);  // stalls until killed
    try {
      HubClient(patient).get(REPO, "onnx/model.onnx");
    } catch (...) {
    }
    ::_exit(0);
  }
  // Wait until the child holds exactly what the hub sent, then kill it.
  while (!holds_what_was_sent()) {
    int status = 0;
    // With WNOHANG, 0 means the child is still running. Without this check, a child that failed
    // early would leave the loop spinning for ever.
    ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the downloader ended early";
    std::this_thread::yield();
  }
  // SIGKILL cannot be caught, so the client has no chance to tidy up. The child's socket closes
  // with it, which releases the hub from the held connection and lets it serve the next client.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  HubClient client(settings_for(dir.path(), hub.url()));
  EXPECT_EQ(read(client.get(REPO, "onnx/model.onnx")), content);
  // The second request starts at byte 150000, so the first 150000 bytes were taken from the killed
  // process's file and not sent again.
  EXPECT_EQ(download_ranges(hub), (std::vector<std::string>{"", "bytes=150000-"}));
  EXPECT_EQ(blob_names(dir.path() / "models--acme--tiny-model"), std::vector<std::string>{etag});
}

TEST(HubClient, TemporariesOfWritersThatAreGoneAreRemoved) {
  TempDir dir;
  const std::string content = "model bytes";
  const std::string etag = sha256_hex(content);
  StandInHub hub([&](const HubRequest& r) { return file_reply(r, content, COMMIT, etag); });
  fs::path blobs = dir.path() / "models--acme--tiny-model" / "blobs";
  const std::string other = sha256_hex("another file");
  const std::string own_pid = std::to_string(::getpid());
  // Left by writers that are gone, whatever process id their names carry
  // (ids are reused: ours is alive, yet nothing holds that file).
  for (const std::string& name : {std::string("0123456789abcdef.4242.incomplete"), etag + "." + own_pid + "-7.incomplete"}) {
    write_file(blobs / name, "half");
  }
  // Still needed: a private file being written right now, a partial
  // download of another blob kept for its resume, and things that are not
  // ours to remove.
  util::LockedFile live = util::LockedFile::create_unique(blobs, etag + ".", ".incomplete");
  write_file(blobs / (other + ".incomplete"), "resume me");
  write_file(dir.path() / "outside", "keep");
  // This link and the directory after it match the name pattern of an abandoned temporary but are
  // not regular files. Both must survive, and so must the file the link points to.
  fs::create_symlink(dir.path() / "outside", blobs / "ffff.1.incomplete");
  fs::create_directory(blobs / "eeee.2.incomplete");

  HubClient client(settings_for(dir.path(), hub.url()));
  EXPECT_EQ(read(client.get(REPO, "onnx/model.onnx")), content);
  auto names = blob_names(dir.path() / "models--acme--tiny-model");
  std::sort(names.begin(), names.end());
  // The new blob and four survivors; the two files holding "half" are gone.
  std::vector<std::string> expected = {etag, live.path().filename().string(), other + ".incomplete",
                                       "eeee.2.incomplete", "ffff.1.incomplete"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_EQ(read(dir.path() / "outside"), "keep");
}

TEST(HubClient, TokenTravelsOnlyToTheHubOverHttpsOrLoopback) {
  struct Case {
    const char* url;
    const char* endpoint;
    bool allowed;
  } cases[] = {
      {"https://huggingface.co/a/b/resolve/main/x", "https://huggingface.co", true},
      {"https://cdn-lfs.huggingface.co/blob", "https://huggingface.co", false},
      {"http://huggingface.co/a", "https://huggingface.co", false},
      {"https://huggingface.co:8443/a", "https://huggingface.co", false},
      {"http://mirror.example/a", "http://mirror.example", false},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080", true},
      {"http://127.0.0.1:8081/a", "http://127.0.0.1:8080", false},
      {"http://localhost:8080/a", "http://localhost:8080", true},
      {"http://localhost:8080/a", "http://127.0.0.1:8080", false},
      {"ftp://127.0.0.1/a", "ftp://127.0.0.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(may_send_token(c.url, c.endpoint), c.allowed) << c.url << " " << c.endpoint;
}

TEST(HubClient, TokenGoesToALoopbackHubNamedLocalhost) {
  TempDir dir;
  StandInHub hub([](const HubRequest& r) { return file_reply(r, "x", COMMIT, "abc"); });
  // "localhost" is loopback too; an endpoint named differently from the
  // request's origin never gets the token.
  HubClient client(settings_for(dir.path(), "http://localhost:" + std::to_string(hub.port()), "tok"));
  client.get(REPO, "config.json");
  ASSERT_FALSE(hub.requests().empty());
  EXPECT_EQ(hub.requests()[0].headers.at("authorization"), "Bearer tok");
}

TEST(HubClient, InvalidNamesFailWithoutNetwork) {
  TempDir dir;
  HubClient client(settings_for(dir.path(), "http://127.0.0.1:9"));
  EXPECT_THROW(client.get("no-slash", "model.onnx"), Error);
  EXPECT_THROW(client.get("../etc", "model.onnx"), Error);
  EXPECT_THROW(client.get(REPO, "../model.onnx"), Error);
  // The cache folder is still empty, so a refused name leaves no trace on disk.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(HubNames, RepositoryNames) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"BAAI/bge-m3", true},       {"Xenova/bge-small-en-v1.5", true}, {"a/b", true},
      {"owner/name_with.dots", true}, {"", false},                    {"noslash", false},
      {"a/b/c", false},            {"../x", false},                  {"a/..", false},
      {"a/b..c", false},           {"/b", false},                    {"a/", false},
      {"a b/c", false},            {" Owner/Repo", false},           {"a/%2e%2e", false},
  };
  // A name is two non-empty parts around one slash. Two dots in a row, spaces and percent signs
  // are refused, because the name becomes part of a URL and of a folder name; single dots, as in
  // "v1.5", are fine.
  for (const Case& c : cases) EXPECT_EQ(is_valid_repo_name(c.name), c.valid) << c.name;
}

TEST(HubNames, CommitsEtagsAndFiles) {
  EXPECT_TRUE(is_valid_commit(COMMIT));
  EXPECT_TRUE(is_valid_commit("ABCDEF0123456789ABCDEF0123456789ABCDEF01"));
  EXPECT_FALSE(is_valid_commit(COMMIT + "0"));
  EXPECT_FALSE(is_valid_commit("../x"));

  // Quotes and the weak mark W/ are stripped, so three spellings give one blob name. What is left
  // must not be empty, too long or contain "-", "." or "/", since it is used as a file name.
  EXPECT_EQ(etag_blob_name("\"abc123\""), "abc123");
  EXPECT_EQ(etag_blob_name("W/\"abc123\""), "abc123");
  EXPECT_EQ(etag_blob_name("abc123"), "abc123");
  EXPECT_FALSE(etag_blob_name("\"\""));
  EXPECT_FALSE(etag_blob_name("\"ab-c\""));
  EXPECT_FALSE(etag_blob_name("\"../x\""));
  EXPECT_FALSE(etag_blob_name(std::string(129, 'a')));

  EXPECT_TRUE(is_valid_repo_file("onnx/model.onnx"));
  EXPECT_TRUE(is_valid_repo_file("onnx/Constant_7_attr__value"));
  EXPECT_FALSE(is_valid_repo_file("onnx//model.onnx"));
  EXPECT_FALSE(is_valid_repo_file("/model.onnx"));
  EXPECT_FALSE(is_valid_repo_file("onnx/../../x"));
  EXPECT_FALSE(is_valid_repo_file("model.onnx/"));
  // The slash becomes "--", so owner and name share a single folder level.
  EXPECT_EQ(repo_folder_name("BAAI/bge-m3"), "models--BAAI--bge-m3");
}

TEST(HubCache, RefsMainThatIsNoCommitIsIgnored) {
  TempDir dir;
  HubCache cache(dir.path());
  fs::path src = dir.path() / "src.bin";
  std::ofstream(src) << "data";
  // No write_main_ref call comes before the first lookup, so storing the file has to be enough for
  // it to be found.
  fs::path link = cache.store_file(REPO, COMMIT, "onnx/model.onnx", "abc", src);
  EXPECT_EQ(cache.lookup(REPO, "onnx/model.onnx"), link);
  // A hostile or damaged ref must not steer lookups outside snapshots/.
  std::ofstream(dir.path() / "models--acme--tiny-model" / "refs" / "main") << "../../..";
  EXPECT_FALSE(cache.lookup(REPO, "onnx/model.onnx"));
  cache.write_main_ref(REPO, COMMIT2);
  EXPECT_FALSE(cache.lookup(REPO, "onnx/model.onnx"));  // another commit: not cached
  // Pointing the ref back makes the file visible again: a bad ref hides cached files but does not
  // remove them.
  cache.write_main_ref(REPO, COMMIT);
  EXPECT_EQ(cache.lookup(REPO, "onnx/model.onnx"), link);
}

class HubEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the variables that choose the folders and the endpoint, so the settings of the
    // machine running the tests cannot leak in.
    for (const char* name : {"HF_HOME", "HF_ENDPOINT", "MORVANE_MODEL_CACHE_DIR", "HOME"}) env_.unset(name);
  }
  ScopedEnv env_;
};

TEST_F(HubEnv, SettingsFollowHfHomeEndpointAndTokenFile) {
  TempDir dir;
  ::setenv("HOME", (dir.path() / "home").c_str(), 1);
  HubSettings plain = hub_settings_from_env();
  EXPECT_EQ(plain.cache_dir, dir.path() / "home" / ".cache" / "huggingface" / "hub");
  EXPECT_EQ(plain.endpoint, "https://huggingface.co");
  EXPECT_FALSE(plain.token);
  // With only HOME set, the engine has a cache folder of its own, apart from the shared one.
  EXPECT_EQ(engine_hub_settings_from_env().cache_dir, dir.path() / "home" / ".cache" / "morvane" / "models");
  ::setenv("MORVANE_MODEL_CACHE_DIR", (dir.path() / "own").c_str(), 1);
  EXPECT_EQ(engine_hub_settings_from_env().cache_dir, dir.path() / "own");

  ::setenv("HF_HOME", (dir.path() / "hf").c_str(), 1);
  ::setenv("HF_ENDPOINT", "http://127.0.0.1:1234/", 1);
  fs::create_directories(dir.path() / "hf");
  std::ofstream(dir.path() / "hf" / "token") << "  hf_tok \n";
  HubSettings hub = hub_settings_from_env();
  // The shared settings add "hub" below HF_HOME. The final slash of the endpoint is dropped, and
  // the blanks and newline around the token are trimmed.
  EXPECT_EQ(hub.cache_dir, dir.path() / "hf" / "hub");
  EXPECT_EQ(hub.endpoint, "http://127.0.0.1:1234");
  EXPECT_EQ(hub.token, "hf_tok");
  HubSettings engine = engine_hub_settings_from_env();
  // HF_HOME wins over MORVANE_MODEL_CACHE_DIR, which is still set here, and the engine uses the
  // folder itself without adding "hub".
  EXPECT_EQ(engine.cache_dir, dir.path() / "hf");
  EXPECT_EQ(engine.token, "hf_tok");
}

}  // namespace
}  // namespace morvane::embed::hub
