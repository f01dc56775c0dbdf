#pragma once
// Changes to the nftables ruleset as the kernel announces them (the
// NFNLGRP_NFTABLES netlink group), whoever makes them: each raises one
// signal queue, the helper's own loads included. The reader task and its
// socket live as long as the object.
#include <string>
#include <thread>

#include "helper/system/signal.h"

namespace tivane::helper {

class NftEvents {
 public:
  NftEvents() = default;
  ~NftEvents();
  NftEvents(const NftEvents&) = delete;
  NftEvents& operator=(const NftEvents&) = delete;

  // Subscribes and starts the reader; an error text, or empty.
  std::string start();
  OneSlot& changes() { return changes_; }

 private:
  void read();
  int sock_ = -1;
  int stop_ = -1;  // an eventfd the destructor writes
  OneSlot changes_;
  std::thread reader_;
};

}  // namespace tivane::helper
