#pragma once

#include <memory>

#include "common/buf/io.h"

namespace korrin::transport {

// The two ends one side of a flow uses: it reads incoming data from Reader and
// sends outgoing data into Writer. A link owns no pipe; each pipe lives while
// one of its ends is held.
struct Link {
  std::shared_ptr<common::buf::Reader> Reader;
  std::shared_ptr<common::buf::Writer> Writer;
};

}  // namespace korrin::transport
