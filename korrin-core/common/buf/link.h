#pragma once

#include <memory>

#include "common/buf/io.h"

namespace korrin::common::buf {

// The two ends one side of a flow uses: it reads incoming data from Reader and
// sends outgoing data into Writer. A link owns no pipe; each pipe lives while
// one of its ends is held. Kept with the buffers so that the feature
// interfaces can name it without depending on the transport layer.
struct Link {
  std::shared_ptr<common::buf::Reader> Reader;
  std::shared_ptr<common::buf::Writer> Writer;
};

}  // namespace korrin::common::buf

namespace korrin::transport {
using Link = common::buf::Link;
}  // namespace korrin::transport
