/*
 * Gives each thread its own number on first use, counting up from zero.
 */
#include "common/geodata/published_ptr.h"

namespace korrin::common::geodata::detail {

unsigned ReaderShard() {
  static std::atomic<unsigned> next{0};
  thread_local unsigned mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

}  // namespace korrin::common::geodata::detail
