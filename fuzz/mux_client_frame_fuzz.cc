// Server frames of any shape into a mux client worker with one open
// sub-stream: the worker ends when the frames end or turn bad, never
// crashes, and delivers only whole frames' data to its sub-stream.
#include <cstdint>
#include <cstdlib>

#include "common/buf/multi_buffer.h"
#include "common/mux/client.h"
#include "common/net/address.h"
#include "common/session/session.h"
#include "transport/pipe/pipe.h"

namespace {
using namespace korrin;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return 0;
  auto [upR, upW] = transport::pipe::New();
  auto [downR, downW] = transport::pipe::New();
  auto w = *common::mux::NewClientWorker({downR, upW}, {8, 128});
  // Sub-stream 1: a flow whose uplink stays open and whose downlink the
  // worker fills.
  auto [flowUpR, flowUpW] = transport::pipe::New();
  auto [flowDownR, flowDownW] = transport::pipe::New();
  auto ob = std::make_shared<common::session::Outbound>();
  const std::uint8_t ip[4] = {10, 0, 0, 1};
  ob->Target = {common::net::IPAddress(ip), common::net::Port(80), common::net::TCP};
  if (!w->Dispatch(common::session::ContextWithOutbounds(Context(), {ob}), {flowUpR, flowDownW})) std::abort();
  common::buf::MultiBuffer mb;
  common::buf::MergeBytes(mb, {data, size});
  (void)downW->WriteMultiBuffer(std::move(mb));
  (void)downW->Close();
  // The frames end: the worker must notice by itself.
  common::signal::Select({&w->WaitClosed()});
  w->WaitTornDown();
  (void)flowUpW->Close();
  // What reached the flow is bounded by what came in.
  std::size_t got = 0;
  for (;;) {
    auto r = flowDownR->ReadMultiBuffer();
    got += r.mb.Len();
    common::buf::ReleaseMulti(r.mb);
    if (r.err) break;
  }
  if (got > size) std::abort();
  return 0;
}
