#pragma once

#include <memory>
#include <span>

#include "common/buf/counted_stream.h"
#include "common/net/conn.h"
#include "common/stats/counter.h"

namespace korrin::transport::internet::stat {

// The stream connection every transport returns and every proxy reads and
// writes: the core's one stream connection interface.
using Connection = common::net::Conn;

// Adds the bytes read and written to two optional counters and passes every
// call to the wrapped connection. NewReader and NewWriter see through it and
// count in its place, so vectored reads and gather writes still reach the
// socket. The counters must be safe for concurrent Add; the fields are set
// before the connection is shared.
class CounterConnection final : public common::net::Conn,
                                public common::net::HalfClosable,
                                public common::buf::CountedStream {
 public:
  CounterConnection(std::shared_ptr<common::net::Conn> conn,
                    std::shared_ptr<common::stats::Counter> read_counter,
                    std::shared_ptr<common::stats::Counter> write_counter)
      : Connection(std::move(conn)),
        ReadCounter(std::move(read_counter)),
        WriteCounter(std::move(write_counter)) {}

  // The wrapped result unchanged; its count (also one that came with an
  // error) is added to the counter.
  io::IOResult Read(std::span<std::uint8_t> p) override;
  io::IOResult Write(std::span<const std::uint8_t> p) override;

  error Close() override { return Connection->Close(); }
  error CloseWrite() override { return common::net::CloseWrite(Connection.get()); }
  error Reset() override { return common::net::Reset(Connection.get()); }
  common::net::SocketAddr LocalAddr() const override { return Connection->LocalAddr(); }
  common::net::SocketAddr RemoteAddr() const override { return Connection->RemoteAddr(); }
  error SetDeadline(common::clock::TimePoint t) override { return Connection->SetDeadline(t); }
  error SetReadDeadline(common::clock::TimePoint t) override {
    return Connection->SetReadDeadline(t);
  }
  error SetWriteDeadline(common::clock::TimePoint t) override {
    return Connection->SetWriteDeadline(t);
  }

  const std::shared_ptr<common::net::Conn>& CountedInner() const override { return Connection; }
  const std::shared_ptr<common::stats::Counter>& CountedReads() const override {
    return ReadCounter;
  }
  const std::shared_ptr<common::stats::Counter>& CountedWrites() const override {
    return WriteCounter;
  }

  std::shared_ptr<common::net::Conn> Connection;
  std::shared_ptr<common::stats::Counter> ReadCounter;   // may be null
  std::shared_ptr<common::stats::Counter> WriteCounter;  // may be null
};

// The connection inside a CounterConnection, else the argument itself (null
// stays null). Code that needs the real socket unwraps first.
std::shared_ptr<common::net::Conn> TryUnwrapStatsConn(std::shared_ptr<common::net::Conn> conn);

}  // namespace korrin::transport::internet::stat
