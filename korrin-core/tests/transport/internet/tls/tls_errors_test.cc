/*
 * Checks how errors of the TLS library turn into core errors. The first test runs a table of
 * library codes through CodeOfTLS and requires a separate core code for each failure. The second
 * converts sample errors with FromTLS: end of stream, timeout and closure must equal the shared
 * core values, while an untrusted chain must keep its text and code. reality::FromTls is then held
 * to the same mapping with a different prefix. The table is kept by hand, so a code missing from
 * it goes untested.
 */
#include <gtest/gtest.h>

#include <set>

#include "common/net/conn.h"
#include "transport/internet/reality/uconn.h"
#include "transport/internet/tls/net_transport.h"

namespace korrin::transport::internet::tls {
namespace {

using ptls::Code;

// Every code the TLS library reports, kOk first.
constexpr Code kAll[] = {
    Code::kOk,
    Code::kEof,
    Code::kIo,
    Code::kTimeout,
    Code::kCancelled,
    Code::kClosed,
    Code::kDecode,
    Code::kUnexpectedMessage,
    Code::kBadRecordMac,
    Code::kRecordOverflow,
    Code::kIllegalParameter,
    Code::kHandshakeFailure,
    Code::kProtocolVersion,
    Code::kPeerAlert,
    Code::kUntrustedChain,
    Code::kNameMismatch,
    Code::kCertificateExpired,
    Code::kPinMismatch,
    Code::kBadCertificate,
    Code::kBadSignature,
    Code::kBadFinished,
    Code::kUnsupported,
    Code::kConfig,
    Code::kInternal,
};

TEST(TlsErrors, EveryCodeMapsToItsOwnCoreCode) {
  std::set<ErrorCode> seen;
  for (Code c : kAll) {
    ErrorCode mapped = CodeOfTLS(c);
    if (c == Code::kOk) {
      EXPECT_EQ(mapped, ErrorCode::kNone);
      continue;
    }
    // kOk maps to kNone, so a failure that landed there could not be told from success.
    EXPECT_NE(mapped, ErrorCode::kNone) << ptls::CodeName(c);
    // insert reports false when an earlier library code already took this core code, so two
    // failures sharing one are caught at the second.
    EXPECT_TRUE(seen.insert(mapped).second)
        << ptls::CodeName(c) << " shares " << ErrorCodeName(mapped);
  }
}

TEST(TlsErrors, SharedValuesKeepTheirIdentityAndTheRestCarryTextAndCode) {
  EXPECT_EQ(FromTLS(ptls::Error()), nullptr);
  // The text "close_notify" is dropped here, which lets callers recognise the end of the stream by
  // comparing with the shared value.
  EXPECT_EQ(FromTLS(ptls::Error(Code::kEof, "close_notify")), io::ErrEOF());
  EXPECT_EQ(FromTLS(ptls::Error(Code::kTimeout, "late")), common::net::ErrDeadline());
  EXPECT_EQ(FromTLS(ptls::Error(Code::kClosed, "shut")), common::net::ErrClosed());

  ptls::Error untrusted(Code::kUntrustedChain, "x509: certificate signed by unknown authority");
  error e = FromTLS(untrusted);
  EXPECT_EQ(CodeOf(e), ErrorCode::kTlsUntrustedChain);
  // The directory is the caller's: here the test's own.
  EXPECT_EQ(e->Error(),
            "tests/transport/internet/tls: tls: x509: certificate signed by unknown authority");

  // The REALITY connections map through the same table, with their own wording.
  error r = reality::FromTls(untrusted);
  EXPECT_EQ(CodeOf(r), ErrorCode::kTlsUntrustedChain);
  // Here the prefix names the REALITY directory rather than the caller's, and the extra "tls: "
  // part is absent.
  EXPECT_EQ(r->Error(),
            "transport/internet/reality: x509: certificate signed by unknown authority");
  EXPECT_EQ(reality::FromTls(ptls::Error(Code::kEof, "close_notify")), io::ErrEOF());
}

}  // namespace
}  // namespace korrin::transport::internet::tls
