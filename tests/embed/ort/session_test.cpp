/*
 * Runs small fixture models through Session and checks the log lines, the described inputs and
 * outputs, the returned tensors and the OrtError raised when a load or a run fails. Tensor values
 * are predicted with a formula instead of stored numbers. The external data tests cover the
 * helpers that read data locations from the model bytes and judge whether a location stays inside
 * the model's folder, a rule that Session::open also enforces.
 */
#include "embed/ort/session.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "embed/ort/external_data.h"
#include "embed/ort/runtime.h"
#include "fixtures/models/model_fixtures.h"

namespace morvane::embed::ort {
namespace {

// Value expected from the fixture graph for token t at component d, between -1 and 1: token 9 at
// component 0 gives (63 % 11 - 5) / 5 = 0.6. Both arguments must be non-negative, because % keeps
// the sign in C++.
float table_e(std::int64_t t, std::int64_t d) { return static_cast<float>((7 * t + 3 * d) % 11 - 5) / 5.0f; }

TEST(OrtRuntime, LoadsTheLibraryOfTheBuild) {
  Runtime& rt = Runtime::get();
  EXPECT_EQ(rt.version(), "1.30.0");
  EXPECT_NE(rt.env(), nullptr);
  EXPECT_TRUE(Runtime::available());
}

TEST(OrtRuntime, ItsLogIsRoutedIntoOurs) {
  ::testing::internal::CaptureStdout();
  // The warning about the unused initializer is written while the model loads, so the capture has
  // to be started before this call.
  auto session = Session::open(morvane::test::model_fixtures() / "unused-initializer" / "model.onnx");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" WARN morvane_brain::embeddings::onnx_backend::ort: onnxruntime "), std::string::npos) << out;
  EXPECT_NE(out.find("never_read"), std::string::npos) << out;
}

TEST(OrtSession, DescribesInputsAndOutputsInModelOrder) {
  auto session = Session::open(morvane::test::model_fixtures() / "embed-lhs-tt-16" / "model.onnx");
  ASSERT_EQ(session->inputs().size(), 3u);
  EXPECT_EQ(session->inputs()[0].name, "input_ids");
  EXPECT_EQ(session->inputs()[0].type, TensorElementType::Int64);
  EXPECT_EQ(session->inputs()[0].shape, (std::vector<std::int64_t>{-1, -1}));
  EXPECT_TRUE(session->has_input("token_type_ids"));
  EXPECT_FALSE(session->has_input("position_ids"));
  ASSERT_EQ(session->outputs().size(), 2u);
  EXPECT_EQ(session->outputs()[0].name, "pooler_output");
  EXPECT_EQ(session->outputs()[1].name, "last_hidden_state");
  EXPECT_EQ(session->outputs()[1].shape, (std::vector<std::int64_t>{-1, -1, 16}));
  // The result points into outputs(), not at a copy, and an unknown name gives null.
  EXPECT_EQ(session->find_output("pooler_output"), &session->outputs()[0]);
  EXPECT_EQ(session->find_output("logits"), nullptr);
}

TEST(OrtSession, RunsOnBorrowedBuffersAndReturnsNamedOutputs) {
  auto session = Session::open(morvane::test::model_fixtures() / "embed-lhs-16" / "model.onnx");
  // One row of three tokens, the last one padding.
  std::vector<std::int64_t> ids = {2, 9, 0};
  std::vector<std::int64_t> mask = {1, 1, 0};
  std::vector<std::int64_t> shape = {1, 3};
  // The tensors point at ids and mask, which must live until run returns. The last field is a
  // length in bytes, here 3 * 8 = 24.
  auto outputs = session->run({{"input_ids", TensorElementType::Int64, shape, ids.data(), ids.size() * 8},
                               {"attention_mask", TensorElementType::Int64, shape, mask.data(), mask.size() * 8}},
                              {"last_hidden_state"});
  ASSERT_EQ(outputs.size(), 1u);
  const OutputTensor& out = outputs[0];
  EXPECT_EQ(out.shape(), (std::vector<std::int64_t>{1, 3, 16}));
  ASSERT_EQ(out.element_count(), 48u);
  const float* v = out.floats();
  for (std::int64_t s = 0; s < 3; ++s) {
    for (std::int64_t d = 0; d < 16; ++d) {
      // The graph adds 100 where the mask is 0, which proves that the mask was read: the third
      // token, id 0, gives -1 + 100 = 99 at component 0.
      float expected = table_e(ids[s], d) + (mask[s] ? 0.0f : 100.0f);
      EXPECT_FLOAT_EQ(v[s * 16 + d], expected) << "s=" << s << " d=" << d;
    }
  }
}

