#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "common/buf/buffered_reader.h"
#include "common/buf/io.h"
#include "common/common.h"
#include "common/net/conn.h"
#include "common/signal/done/done.h"

namespace korrin::common::cnc {

// A Reader and a Writer (usually the far ends of two pipes) seen as one stream
// connection, and still usable as a Reader and a Writer itself. It holds no
// data but the left-over bytes of its reads; each Write becomes one
// MultiBuffer handed on at once, so a full pipe blocks Write. One reader
// thread, one writer thread and a closer may use it at once: the done signal
// and the pipes carry the synchronisation.
class Connection final : public net::Conn, public buf::Reader, public buf::Writer {
 public:
  Connection();

  // Reads come through a BufferedReader over the output reader.
  io::IOResult Read(std::span<std::uint8_t> p) override;
  buf::ReadResult ReadMultiBuffer() override;
  // After Close: (0, "io: read/write on closed pipe"), nothing written.
  // Otherwise the bytes go to the writer as one list and the whole length is
  // reported together with the writer's result.
  io::IOResult Write(std::span<const std::uint8_t> p) override;
  // After Close the list is released and the result is the closed-pipe error.
  error WriteMultiBuffer(buf::MultiBuffer mb) override;
  // Raises done, interrupts the reader (a pipe drops its data), closes the
  // writer (a pipe drains, then ends) and closes the on-close object, whose
  // result it returns. Each call repeats the steps.
  error Close() override;

  // Both 0.0.0.0:0 over TCP.
  net::SocketAddr LocalAddr() const override { return local_; }
  net::SocketAddr RemoteAddr() const override { return remote_; }
  // Accepted and ignored.
  error SetDeadline(clock::TimePoint) override { return nullptr; }
  error SetReadDeadline(clock::TimePoint) override { return nullptr; }
  error SetWriteDeadline(clock::TimePoint) override { return nullptr; }

 private:
  friend std::function<void(Connection&)> ConnectionInputMulti(std::shared_ptr<buf::Writer>);
  friend std::function<void(Connection&)> ConnectionOutputMulti(std::shared_ptr<buf::Reader>);
  friend std::function<void(Connection&)> ConnectionOutputMultiUDP(std::shared_ptr<buf::Reader>);
  friend std::function<void(Connection&)> ConnectionOnClose(std::shared_ptr<Closable>);

  buf::BufferedReader& reader();
  buf::Writer& writer();

  std::unique_ptr<buf::BufferedReader> reader_;
  std::shared_ptr<buf::Writer> writer_;
  signal::done::Instance done_;
  std::shared_ptr<Closable> onClose_;
  net::SocketAddr local_;
  net::SocketAddr remote_;
};

using ConnectionOption = std::function<void(Connection&)>;

// The connection's writes go to w.
ConnectionOption ConnectionInputMulti(std::shared_ptr<buf::Writer> w);
// Reads take as many bytes as fit, across buffers.
ConnectionOption ConnectionOutputMulti(std::shared_ptr<buf::Reader> r);
// Each read returns one buffer (one datagram), cut to the space given.
ConnectionOption ConnectionOutputMultiUDP(std::shared_ptr<buf::Reader> r);
// Closed on every Close.
ConnectionOption ConnectionOnClose(std::shared_ptr<Closable> c);

// A connection with the options applied in order. Without an input option it
// must not be written, without an output option not read: doing so stops the
// process.
std::shared_ptr<Connection> NewConnection(const std::vector<ConnectionOption>& options);

template <class... Opts>
requires(std::convertible_to<Opts, ConnectionOption>&&...)
    std::shared_ptr<Connection> NewConnection(Opts&&... options) {
  return NewConnection(std::vector<ConnectionOption>{std::forward<Opts>(options)...});
}

}  // namespace korrin::common::cnc
