/*
 * Exercises the error type: wrapping prefixes the message while kinds stay findable by identity, a
 * cause keeps its own kind and text, and Undisclosed and Explained split a chain's text.
 * TAVRIN_ASSIGN_OR_RETURN is shown stopping a chain of Result calls at the first failure.
 */
#include "internal/platform/errors/error.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

const ErrorKind kTestA{"test kind a"};
const ErrorKind kTestB{"test kind b"};

// Fails with kTestA on odd input, so Quarter fails whenever v or v/2 is odd: 8 gives 4 then 2,
// while 6 gives 3 and stops there.
Result<int> Half(int v) {
  if (v % 2 != 0) return Fail(kTestA);
  return v / 2;
}

Result<int> Quarter(int v) {
  TAVRIN_ASSIGN_OR_RETURN(int h, Half(v));
  TAVRIN_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

TEST(ErrorTest, KindSurvivesWrappingAndTextIsPrefixed) {
  Error e = Error::Wrap("import event", Error::Wrap("inner", Error(kTestA)));
  EXPECT_EQ(e.message(), "import event: inner: test kind a");
  EXPECT_TRUE(e.Is(kTestA));
  EXPECT_FALSE(e.Is(kTestB));
  // The outer wrapper has no kind of its own: Is still finds kTestA through the chain, but kind()
  // reports kUnknownError.
  EXPECT_EQ(&e.kind(), &kUnknownError);
}

TEST(ErrorTest, KindsCompareByIdentityNotText) {
  static const ErrorKind same_text{"test kind a"};
  EXPECT_FALSE(Error(kTestA).Is(same_text));
}

TEST(ErrorTest, WithCauseKeepsBothKinds) {
  Error e = Error::WithCause(kTestB, "outer", Error(kTestA, "root"));
  EXPECT_EQ(e.message(), "outer");
  EXPECT_TRUE(e.Is(kTestA));
  EXPECT_TRUE(e.Is(kTestB));
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "root");
}

// A wrapping spells its cause out; a fixed message keeps its own apart.
TEST(ErrorTest, UndisclosedGivesOnlyWhatTheTextLeavesOut) {
  const Error wrapped = Error::Wrap("decode", Error(kTestA, "bad key"));
  EXPECT_EQ(Undisclosed(wrapped), "");
  EXPECT_EQ(Explained(wrapped), "decode: bad key");
  const Error fixed = Error::WithCause(
      kTestB, "invalid game configuration at index 1",
      Error::WithCause(kTestA, "invalid game token", Error::Wrap("variable", Error("unset"))));
  EXPECT_EQ(Undisclosed(fixed), "invalid game token: variable: unset");
  EXPECT_EQ(Explained(fixed),
            "invalid game configuration at index 1: invalid game token: variable: unset");
  EXPECT_EQ(Undisclosed(Error(kTestA)), "");
}

TEST(ErrorTest, AssignOrReturnPropagatesFirstFailure) {
  EXPECT_EQ(Quarter(8).value(), 2);
  ASSERT_FALSE(Quarter(6).has_value());
  EXPECT_TRUE(Quarter(6).error().Is(kTestA));
}

}  // namespace
}  // namespace tavrin
