/*
 * Exercises error values from creation to printing: building them from formats and plain values,
 * wrapping and joining them, finding a cause with Is, and reading back the captured stack. Errors
 * are matched by identity rather than by text, so the tests keep the objects they build and look
 * for those same objects further down the chain. Table cases carry a name that is printed when
 * they fail. The stack test relies on small helper functions whose names must appear in the
 * innermost frame.
 */
#include "gear/errors/errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace gear::errors {
namespace {

TEST(ErrorTest, AbsentByDefault) {
  Error err;
  EXPECT_FALSE(err);
  EXPECT_EQ(err.Message(), "");
  EXPECT_FALSE(err.Unwrap());
  EXPECT_TRUE(err.Callers().empty());
  EXPECT_EQ(fmt::format("{}", err), "<nil>");
}

TEST(ErrorTest, NewFromEveryKindOfValue) {
  Error base = Errorf("bad {} at {}", "frame", 7);
  EXPECT_EQ(base.Message(), "bad frame at 7");
  EXPECT_EQ(New(base), base);  // an Error is returned unchanged
  EXPECT_EQ(New(std::runtime_error("boom")).Message(), "boom");
  EXPECT_EQ(New("plain").Message(), "plain");
  EXPECT_EQ(New(std::string("owned")).Message(), "owned");
  EXPECT_EQ(New(42).Message(), "42");
  EXPECT_EQ(New(1.5).Message(), "1.5");
  // An absent error stays absent through New, so passing on a success does not turn it into a
  // failure.
  EXPECT_FALSE(New(Error()));
}

// A wrap puts its text and ": " in front of the cause's message and keeps the cause itself
// reachable: twice unwraps to once, once to root, and root to an absent error.
TEST(ErrorTest, WrapChainsKeepCauses) {
  Error root = Errorf("connection reset");
  Error once = Wrapf(root, "read {}", "header");
  Error twice = Wrapf(once, "session {}", 3);
  EXPECT_EQ(once.Message(), "read header: connection reset");
  EXPECT_EQ(twice.Message(), "session 3: read header: connection reset");
  EXPECT_EQ(twice.Unwrap(), once);
  EXPECT_EQ(twice.Unwrap().Unwrap(), root);
  EXPECT_FALSE(root.Unwrap());

  struct Case {
    const char* name;
    Error err;
    Error target;
    bool want;
  };
  Error eof_wrapped = Wrapf(Wrapf(kEOF, "inner"), "outer");
  // kCanceled sits one level below a member of the join, so finding it takes a search into the
  // members and then down their causes.
  Error joined = Join({Errorf("a"), Wrapf(kCanceled, "task")});
  // Is searches from the first argument towards its causes, so root does not match twice. A new
  // error with the text "EOF" is still not kEOF. An absent target matches only an absent error,
  // even though root itself unwraps to one.
  const std::vector<Case> cases = {
      {"self", root, root, true},
      {"deep cause", twice, root, true},
      {"middle cause", twice, once, true},
      {"sentinel through wraps", eof_wrapped, kEOF, true},
      {"other sentinel", eof_wrapped, kClosed, false},
      {"not upward", root, twice, false},
      {"same text other object", Errorf("EOF"), kEOF, false},
      {"joined member", joined, kCanceled, true},
      {"wrapped join", Wrapf(joined, "group"), kCanceled, true},
      {"joined non-member", joined, kDeadlineExceeded, false},
      {"absent against absent", Error(), Error(), true},
      {"absent against sentinel", Error(), kEOF, false},
      {"present against absent", root, Error(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(Is(c.err, c.target), c.want) << c.name;
}

// Wrapping an absent error gives a present one whose text has no ": " part. Callers must test for
// an error before they wrap, or a success becomes a failure.
TEST(ErrorTest, WrapOfAbsentStaysAnError) {
  Error err = Wrapf(Error(), "dial {}", "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "dial x");
}

TEST(ErrorTest, SentinelTexts) {
  EXPECT_EQ(kCanceled.Message(), "context canceled");
  EXPECT_EQ(kDeadlineExceeded.Message(), "context deadline exceeded");
  EXPECT_EQ(kEOF.Message(), "EOF");
  EXPECT_EQ(kClosed.Message(), "closed");
  // A sentinel has no stack of its own; wrapping adds one, which the WrapHere(kEOF) case below
  // depends on.
  EXPECT_TRUE(kEOF.Callers().empty());
}

TEST(ErrorTest, Join) {
  Error a = Errorf("first");
  Error b = Errorf("second");
  struct Case {
    const char* name;
    std::vector<Error> in;
    bool present;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, false, ""},
      {"only absent", {Error(), Error()}, false, ""},
      {"absent and present", {Error(), a}, true, "first"},
      {"two present", {a, b}, true, "first\nsecond"},
      {"absent between", {a, Error(), b}, true, "first\nsecond"},
  };
  for (const Case& c : cases) {
    Error got = Join(c.in);
    EXPECT_EQ(static_cast<bool>(got), c.present) << c.name;
    EXPECT_EQ(got.Message(), c.text) << c.name;
    if (got) {
      EXPECT_FALSE(got.Callers().empty()) << c.name;
      // With one present input the member is found as the cause, with two it is found among the
      // joined members; Is must succeed either way.
      for (const Error& member : c.in) {
        if (member) {
          EXPECT_TRUE(Is(got, member)) << c.name;
        }
      }
    }
  }
  // One present error comes back wrapped with a new stack, its cause still testable.
  Error single = Join({Error(), kEOF});
  EXPECT_NE(single, kEOF);
  EXPECT_EQ(single.Unwrap(), kEOF);
  // A lone error hangs on the Unwrap chain, so Joined stays empty.
  EXPECT_TRUE(single.Joined().empty());
  // The members of a combined error, in order, without the absent ones.
  EXPECT_EQ(Join({a, Error(), b}).Joined(), (std::vector<Error>{a, b}));
}

// Nil means a pointer, optional, function or Error that holds nothing. Values that are merely
// empty or zero, such as an empty map, an empty string, 0 or an optional holding 0, are not nil.
TEST(ErrorTest, IsNil) {
  int value = 0;
  std::map<int, int> empty_map;
  std::vector<int> empty_list;
  EXPECT_TRUE(IsNil(nullptr));
  EXPECT_TRUE(IsNil(static_cast<int*>(nullptr)));
  EXPECT_FALSE(IsNil(&value));
  EXPECT_TRUE(IsNil(std::shared_ptr<int>()));
  EXPECT_FALSE(IsNil(std::make_shared<int>(1)));
  EXPECT_TRUE(IsNil(std::unique_ptr<int>()));
  EXPECT_TRUE(IsNil(std::optional<int>()));
  EXPECT_FALSE(IsNil(std::optional<int>(0)));
  EXPECT_TRUE(IsNil(std::function<void()>()));
  EXPECT_TRUE(IsNil(Error()));
  EXPECT_FALSE(IsNil(kEOF));
  EXPECT_FALSE(IsNil(empty_map));
  EXPECT_FALSE(IsNil(empty_list));
  EXPECT_FALSE(IsNil(std::string()));
  EXPECT_FALSE(IsNil(0));
}

// These helpers must stay out of line: inlined into the test they could lose the stack frame whose
// name is checked below.
[[gnu::noinline]] Error MakeErrorHere() { return Errorf("here"); }
[[gnu::noinline]] Error JoinHere() { return Join({Errorf("a"), Errorf("b")}); }
[[gnu::noinline]] Error WrapHere(const Error& err) { return Wrapf(err, "wrap"); }
[[gnu::noinline]] Error NewHere() { return New("new"); }

TEST(ErrorTest, StackStartsAtTheCaller) {
  struct Case {
    const char* name;
    Error err;
    const char* function;
  };
  const std::vector<Case> cases = {
      {"Errorf", MakeErrorHere(), "MakeErrorHere"},
      {"Join", JoinHere(), "JoinHere"},
      {"Wrapf", WrapHere(kEOF), "WrapHere"},
      {"New", NewHere(), "NewHere"},
  };
  for (const Case& c : cases) {
    std::vector<StackFrame> frames = c.err.StackFrames();
    ASSERT_FALSE(frames.empty()) << c.name;
    EXPECT_EQ(frames.size(), c.err.Callers().size()) << c.name;
    // The first frame must be the helper that called the library, so the library's own frames have
    // to be left out of the stack. A substring search is used because the name may come with
    // namespaces and parameters.
    EXPECT_NE(frames[0].function.find(c.function), std::string::npos)
        << c.name << ": " << frames[0].function;
    EXPECT_NE(frames[0].file.find("errors_test.cc"), std::string::npos) << c.name;
    EXPECT_GT(frames[0].line, 0) << c.name;
  }
  std::string stack = MakeErrorHere().ErrorStack();
  // rfind with position 0 can match only at the start, so this checks that the message and a line
  // break come before the frames.
  EXPECT_EQ(stack.rfind("here\n", 0), 0u) << stack;
  EXPECT_NE(stack.find("MakeErrorHere"), std::string::npos) << stack;
  EXPECT_NE(stack.find("errors_test.cc:"), std::string::npos) << stack;
}

TEST(ResultTest, ValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  Result<int> bad = Errorf("nope");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.err().Message(), "nope");
}

}  // namespace
}  // namespace gear::errors
