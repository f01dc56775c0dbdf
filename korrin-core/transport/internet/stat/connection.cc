/*
 * Counts traffic after the fact: the inner connection does the transfer first, and the counter, if
 * set, gets the bytes it reports.
 */
#include "transport/internet/stat/connection.h"

namespace korrin::transport::internet::stat {

io::IOResult CounterConnection::Read(std::span<std::uint8_t> p) {
  io::IOResult r = Connection->Read(p);
  if (ReadCounter && r.n) ReadCounter->Add(static_cast<std::int64_t>(r.n));
  return r;
}

io::IOResult CounterConnection::Write(std::span<const std::uint8_t> p) {
  io::IOResult r = Connection->Write(p);
  if (WriteCounter && r.n) WriteCounter->Add(static_cast<std::int64_t>(r.n));
  return r;
}

std::shared_ptr<common::net::Conn> TryUnwrapStatsConn(std::shared_ptr<common::net::Conn> conn) {
  // Takes off one layer only: a counter wrapped around another counter gives back the inner
  // counter.
  if (auto* c = dynamic_cast<CounterConnection*>(conn.get())) return c->Connection;
  return conn;
}

}  // namespace korrin::transport::internet::stat
