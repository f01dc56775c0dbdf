#pragma once

// Whole DNS messages over the core's buffers: one pooled buffer per message.

#include <memory>
#include <mutex>

#include "common/base/result.h"
#include "common/buf/buffer.h"
#include "common/buf/buffered_reader.h"
#include "common/buf/io.h"
#include "common/buf/multi_buffer.h"
#include "platform/dns/message.h"
#include "platform/sync/sync.h"

namespace korrin::common::protocol::dns {

// The largest message one pooled buffer holds.
inline constexpr std::int32_t kMaxMessageSize = buf::BufferSize;

// A pooled buffer holding exactly the packed message; a message that packs
// to more than kMaxMessageSize fails rather than being cut.
Result<buf::BufferPtr> PackMessage(const tivane::platform::dns::Message& msg);

}  // namespace korrin::common::protocol::dns

namespace korrin::common::protocol::dns {

struct MessageResult {
  buf::BufferPtr msg;
  error err;
};

class MessageReader {
 public:
  virtual ~MessageReader() = default;
  virtual MessageResult ReadMessage() = 0;
};

class MessageWriter {
 public:
  virtual ~MessageWriter() = default;
  // Takes the buffer.
  virtual error WriteMessage(buf::BufferPtr b) = 0;
};

// One message per datagram buffer; a whole read is served before the next.
class UDPReader final : public MessageReader, public buf::Reader, public Closable {
 public:
  explicit UDPReader(std::shared_ptr<buf::Reader> r) : reader_(std::move(r)) {}
  MessageResult ReadMessage() override;
  // The inner reader's own read; it bypasses the messages held.
  buf::ReadResult ReadMultiBuffer() override { return reader_->ReadMultiBuffer(); }
  error Close() override;

 private:
  const std::shared_ptr<buf::Reader> reader_;
  tivane::platform::sync::Mutex access_;
  buf::MultiBuffer cache_ GUARDED_BY(access_);
};

// RFC 1035 stream framing: a 2-byte big-endian length before each message;
// a length over kMaxMessageSize is "message size too large: N".
class TCPReader final : public MessageReader, public Closable {
 public:
  explicit TCPReader(std::shared_ptr<buf::Reader> r)
      : reader_(std::make_shared<buf::BufferedReader>(std::move(r))) {}
  MessageResult ReadMessage() override;
  void Interrupt() { reader_->Interrupt(); }
  error Close() override { return reader_->Close(); }

 private:
  const std::shared_ptr<buf::BufferedReader> reader_;
};

class UDPWriter final : public MessageWriter, public buf::Writer {
 public:
  explicit UDPWriter(std::shared_ptr<buf::Writer> w) : writer_(std::move(w)) {}
  error WriteMessage(buf::BufferPtr b) override;
  error WriteMultiBuffer(buf::MultiBuffer mb) override { return writer_->WriteMultiBuffer(std::move(mb)); }

 private:
  const std::shared_ptr<buf::Writer> writer_;
};

// The length and the message go in one write, so that concurrent writers
// never come between them. An empty message writes nothing.
class TCPWriter final : public MessageWriter, public buf::Writer {
 public:
  explicit TCPWriter(std::shared_ptr<buf::Writer> w) : writer_(std::move(w)) {}
  error WriteMessage(buf::BufferPtr b) override;
  error WriteMultiBuffer(buf::MultiBuffer mb) override { return writer_->WriteMultiBuffer(std::move(mb)); }

 private:
  const std::shared_ptr<buf::Writer> writer_;
};

}  // namespace korrin::common::protocol::dns
