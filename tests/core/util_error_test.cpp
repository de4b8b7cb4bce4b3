// The system's error type keeps its message whole: a message may quote a
// client's text, which can hold NUL bytes.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/util/error.h"

namespace morvane {
namespace {

class DerivedError : public Error {
 public:
  explicit DerivedError(const std::string& m) : Error(m) {}
};

TEST(Error, KeepsAMessageThatHoldsANulWhole) {
  const std::string text = std::string("tool `nope") + '\0' + "tail`";
  try {
    throw DerivedError(text);
  } catch (const std::exception& e) {
    EXPECT_EQ(error_text(e), text);
    EXPECT_EQ(with_context("call", e).message(), "call: " + text);
  }
  EXPECT_EQ(error_text(Error("whole")), "whole");
  EXPECT_EQ(error_text(std::runtime_error("plain")), "plain");
}

}  // namespace
}  // namespace morvane
