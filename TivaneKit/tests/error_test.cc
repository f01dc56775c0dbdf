/*
 * Pins down TivaneError and LocalFailure, the values that other errors are reduced to. from()
 * turns a caught exception into one of a few kinds, the derived properties sort those kinds by
 * status, and equality compares kind and contents, which the table tests rely on. The raw texts of
 * LocalFailure serve as identifiers as well as wording, so they must be unique and convert back
 * exactly.
 */
#include <gtest/gtest.h>

#include <set>

#include "TivaneKit/error.h"
#include "TivaneKit/json_coding.h"

namespace tivane::kit {
namespace {

TEST(TivaneErrorTest, FromMapsEachKindOfError) {
  // Transport errors split by code: a time-out and a cancellation keep their meaning, the rest
  // become network(). Whatever is not recognised, even a thrown int, ends as invalidResponse(), so
  // from() has a result for each input here.
  struct Case {
    const char* name;
    std::exception_ptr error;
    TivaneError expected;
  } cases[] = {
      {"already ours", std::make_exception_ptr(TivaneError::api(403, "DEVICE_REVOKED", "gone")),
       TivaneError::api(403, "DEVICE_REVOKED", "gone")},
      {"transport time-out", std::make_exception_ptr(TransportError(TransportError::Code::timedOut, "t")),
       TivaneError::timeout()},
      {"transport cancelled", std::make_exception_ptr(TransportError(TransportError::Code::cancelled, "c")),
       TivaneError::local(LocalFailure::cancelled)},
      {"unresolvable host", std::make_exception_ptr(TransportError(TransportError::Code::other, "dns")),
       TivaneError::network()},
      {"task cancelled", std::make_exception_ptr(TaskCancelled()), TivaneError::local(LocalFailure::cancelled)},
      {"decoding", std::make_exception_ptr(DecodeError("a.b", "missing key")), TivaneError::invalidResponse()},
      {"other", std::make_exception_ptr(std::runtime_error("x")), TivaneError::invalidResponse()},
      {"not an exception", std::make_exception_ptr(42), TivaneError::invalidResponse()},
      {"a keychain fault raised as local", std::make_exception_ptr(TivaneError::local(LocalFailure::secureStorage)),
       TivaneError::local(LocalFailure::secureStorage)},
  };
  for (const auto& c : cases) {
    TivaneError e = TivaneError::from(c.error);
    EXPECT_EQ(e, c.expected) << c.name;
    // Converting twice must change nothing, so code may call from() without knowing whether a
    // lower layer already did.
    EXPECT_EQ(TivaneError::from(e), e) << c.name << ": from() of its own result";
  }
}

// Transient starts at 500 with no upper bound, so 600 counts; rejection covers 400 to 499, and 401
// is also unauthenticated. 302 is none of these. Transient is not the same as worth retrying: 429
// is false here, yet ReconnectPolicy::retryCanHelp accepts it.
TEST(TivaneErrorTest, DerivedPropertiesByStatus) {
  struct Case {
    int64_t status;
    bool transient, unauthenticated, rejection;
  } cases[] = {
      {302, false, false, false}, {400, false, false, true}, {401, false, true, true},
      {429, false, false, true},  {499, false, false, true}, {500, true, false, false},
      {503, true, false, false},  {600, true, false, false},
  };
  for (const auto& c : cases) {
    // Both kinds are built with the same status, so the service's code and message must not sway
    // the result.
    for (const auto& e : {TivaneError::api(c.status, "X", "m"), TivaneError::http(c.status)}) {
      SCOPED_TRACE(c.status);
      EXPECT_EQ(e.isTransient(), c.transient);
      EXPECT_EQ(e.isUnauthenticated(), c.unauthenticated);
      EXPECT_EQ(e.isRejection(), c.rejection);
    }
  }
  EXPECT_EQ(TivaneError::api(403, "DEVICE_REVOKED", "").apiCode(), "DEVICE_REVOKED");
  EXPECT_EQ(TivaneError::http(403).apiCode(), std::nullopt);
  // These kinds carry no status, so their properties follow from the kind alone.
  for (const auto& e : {TivaneError::network(), TivaneError::timeout(), TivaneError::invalidResponse()}) {
    EXPECT_TRUE(e.isTransient());
    EXPECT_FALSE(e.isRejection());
    EXPECT_FALSE(e.isUnauthenticated());
  }
  EXPECT_FALSE(TivaneError::local(LocalFailure::noNetwork).isTransient());
}

TEST(TivaneErrorTest, EqualityComparesPayloads) {
  EXPECT_NE(TivaneError::api(400, "A", "m"), TivaneError::api(400, "A", "n"));
  EXPECT_NE(TivaneError::api(400, "A", "m"), TivaneError::http(400));
  EXPECT_NE(TivaneError::local(LocalFailure::busy), TivaneError::local(LocalFailure::sleep));
  EXPECT_EQ(TivaneError::http(502), TivaneError::http(502));
}

TEST(LocalFailureTest, RawValuesAreExactAndInOrder) {
  const auto& all = allLocalFailures();
  // An assertion that stops the test, because the index and back() below need a full list.
  ASSERT_EQ(all.size(), 34u);
  EXPECT_EQ(all.front(), LocalFailure::notSignedIn);
  EXPECT_EQ(all[17], LocalFailure::leaseExpired);
  EXPECT_EQ(all.back(), LocalFailure::sleep);
  std::set<std::string_view> texts;
  for (auto f : all) {
    EXPECT_TRUE(texts.insert(rawValue(f)).second) << "texts are unique";
    // The text must lead back to the same value, which works only while no two failures share one.
    EXPECT_EQ(localFailureFromRaw(rawValue(f)), f);
    EXPECT_EQ(rawValue(f).find('%'), std::string_view::npos) << "no placeholders";
  }
  EXPECT_EQ(rawValue(LocalFailure::newPasswordLength), "Password must be 12\u2013128 characters.");
  EXPECT_EQ(rawValue(LocalFailure::passwordMismatch), "The new passwords don't match.");
  // Near misses, each off in one way: a hyphen for the en dash, a lower-case first letter, no full
  // stop, a leading space, and nothing at all. Matching is exact, without trimming or case
  // folding.
  for (const char* near : {"Password must be 12-128 characters.", "connection cancelled.", "Connection cancelled",
                           " Connection cancelled.", ""}) {
    EXPECT_EQ(localFailureFromRaw(near), std::nullopt) << near;
  }
}

}  // namespace
}  // namespace tivane::kit
