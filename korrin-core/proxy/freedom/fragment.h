#pragma once

// Two disguises of the direct outbound against observers on the path: the
// fragment writer cuts chosen writes of a TCP flow into pieces with pauses
// (in TLS hello mode it re-frames the first record as several records), and
// the noise writer sends configured datagrams ahead of a UDP flow. Each
// writer belongs to one flow's request task; pauses block only that task.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/base/result.h"
#include "common/buf/io.h"
#include "common/clock/clock.h"
#include "common/io/io.h"
#include "common/net/address.h"
#include "common/net/destination.h"
#include "proxy/freedom/fragment.pb.h"

namespace korrin::proxy::freedom {

// n bytes of the system's cryptographic random source.
Result<std::vector<std::uint8_t>> GenerateRandomBytes(std::size_t n);

// Waits d on clk (nothing for d <= 0).
void PauseOn(common::clock::Clock& clk, common::clock::Duration d);

class FragmentWriter final : public io::Writer {
 public:
  FragmentWriter(Fragment fragment, std::shared_ptr<io::Writer> conn,
                 common::clock::Clock& clk = common::clock::System())
      : fragment_(std::move(fragment)), writer_(std::move(conn)), clock_(clk) {}

  // Accepts all of b, or reports what the connection took before it failed.
  // A piece length range that can draw 0 is taken as 1, so that every write
  // ends.
  io::IOResult Write(std::span<const std::uint8_t> b) override;

 private:
  bool TlsHelloMode() const { return fragment_.packets_from() == 0 && fragment_.packets_to() == 1; }
  io::IOResult WriteTlsHello(std::span<const std::uint8_t> b, std::size_t body_len);
  io::IOResult WriteSplit(std::span<const std::uint8_t> b);
  std::size_t PieceEnd(std::size_t start, std::size_t len, std::uint64_t piece, std::int64_t limit) const;
  void Pause();

  const Fragment fragment_;
  std::shared_ptr<io::Writer> writer_;
  common::clock::Clock& clock_;
  std::uint64_t count_ = 0;  // writes seen so far
};

class NoisePacketWriter final : public common::buf::Writer {
 public:
  // remote is the connection's remote address, always an IP address.
  NoisePacketWriter(std::shared_ptr<common::buf::Writer> writer, std::vector<Noise> noises,
                    common::net::Destination udp_override, common::net::Address remote,
                    common::clock::Clock& clk = common::clock::System())
      : Writer(std::move(writer)),
        noises_(std::move(noises)),
        UDPOverride(std::move(udp_override)),
        remote_addr_(std::move(remote)),
        clock_(clk) {}

  // Before the first datagram of the flow (not for a flow redirected to port
  // 53), hands each noise that applies to the remote address's family to the
  // inner writer, pausing after it when configured.
  error WriteMultiBuffer(common::buf::MultiBuffer mb) override;

  std::shared_ptr<common::buf::Writer> Writer;

 private:
  std::vector<Noise> noises_;
  common::net::Destination UDPOverride;
  common::net::Address remote_addr_;
  common::clock::Clock& clock_;
  bool first_write_ = true;
};

}  // namespace korrin::proxy::freedom