TEST(OrtSession, RunFailuresCarryTheRuntimeText) {
  auto session = Session::open(morvane::test::model_fixtures() / "embed-lhs-16" / "model.onnx");
  std::vector<std::int64_t> ids = {2};
  std::vector<std::int64_t> shape = {1, 1};
  // attention_mask missing.
  try {
    session->run({{"input_ids", TensorElementType::Int64, shape, ids.data(), 8}}, {"last_hidden_state"});
    FAIL() << "expected OrtError";
  } catch (const OrtError& e) {
    EXPECT_NE(std::string(e.what()).find("attention_mask"), std::string::npos) << e.what();
  }
}

TEST(OrtSession, MissingModelFileFails) {
  EXPECT_THROW(Session::open(morvane::test::model_fixtures() / "no-such" / "model.onnx"), OrtError);
}

TEST(OrtSession, ExternalDataBesideTheModelLoads) {
  auto session = Session::open(morvane::test::model_fixtures() / "embed-2d-384" / "model.onnx");
  EXPECT_EQ(session->outputs()[0].name, "sentence_embedding");
  EXPECT_FALSE(session->has_input("token_type_ids"));
}

TEST(OrtSession, ExternalDataOutsideTheModelFolderIsRefused) {
  auto path = morvane::test::model_fixtures() / "external-escape" / "model.onnx";
  try {
    Session::open(path);
    FAIL() << "expected OrtError";
  } catch (const OrtError& e) {
    EXPECT_EQ(std::string(e.what()),
              "model " + path.string() + " names external data outside its folder: ../outside.bin");
  }
}

TEST(OrtExternalData, LocationsAreFoundInTheGraph) {
  std::string bytes;
  {
    auto path = morvane::test::model_fixtures() / "embed-2d-1024" / "model.onnx";
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    std::fclose(f);
  }
  auto locations = external_data_locations(bytes);
  ASSERT_FALSE(locations.empty());
  // Several tensors may keep their data in one file, so the entries are compared one by one and
  // their number is left open.
  for (const auto& l : locations) EXPECT_EQ(l, "model.onnx_data");
  // A truncated message is malformed.
  EXPECT_THROW(external_data_locations(bytes.substr(0, bytes.size() / 2)), OrtError);
}

// The location is judged as text, by whole components: "..hidden" is an ordinary name, while
// "a/.." is refused although it only leads back to the folder itself. "a/../../x" goes down one
// and up two, so it leaves.
TEST(OrtExternalData, OnlyLocalLocationsAreAccepted) {
  struct Case {
    const char* location;
    bool local;
  } cases[] = {
      {"model.onnx_data", true},    {"onnx/weights.bin", true}, {"./w.bin", true},
      {"..hidden", true},           {"", false},                {"/etc/passwd", false},
      {"../x", false},              {"a/../../x", false},       {"a/..", false},
      {"..", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_local_external_location(c.location), c.local) << c.location;
  }
  // The explicit length keeps the NUL inside the view; a plain literal in the table would end at
  // "a".
  EXPECT_FALSE(is_local_external_location(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace morvane::embed::ort
