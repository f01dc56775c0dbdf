#pragma once

#include <memory>

#include "common/buf/io.h"
#include "common/net/address.h"

namespace korrin::common::buf {

// For a UDP flow whose target was changed on the way: datagrams the client
// sent to OriginalDest go to Dest (the writer), and replies from Dest seem to
// come from OriginalDest (the reader). Only datagrams with a UDP destination
// whose address equals the one looked for (same kind and value) change.

// Replies: an address equal to OriginalDest becomes Dest. A read that failed
// is returned unchanged.
class EndpointOverrideReader final : public Reader {
 public:
  EndpointOverrideReader(std::shared_ptr<buf::Reader> reader, net::Address dest,
                         net::Address original)
      : Dest(std::move(dest)), OriginalDest(std::move(original)), reader_(std::move(reader)) {}

  ReadResult ReadMultiBuffer() override;

  net::Address Dest;
  net::Address OriginalDest;

 private:
  std::shared_ptr<buf::Reader> reader_;
};

// Requests: an address equal to Dest becomes OriginalDest, then the whole
// list goes to the inner writer.
class EndpointOverrideWriter final : public Writer {
 public:
  EndpointOverrideWriter(std::shared_ptr<buf::Writer> writer, net::Address dest,
                         net::Address original)
      : Dest(std::move(dest)), OriginalDest(std::move(original)), writer_(std::move(writer)) {}

  error WriteMultiBuffer(MultiBuffer mb) override;

  net::Address Dest;
  net::Address OriginalDest;

 private:
  std::shared_ptr<buf::Writer> writer_;
};

}  // namespace korrin::common::buf
