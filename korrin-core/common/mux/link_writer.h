#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/buf/buffer.h"
#include "common/buf/io.h"
#include "common/common.h"
#include "platform/sync/sync.h"

namespace korrin::common::mux {

// Frames queued for a link beyond which a sub-stream's write waits.
inline constexpr std::int32_t kLinkQueueLimit = 4 * buf::BufferSize;

// The writing end of a link that every sub-stream of it shares. One task at a
// time writes into the link and takes along what the others queued
// meanwhile: busy sub-streams then make one writer on the link, whose writes
// grow with the load, instead of one blocked writer each, woken by every
// read. Frames keep the order in which they were queued. A failed link write
// fails every later write.
class LinkWriter final : public buf::Writer, public Closable, public Interruptible {
 public:
  explicit LinkWriter(std::shared_ptr<buf::Writer> inner, std::int32_t limit = kLinkQueueLimit)
      : inner_(std::move(inner)), limit_(limit) {}
  error WriteMultiBuffer(buf::MultiBuffer mb) override;
  // The link's own close, or its interrupt when it has no close.
  error Close() override;
  // The link's interrupt, or its close; writes waiting for room fail.
  void Interrupt() override;

 private:
  void fail(error e);

  const std::shared_ptr<buf::Writer> inner_;
  const std::int32_t limit_;
  tivane::platform::sync::Mutex mu_;
  tivane::platform::sync::CondVar room_;
  buf::MultiBuffer queued_ GUARDED_BY(mu_);
  bool flushing_ GUARDED_BY(mu_) = false;
  error err_ GUARDED_BY(mu_);
};

}  // namespace korrin::common::mux
