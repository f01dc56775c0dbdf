// The land-grid reader. Invariants: a grid that decodes answers every query
// inside its bounds, and its land count never exceeds its bits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "TivaneKit/map_model.h"

using namespace tivane::kit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    LandGrid g(std::span<const uint8_t>(data, size));
    if (g.landCells() > static_cast<int64_t>((size - 14) * 8)) std::abort();
    for (int64_t r : {int64_t{-1}, int64_t{0}, int64_t{g.rows() - 1}, int64_t{g.rows()}}) {
      for (int64_t c : {int64_t{-1}, int64_t{0}, int64_t{g.columns() - 1}, int64_t{g.columns()}}) {
        (void)g.isLand(c, r);
        auto cell = g.cell(g.center(c, r));
        if (cell && (cell->first < 0 || cell->first >= g.columns() || cell->second < 0 || cell->second >= g.rows()))
          std::abort();
      }
    }
  } catch (const LandGrid::Error&) {
  }
  return 0;
}
