#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/buf/buffer.h"
#include "common/buf/multi_buffer.h"
#include "common/net/destination.h"
#include "common/net/packet_conn.h"
#include "features/routing/dispatcher.h"
#include "platform/sync/mutex.h"
#include "transport/internet/system_dialer.h"
#include "transport/pipe/pipe.h"

namespace korrin::transport::internet::udp::testing {

// A routing dispatcher that sends every flow straight out through a system
// UDP socket, as a direct outbound would, without any routing: each buffer
// written into the flow goes out as one datagram, and each datagram that
// comes back is one buffer carrying its sender. A flow ends when its caller
// interrupts it; the destructor ends the rest and joins every copy thread.
class DirectUDPRouting final : public features::routing::Dispatcher {
 public:
  // Opens the socket of one flow; the default is the system dialer here.
  using Opener = std::function<Result<std::shared_ptr<common::net::Conn>>(
      const common::net::Destination&)>;

  explicit DirectUDPRouting(Opener open = {}) : open_(std::move(open)) {
    if (!open_) {
      open_ = [](const common::net::Destination& d) {
        return EffectiveSystemDialer().Dial(Context(), {}, d, nullptr);
      };
    }
  }
  ~DirectUDPRouting() override {
    std::vector<std::unique_ptr<Flow>> flows;
    {
      tivane::platform::sync::MutexLock lock(mu_);
      flows.swap(flows_);
    }
    for (auto& f : flows) {
      f->up->Interrupt();
      (void)f->sock->Close();
    }
  }

  error Start() override { return nullptr; }
  error Close() override { return nullptr; }

  Result<Link> Dispatch(const Context&, const common::net::Destination& dest) override {
    auto conn = open_(dest);
    if (!conn.ok()) return conn.err();
    auto* dialed = dynamic_cast<DialedPacketConn*>(conn->get());
    if (!dialed) return error(MakeError("not a datagram socket"));
    auto [up_r, up_w] = pipe::New();
    auto [down_r, down_w] = pipe::New();
    auto f = std::make_unique<Flow>();
    f->sock = dialed->Wrapper();
    f->up = up_r;
    Flow* raw = f.get();
    f->down_thread = std::jthread([raw, down_w = down_w] { CopyDown(*raw->sock, *down_w); });
    f->up_thread = std::jthread([raw] { CopyUp(*raw->up, *raw->sock); });
    tivane::platform::sync::MutexLock lock(mu_);
    flows_.push_back(std::move(f));
    return Link{down_r, up_w};
  }
  error DispatchLink(const Context&, const common::net::Destination&, Link) override {
    return MakeError("not supported by this double");
  }

 private:
  struct Flow {
    std::shared_ptr<common::net::PacketConnWrapper> sock;
    std::shared_ptr<pipe::Reader> up;
    std::jthread down_thread, up_thread;  // last: joined first
  };

  static void CopyUp(pipe::Reader& from, common::net::PacketConnWrapper& sock) {
    for (;;) {
      common::buf::ReadResult r = from.ReadMultiBuffer();
      if (r.err) break;
      for (auto& b : r.mb) {
        if (b && !b->IsEmpty()) (void)sock.Write(b->Bytes());
      }
    }
    (void)sock.Close();  // ends CopyDown's read
  }

  static void CopyDown(common::net::PacketConnWrapper& sock, pipe::Writer& to) {
    for (;;) {
      common::buf::BufferPtr b = common::buf::New();
      auto r = sock.ReadFrom(b->Extend(common::buf::BufferSize));
      if (r.err) break;
      b->Resize(0, static_cast<std::int32_t>(r.n));
      b->UDP = std::make_shared<const common::net::Destination>(
          common::net::DestinationFromAddr(r.addr));
      if (to.WriteMultiBuffer(common::buf::MultiBuffer(std::move(b)))) break;
    }
    (void)to.Close();
  }

  Opener open_;
  tivane::platform::sync::Mutex mu_;
  std::vector<std::unique_ptr<Flow>> flows_ GUARDED_BY(mu_);  // one per Dispatch
};

}  // namespace korrin::transport::internet::udp::testing
