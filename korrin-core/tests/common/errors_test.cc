/*
 * Checks the error record and the logging built on it: the text it renders, the chain that Base
 * links from outer to inner, the codes found along that chain, and the lines that reach the log. A
 * record's text is made of an optional bracketed prefix, the caller directory, the message and
 * then the inner error after " > ". The caller comes from a source path, which is why errors and
 * log lines made here carry "tests/common". Log tests install a capture with a threshold first and
 * compare the lines it collected.
 */
#include "common/errors/errors.h"

#include <gtest/gtest.h>

#include "common/ctx/session_id.h"
#include "common/net/conn.h"
#include "testutil/log_capture.h"

namespace korrin::common::errors {
namespace {

// Takes the source path as an argument so that the caller in the expected text does not depend on
// where this test lives. An empty path leaves the caller and its colon out.
std::shared_ptr<Error> Made(const char* file, std::vector<serial::AnyValue> parts) {
  return std::make_shared<Error>(std::move(parts), file);
}

TEST(ErrorText, RendersPrefixCallerMessageAndInner) {
  auto inner = Made("/src/korrin-core/core/instance.cc", {"inner failure"});
  struct Case {
    std::shared_ptr<Error> err;
    std::string want;
  } cases[] = {
      {Made("", {}), ""},
      {Made("", {"no caller"}), "no caller"},
      {Made("/x/korrin-core/app/dns/nameserver.cc", {"rcode: ", 3}), "app/dns: rcode: 3"},
      {Made("/x/korrin-core/core/instance.cc", {"failed to close all features"})
           ->AddPrefix(42)
           ->Base(inner),
       "[42] core: failed to close all features > core: inner failure"},
      {Made("/x/korrin-core/core/a.cc", {"outer"})->Base(MakeError("plain")),
       "core: outer > plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err->String(), c.want);
}

TEST(ErrorText, CallerIsTheDirectoryBelowTheCoreRoot) {
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {
      {"/work/main/korrin-core/app/dns/dns.cc", "app/dns"},
      {"korrin-core/transport/internet/tls/config.cc", "transport/internet/tls"},
      {"/a/korrin-core/proxy/vless/outbound/outbound.cc", "proxy/vless/outbound"},
      {"/a/korrin-core/main.cc", ""},
      {"engine/config.cc", "engine"},
  };
  for (const auto& c : cases) EXPECT_EQ(CallerOfFile(c.file), c.want) << c.file;
  // New records its own call site.
  EXPECT_EQ(New("x")->Caller(), "tests/common");
}

TEST(ErrorChain, CauseAndCombine) {
  auto innermost = New("root");
  auto mid = New("mid")->Base(innermost);
  auto top = New("top")->Base(mid);
  // Cause follows the Base links to the last error: top, mid, innermost. An error with no inner
  // one is its own cause, and null stays null.
  EXPECT_EQ(Cause(top), innermost);
  EXPECT_EQ(Cause(mid), innermost);
  EXPECT_EQ(Cause(innermost), innermost);
  EXPECT_EQ(Cause(nullptr), nullptr);

  EXPECT_EQ(Combine(), nullptr);
  EXPECT_EQ(Combine(error(), error()), nullptr);
  auto one = Combine(error(), MakeError("a failed"));
  ASSERT_TRUE(one);
  // Null entries are skipped, and each error kept is followed by " | ", so the separator also
  // stands at the end. With no errors left the result is null, not an empty record.
  EXPECT_EQ(one->Error(), "multierr: a failed | ");
  EXPECT_EQ(Combine(MakeError("a"), error(), MakeError("b"))->Error(), "multierr: a | b | ");
}

// CodeOf walks from the outermost error inwards and stops at the first code it meets. Uncoded
// wrappers are passed over, so "dial" around the coded record still gives kRealityFallback, but a
// combined error is not searched.
TEST(ErrorCodes, TheFirstCodeAlongTheChainCounts) {
  auto coded = New("REALITY: processed invalid connection")->WithCode(ErrorCode::kRealityFallback);
  struct Case {
    const char* name;
    error err;
    ErrorCode want;
  } cases[] = {
      {"no error", nullptr, ErrorCode::kNone},
      {"uncoded", New("x"), ErrorCode::kNone},
      {"coded record", coded, ErrorCode::kRealityFallback},
      {"wrapped once", New("dial")->Base(coded), ErrorCode::kRealityFallback},
      {"outer code first", New("o")->WithCode(ErrorCode::kTlsDecode)->Base(coded),
       ErrorCode::kTlsDecode},
      {"shared EOF", io::ErrEOF(), ErrorCode::kEof},
      {"wrapped unexpected EOF", New("read")->Base(io::ErrUnexpectedEOF()),
       ErrorCode::kUnexpectedEof},
      {"closed pipe", io::ErrClosedPipe(), ErrorCode::kClosedPipe},
      {"deadline", net::ErrDeadline(), ErrorCode::kTimeout},
      {"closed connection", net::ErrClosed(), ErrorCode::kClosed},
      {"plain coded value", MakeError(ErrorCode::kTlsIo, "io"), ErrorCode::kTlsIo},
      {"combined failures carry none", Combine(coded), ErrorCode::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(CodeOf(c.err), c.want) << c.name;
  // A code does not touch the text people read.
  EXPECT_EQ(coded->String(), "tests/common: REALITY: processed invalid connection");
  // HasCode looks at the whole chain. CodeOf gives kTlsDecode for this same error, yet the inner
  // code is still found.
  EXPECT_TRUE(
      HasCode(New("o")->WithCode(ErrorCode::kTlsDecode)->Base(coded), ErrorCode::kRealityFallback));
}

TEST(ErrorCodes, NamesComeFromTheList) {
  EXPECT_EQ(ErrorCodeName(ErrorCode::kEof), "Eof");
  EXPECT_EQ(ErrorCodeName(ErrorCode::kTlsUntrustedChain), "TlsUntrustedChain");
  EXPECT_EQ(ErrorCodeName(ErrorCode::kRealityFallback), "RealityFallback");
  EXPECT_EQ(ErrorCodeName(ErrorCode::kNone), "None");
  // A value outside the list falls back to the name of kNone.
  EXPECT_EQ(ErrorCodeName(static_cast<ErrorCode>(9999)), "None");
}

TEST(ErrorLog, SeverityThresholdAndSessionPrefix) {
  testutil::LogCapture capture(log::Warning);
  Context base;
  LogDebug(base, "dropped ", 1);
  LogInfo(base, "dropped ", 2);
  LogWarning(base, "kept ", 3);
  LogError(ctx::ContextWithID(base, 7), "with id");
  // An ID of 0 counts as no session, so this line has no bracketed number, unlike the one with 7.
  LogWarning(ctx::ContextWithID(base, 0), "zero id");
  LogErrorInner(base, MakeError("cause"), "wrapped");
  std::vector<std::string> want = {
      "[Warning] tests/common: kept 3",
      "[Error] [7] tests/common: with id",
      "[Warning] tests/common: zero id",
      "[Error] tests/common: wrapped > cause",
  };
  EXPECT_EQ(capture.Lines(), want);
}

// Arguments are turned into text only for a line that passes the threshold. The debug call leaves
// the counter at 0 and the warning raises it to 1, so costly arguments cost nothing when
// suppressed.
TEST(ErrorLog, SuppressedCallRendersNothing) {
  testutil::LogCapture capture(log::Warning);
  struct Counting {
    int* calls;
    std::string String() const {
      ++*calls;
      return "x";
    }
  };
  int calls = 0;
  LogDebug(Context(), Counting{&calls});
  LogWarning(Context(), Counting{&calls});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(capture.Lines().size(), 1u);
}

}  // namespace
}  // namespace korrin::common::errors
