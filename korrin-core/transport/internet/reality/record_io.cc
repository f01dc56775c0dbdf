/*
 * Lends free space to the TLS record layer and keeps only what was filled. Reserve lists the free
 * end of the last buffer, then spare buffers, until n bytes are covered. Commit fills those pieces
 * in the same order and clears them, so each Commit needs its own Reserve.
 */
#include "transport/internet/reality/record_io.h"

#include <algorithm>

#include "common/buf/free_space.h"

namespace korrin::transport::internet::reality {

namespace buf = common::buf;

std::span<const std::span<std::uint8_t>> MultiBufferRoom::Reserve(std::size_t n) {
  pieces_.clear();
  std::size_t have = 0;
  tail_ = !mb_.empty() && mb_.back() && !mb_.back()->IsFull();
  if (tail_) {
    pieces_.push_back(buf::detail::FreeSpace(*mb_.back()));
    have += pieces_.back().size();
  }
  for (std::size_t i = 0; have < n; ++i) {
    if (i == spare_.size()) spare_.push_back(buf::New());
    pieces_.push_back(buf::detail::FreeSpace(*spare_[i]));
    have += pieces_.back().size();
  }
  return pieces_;
}

void MultiBufferRoom::Commit(std::size_t n) {
  std::size_t i = 0;
  if (tail_ && n > 0) {
    std::size_t k = std::min(n, pieces_[0].size());
    buf::detail::CommitFree(*mb_.back(), k);
    n -= k;
    i = 1;
  }
  // The spares filled, in order, join the multi-buffer; the rest stay spare.
  std::size_t used = 0;
  // With 100 bytes free in the tail and n = 150, pieces_[1] pairs with spare_[0], which takes the
  // remaining 50.
  for (; n > 0 && i < pieces_.size(); ++i, ++used) {
    std::size_t k = std::min(n, pieces_[i].size());
    buf::detail::CommitFree(*spare_[used], k);
    mb_.push_back(std::move(spare_[used]));
    n -= k;
  }
  spare_.erase(spare_.begin(), spare_.begin() + static_cast<std::ptrdiff_t>(used));
  pieces_.clear();
  tail_ = false;
}

}  // namespace korrin::transport::internet::reality
