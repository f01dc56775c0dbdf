/*
 * Joins a reader and a writer, supplied through options, into one connection. Reads go through a
 * buffered reader, and writes are checked against the done signal before they reach the writer.
 * Close raises that signal first and then shuts down whichever ends were supplied.
 */
#include "common/cnc/connection.h"

#include <cstdio>
#include <cstdlib>

#include "common/buf/multi_buffer.h"

namespace korrin::common::cnc {
namespace {

[[noreturn]] void Fatal(const char* msg) {
  std::fprintf(stderr, "korrin: fatal: %s\n", msg);
  std::fflush(stderr);
  std::abort();
}

net::SocketAddr AnyTCP() {
  static const std::uint8_t zero[4] = {0, 0, 0, 0};
  return net::IPSocketAddr(net::SocketAddr::Kind::TCP, zero, 0);
}

}  // namespace

Connection::Connection() : local_(AnyTCP()), remote_(AnyTCP()) {}

buf::BufferedReader& Connection::reader() {
  if (!reader_) Fatal("cnc: read of a connection without an output reader");
  return *reader_;
}

buf::Writer& Connection::writer() {
  if (!writer_) Fatal("cnc: write to a connection without an input writer");
  return *writer_;
}

// Both read calls share one BufferedReader, so they can be mixed without losing its left-over
// bytes.
io::IOResult Connection::Read(std::span<std::uint8_t> p) { return reader().Read(p); }

buf::ReadResult Connection::ReadMultiBuffer() { return reader().ReadMultiBuffer(); }

io::IOResult Connection::Write(std::span<const std::uint8_t> p) {
  if (done_.Done()) return {0, io::ErrClosedPipe()};
  buf::MultiBuffer mb;
  // The extra one leaves room for a partly filled last buffer.
  mb.reserve(p.size() / buf::BufferSize + 1);
  buf::MergeBytes(mb, p);
  return {p.size(), writer().WriteMultiBuffer(std::move(mb))};
}

error Connection::WriteMultiBuffer(buf::MultiBuffer mb) {
  if (done_.Done()) return io::ErrClosedPipe();  // mb released here
  return writer().WriteMultiBuffer(std::move(mb));
}

error Connection::Close() {
  // Raised before the ends are closed, so that a write starting from here on is refused without
  // touching the writer.
  done_.Close();
  if (reader_) reader_->Interrupt();
  // A missing writer, or one that is not Closable, gives null here and is skipped.
  if (auto* c = dynamic_cast<Closable*>(writer_.get())) c->Close();
  if (onClose_) return onClose_->Close();
  return nullptr;
}

ConnectionOption ConnectionInputMulti(std::shared_ptr<buf::Writer> w) {
  // Copied, not moved, so an option applied to several connections gives them the same writer.
  return [w = std::move(w)](Connection& c) { c.writer_ = w; };
}

ConnectionOption ConnectionOutputMulti(std::shared_ptr<buf::Reader> r) {
  return [r = std::move(r)](Connection& c) {
    c.reader_ = std::make_unique<buf::BufferedReader>(r, buf::SplitBytes);
  };
}

ConnectionOption ConnectionOutputMultiUDP(std::shared_ptr<buf::Reader> r) {
  return [r = std::move(r)](Connection& c) {
    c.reader_ = std::make_unique<buf::BufferedReader>(r, buf::SplitFirstBytes);
  };
}

ConnectionOption ConnectionOnClose(std::shared_ptr<Closable> closable) {
  return [closable = std::move(closable)](Connection& c) { c.onClose_ = closable; };
}

std::shared_ptr<Connection> NewConnection(const std::vector<ConnectionOption>& options) {
  auto c = std::make_shared<Connection>();
  // Of two options setting the same end, the later one wins.
  for (const auto& opt : options) opt(*c);
  return c;
}

}  // namespace korrin::common::cnc
