#pragma once

// TLS on the "tcp" transport: the plain or fingerprinted client on dial, a
// server wrapper per accepted connection on listen.
namespace korrin::transport::internet::tcp {

// Registers the TLS client and server side with the security registry; once
// is enough, later calls do nothing. The transport calls it at start-up so
// that a static link keeps this layer.
bool RegisterTLSSecurity();

}  // namespace korrin::transport::internet::tcp
