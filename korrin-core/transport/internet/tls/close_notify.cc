/*
 * Ends a TLS connection with a time limit on the closing alert and writes out buffer chains; the
 * connection classes pass in their own shutdown, alert and close steps as callables.
 */
#include "transport/internet/tls/close_notify.h"

namespace korrin::transport::internet::tls {

error CloseWithNotify(common::clock::Clock& clk, bool suppressed, std::function<void()> shutdown,
                      const std::function<error()>& send_close_notify,
                      const std::function<error()>& close_underlying) {
  if (suppressed) {
    shutdown();
    return close_underlying();
  }
  std::unique_ptr<common::clock::Timer> timer = clk.AfterFunc(kCloseNotifyTimeout, shutdown);
  error sent = send_close_notify();
  // Were the descriptor closed first, a late shutdown could hit a reused number.
  timer->Stop();  // waits for a callback already running
  error closed = close_underlying();
  return sent ? sent : closed;
}

error WriteCompacted(io::Writer& w, common::buf::MultiBuffer mb) {
  mb = common::buf::Compact(std::move(mb));
  error e = common::buf::WriteMultiBuffer(w, mb);
  common::buf::ReleaseMulti(mb);
  return e;
}

}  // namespace korrin::transport::internet::tls
