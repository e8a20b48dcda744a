/*
 * Checks that an error keeps its kind, cause and attached record while it is wrapped, copied and
 * returned through Result. Lookup produces a bare kind, Outer wraps it by hand and WithMacros
 * passes it on through the macros.
 */
#include "pkg/base/error.h"

#include <gtest/gtest.h>

namespace quirn {
namespace {

const ErrorKind kNotFound{"thing not found"};
// Same text as kNotFound but a different object; Is compares addresses, so the two must not match.
const ErrorKind kOtherWithSameText{"thing not found"};

Result<int> Lookup(bool found) {
  if (!found) return Fail(kNotFound);
  return 7;
}

Result<int> Outer(bool found) {
  auto r = Lookup(found);
  if (!r) return Fail(Wrap(r.error(), "open sqlite journal"));
  return *r + 1;
}

Result<int> WithMacros(bool found) {
  // On failure the macro returns from WithMacros here; on success v is 7 and the result is 14.
  QUIRN_ASSIGN_OR_RETURN(int v, Lookup(found));
  QUIRN_RETURN_IF_ERROR(Status{});
  return v * 2;
}

TEST(ErrorTest, WrapPrefixesAndKeepsCauseTestable) {
  auto r = Outer(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open sqlite journal: thing not found");
  EXPECT_TRUE(r.error().Is(kNotFound));
  EXPECT_FALSE(r.error().Is(kOtherWithSameText));
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "thing not found");
  EXPECT_EQ(*Outer(true), 8);
}

TEST(ErrorTest, KindWithOwnMessageAndWrapAs) {
  Error e(kNotFound, "no such row 4");
  EXPECT_TRUE(e.Is(kNotFound));
  Error plain = Errorf("bad {} {}", "input", 3);
  EXPECT_EQ(plain.message(), "bad input 3");
  EXPECT_FALSE(plain.Is(kNotFound));
  // The cause has no kind, so the match below can only come from the kind set on the wrapper.
  Error as = WrapAs(kOtherWithSameText, plain, "ctx");
  EXPECT_EQ(as.message(), "ctx: bad input 3");
  EXPECT_TRUE(as.Is(kOtherWithSameText));
  EXPECT_EQ(Wrapf(plain, "step {}", 2).message(), "step 2: bad input 3");
}

TEST(ErrorTest, MacrosPropagate) {
  EXPECT_EQ(*WithMacros(true), 14);
  EXPECT_TRUE(WithMacros(false).error().Is(kNotFound));
}

struct HttpFailure {
  int status = 0;
  std::string body;
};

TEST(ErrorTest, AttachedRecordIsFoundThroughWrapping) {
  Error failed = Error("HTTP 429");
  failed.Attach(HttpFailure{429, "{}"});
  ASSERT_NE(failed.Detail<HttpFailure>(), nullptr);
  EXPECT_EQ(failed.Detail<HttpFailure>()->status, 429);
  // Another type is not mistaken for it.
  EXPECT_EQ(failed.Detail<std::string>(), nullptr);

  // Wrap does not copy the record to the new error, so Detail finds nothing on the outer one while
  // Find walks down two causes to reach it.
  const Error wrapped = Wrap(Wrap(failed, "create tunnel"), "share");
  EXPECT_EQ(wrapped.Detail<HttpFailure>(), nullptr);
  ASSERT_NE(wrapped.Find<HttpFailure>(), nullptr);
  EXPECT_EQ(wrapped.Find<HttpFailure>()->body, "{}");
  EXPECT_EQ(Error("plain").Find<HttpFailure>(), nullptr);

  // Copies share the record.
  const Error copy = failed;
  EXPECT_EQ(copy.Detail<HttpFailure>(), failed.Detail<HttpFailure>());
}

}  // namespace
}  // namespace quirn
