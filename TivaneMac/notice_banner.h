#pragma once

// The main window's floating notice: the model's one-off message with a
// close button, gone after six seconds of showing the same text. Going away
// by itself or by the close button clears the model's notice; a wait that
// ends for any other reason (the text replaced, the banner hidden) clears
// nothing, so a replacing notice gets its own full six seconds and a notice
// left when the window closed shows again when it reopens.

#include <functional>
#include <string>

#include <QTimer>
#include <QWidget>

#include "TivaneUI/kit/motion.h"

class QGraphicsOpacityEffect;
class QLabel;
class QToolButton;

namespace tivane::ui {

class NoticeBanner : public QWidget {
 public:
  static constexpr int kShowMs = 6000;
  static constexpr int kMaxWidth = 520;
  explicit NoticeBanner(std::function<void()> dismiss, QWidget* parent = nullptr);
  // A new text restarts the wait; the same text keeps it running.
  void setText(const std::string& text);
  const std::string& text() const { return text_; }
  QToolButton* closeButton() const { return close_; }
  bool waiting() const { return timer_.isActive(); }
  void setShowMs(int ms) { showMs_ = ms; }
  // Slides up from the window's bottom edge while fading in, or back down
  // while fading out, then hides (at once under reduce motion). The window
  // places the banner on every frame of the way (`placed`).
  void arrive();
  void leave();
  // 0 away, 1 in place.
  double presence() const;
  bool leaving() const { return leaving_; }
  std::function<void()> placed;
  ~NoticeBanner() override;

 protected:
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  std::function<void()> dismiss_;
  std::string text_;
  QLabel* label_;
  QToolButton* close_;
  QTimer timer_;
  int showMs_ = kShowMs;
  AnimatedValue presence_{0};
  bool leaving_ = false;
  // One more frame once the way is over: the banner comes to rest (or hides).
  bool settling_ = false;
  QGraphicsOpacityEffect* fade_;
  int clockSub_ = 0;
  void step(double now);
};

}  // namespace tivane::ui
