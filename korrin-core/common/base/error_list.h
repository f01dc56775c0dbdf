// The core's error codes: one list, expanded wherever a table of them is
// needed (the enum, the names). No include guard on purpose: include it
// only with KORRIN_ERROR(label, value) defined.
//
// Ranges: 1-19 streams and connections, 20-59 TLS, 60-79 REALITY.
// Values are never reused; a code that goes away leaves a hole.

// clang-format off

// Streams and connections.
KORRIN_ERROR(Eof, 1)              // end of a stream before an item
KORRIN_ERROR(UnexpectedEof, 2)    // end of a stream inside an item
KORRIN_ERROR(ClosedPipe, 3)       // read or write on a closed pipe
KORRIN_ERROR(Closed, 4)           // use of a connection closed locally
KORRIN_ERROR(Timeout, 5)          // a deadline passed

// TLS, one for each failure the TLS library reports.
KORRIN_ERROR(TlsIo, 20)                   // the transport under TLS failed
KORRIN_ERROR(TlsCancelled, 21)            // the caller cancelled
KORRIN_ERROR(TlsDecode, 22)               // a malformed message
KORRIN_ERROR(TlsUnexpectedMessage, 23)    // a message out of order
KORRIN_ERROR(TlsBadRecordMac, 24)         // a record failed authentication
KORRIN_ERROR(TlsRecordOverflow, 25)       // a record longer than allowed
KORRIN_ERROR(TlsIllegalParameter, 26)     // a well-formed but forbidden value
KORRIN_ERROR(TlsHandshakeFailure, 27)     // no common parameters
KORRIN_ERROR(TlsProtocolVersion, 28)      // no common version
KORRIN_ERROR(TlsPeerAlert, 29)            // the peer sent a fatal alert
KORRIN_ERROR(TlsUntrustedChain, 30)       // the chain ends in no trusted root
KORRIN_ERROR(TlsNameMismatch, 31)         // the leaf does not name the server
KORRIN_ERROR(TlsCertificateExpired, 32)   // a certificate outside its validity
KORRIN_ERROR(TlsPinMismatch, 33)          // no certificate matches a pinned hash
KORRIN_ERROR(TlsBadCertificate, 34)       // an unusable certificate
KORRIN_ERROR(TlsBadSignature, 35)         // a handshake signature does not verify
KORRIN_ERROR(TlsBadFinished, 36)          // the peer's Finished does not match
KORRIN_ERROR(TlsUnsupported, 37)          // the peer chose something not implemented
KORRIN_ERROR(TlsConfig, 38)               // the configuration is unusable
KORRIN_ERROR(TlsInternal, 39)             // a library call failed
KORRIN_ERROR(TlsEchRejected, 40)          // the server answered the outer hello of an ECH offer

// REALITY.
KORRIN_ERROR(RealityFallback, 60)  // a real site's certificate: the spider owns the connection
// clang-format on
