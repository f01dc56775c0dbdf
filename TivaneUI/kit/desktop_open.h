#pragma once

// Hands a URL or a file to the desktop's default application through
// xdg-open, started directly (no shell, so no text is ever interpreted).
// Tests replace the opener. Main thread only.

#include <functional>
#include <string>

namespace tivane::ui {

struct DesktopOpen {
  using Opener = std::function<bool(const std::string& target)>;
  // Returns false when xdg-open could not be started.
  static bool open(const std::string& target);
  // Replaces the opener; an empty one restores xdg-open.
  static void setOpener(Opener opener);
};

}  // namespace tivane::ui
