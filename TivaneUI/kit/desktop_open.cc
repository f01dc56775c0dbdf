#include "TivaneUI/kit/desktop_open.h"

#include <QProcess>
#include <QString>
#include <QStringList>

namespace tivane::ui {
namespace {

DesktopOpen::Opener& opener() {
  static DesktopOpen::Opener o;
  return o;
}

}  // namespace

bool DesktopOpen::open(const std::string& target) {
  if (opener()) return opener()(target);
  // "--" would be taken as the target by xdg-open; a target that starts with
  // "-" is never a URL or an absolute path, so it is refused instead.
  if (target.empty() || target[0] == '-') return false;
  return QProcess::startDetached("xdg-open", QStringList{QString::fromStdString(target)});
}

void DesktopOpen::setOpener(Opener o) { opener() = std::move(o); }

}  // namespace tivane::ui
