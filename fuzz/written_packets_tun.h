#pragma once

// A TUN device for the stack's fuzz targets: nothing to read, and every
// packet the stack writes is joined into one buffer (at most an MTU of 1500)
// and handed to Check, which aborts on what must not be written.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "proxy/tun/tun.h"

class WrittenPacketsTun : public korrin::proxy::tun::Tun {
 public:
  korrin::error Close() override { return nullptr; }
  korrin::Result<int> Index() override { return 1; }
  korrin::Result<std::string> Name() override { return std::string("utun0"); }
  korrin::Result<std::span<std::uint8_t>> ReadPacket(std::span<std::uint8_t>) override {
    return korrin::MakeError("no reader");
  }
  korrin::error Start() override { return nullptr; }
  korrin::error WritePacket(std::span<const std::uint8_t> h, std::span<const std::uint8_t> p) override {
    std::vector<std::uint8_t> b(h.begin(), h.end());
    b.insert(b.end(), p.begin(), p.end());
    if (b.size() > 1500) std::abort();
    Check(b);
    return nullptr;
  }

 protected:
  virtual void Check(std::vector<std::uint8_t>& packet) = 0;
};
