#pragma once

// transport::Link is declared with the buffers it joins.
#include "common/buf/link.h"
#include "common/buf/timeout_reader.h"
#include "common/common.h"

namespace korrin::transport {

// The core's close and interrupt of one end: each acts only where the end
// supports it (interrupt falls back to close); a null end is left alone.
// Both look through the dispatcher's timed-read wrapper to the reader inside.
template <class End>
void CloseEnd(End* end) {
  if (auto* t = dynamic_cast<common::buf::TimeoutWrapperReader*>(end)) {
    CloseEnd(t->reader().get());
  } else if (auto* c = dynamic_cast<common::Closable*>(end)) {
    (void)c->Close();
  }
}
template <class End>
void InterruptEnd(End* end) {
  if (auto* t = dynamic_cast<common::buf::TimeoutWrapperReader*>(end)) {
    InterruptEnd(t->reader().get());
  } else if (auto* i = dynamic_cast<common::Interruptible*>(end)) {
    i->Interrupt();
  } else {
    CloseEnd(end);
  }
}

}  // namespace korrin::transport
