#pragma once

#include <functional>

#include "common/base/error_value.h"
#include "common/buf/multi_buffer.h"
#include "common/clock/clock.h"

namespace korrin::transport::internet::tls {

// How long a peer may take the close-notify alert before the socket is shut
// down under it.
inline constexpr common::clock::Duration kCloseNotifyTimeout = std::chrono::milliseconds(250);

// The close of a TLS connection. Suppressed: no alert, the connection is
// shut down and closed. Otherwise the alert is sent while a timer stands by
// to shut the socket down (which wakes a blocked send) should the peer not
// take it in time. The timer only shuts down; the descriptor is closed here,
// after the timer has been stopped, by the thread that called Close. Returns
// the alert's error, else the close's.
error CloseWithNotify(common::clock::Clock& clk, bool suppressed, std::function<void()> shutdown,
                      const std::function<error()>& send_close_notify,
                      const std::function<error()>& close_underlying);

// WriteMultiBuffer of both connection kinds: compacts mb, writes it and
// releases every buffer, written or not.
error WriteCompacted(io::Writer& w, common::buf::MultiBuffer mb);

}  // namespace korrin::transport::internet::tls
