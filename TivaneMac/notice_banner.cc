/*
 * Draws a rounded notice card that fades in and out on the shared frame clock and asks its owner
 * to dismiss it once a wait has run out. arrive() and leave() only aim presence_ at 1 or 0; step()
 * then turns the current value into opacity on each frame, lets the owner place the card through
 * `placed`, and hides it when a departure is over. The wait runs while the card is shown and is
 * stopped by leaving or hiding. Timeout and close button both end in dismiss_, which does not hide
 * the card here.
 */
#include "TivaneMac/notice_banner.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>

#include "TivaneKit/l10n.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/frame_clock.h"
#include "TivaneUI/kit/window_presence.h"
#include "TivaneUI/palette.h"

namespace tivane::ui {

NoticeBanner::NoticeBanner(std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent), dismiss_(std::move(dismiss)) {
  setObjectName("notice");
  setMaximumWidth(kMaxWidth);
  auto* row = new QHBoxLayout(this);
  // The symbol is painted, not laid out, so the left margin keeps its place free: the disc spans x
  // 16 to 32 and the text starts at 36.
  row->setContentsMargins(14 + 22, 10, 14, 10);
  row->setSpacing(10);
  label_ = new QLabel(this);
  label_->setTextFormat(Qt::PlainText);
  label_->setWordWrap(true);
  row->addWidget(label_, 1);
  row->addSpacing(8);
  close_ = new QToolButton(this);
  close_->setText("✕");
  close_->setAutoRaise(true);
  close_->setAccessibleName(QString::fromStdString(kit::L10n::tr("Dismiss notification")));
  row->addWidget(close_, 0, Qt::AlignVCenter);
  timer_.setSingleShot(true);
  // Only a wait that ran its full time, or the close button, dismisses.
  QObject::connect(&timer_, &QTimer::timeout, this, [this] {
    if (dismiss_) dismiss_();
  });
  QObject::connect(close_, &QToolButton::clicked, this, [this] {
    // Stopped first, so the same notice is not dismissed a second time by its timeout.
    timer_.stop();
    if (dismiss_) dismiss_();
  });
  fade_ = new QGraphicsOpacityEffect(this);
  fade_->setOpacity(0);
  setGraphicsEffect(fade_);
  clockSub_ = FrameClock::shared().subscribe(
      [this] {
        return widgetOnScreen(this) &&
               (settling_ || presence_.animating(FrameClock::shared().now()));
      },
      [this](double now) { step(now); });
}

NoticeBanner::~NoticeBanner() { FrameClock::shared().unsubscribe(clockSub_); }

double NoticeBanner::presence() const { return presence_.at(FrameClock::shared().now()); }

void NoticeBanner::arrive() {
  const double now = FrameClock::shared().now();
  // A banner already arriving or in place is not animated again; it only gets the step() below.
  if (leaving_ || !isVisible()) {
    leaving_ = false;
    // From where it stands now: a banner that was leaving turns back.
    if (!isVisible()) presence_.set(0, now, std::nullopt);
    presence_.set(1, now,
                  Motion::unlessReduced(Animation::easeInOut(0.2), Appearance::reduceMotion()));
    settling_ = true;
    show();
    raise();
    FrameClock::shared().reevaluate();
  }
  step(now);
}

void NoticeBanner::leave() {
  if (!isVisible() || leaving_) return;
  leaving_ = true;
  timer_.stop();
  const double now = FrameClock::shared().now();
  presence_.set(0, now,
                Motion::unlessReduced(Animation::easeInOut(0.2), Appearance::reduceMotion()));
  settling_ = true;
  // The clock's condition has just changed through settling_, so it has to be asked again.
  FrameClock::shared().reevaluate();
  step(now);
}

void NoticeBanner::step(double now) {
  const double p = presence_.at(now);
  fade_->setOpacity(p);
  if (placed) placed();
  if (presence_.animating(now)) return;
  settling_ = false;
  if (leaving_) {
    // Cleared before hiding, so that the next showEvent() may start a wait.
    leaving_ = false;
    hide();
  }
}

void NoticeBanner::setText(const std::string& text) {
  // In the language of the notice it shows.
  close_->setAccessibleName(QString::fromStdString(kit::L10n::tr("Dismiss notification")));
  if (text == text_) return;
  text_ = text;
  label_->setText(QString::fromStdString(text));
  // A hidden banner gets its wait from showEvent() instead, so no time is lost unseen.
  if (isVisible()) timer_.start(showMs_);
}

void NoticeBanner::showEvent(QShowEvent*) {
  if (!timer_.isActive() && !leaving_) timer_.start(showMs_);
}

void NoticeBanner::hideEvent(QHideEvent*) {
  timer_.stop();
  // A window that closed mid-way: the banner stands where it was headed.
  if (presence_.animating(FrameClock::shared().now()))
    presence_.set(presence_.target(), FrameClock::shared().now(), std::nullopt);
}

void NoticeBanner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The 5 pixels left at the bottom hold the shadow, which falls 4 lower than the card.
  QRectF r = QRectF(rect()).adjusted(2, 1, -2, -5);
  QPainterPath shadow;
  shadow.addRoundedRect(r.translated(0, 4), 12, 12);
  p.fillPath(shadow, QColor(0, 0, 0, 30));
  QPainterPath card;
  card.addRoundedRect(r, 12, 12);
  p.fillPath(card, Palette::card().q());
  // The info symbol, in the brand blue.
  const double d = 16;
  QRectF dot(r.left() + 14, r.center().y() - d / 2, d, d);
  p.setBrush(Palette::tivaneBlue().q());
  p.setPen(Qt::NoPen);
  p.drawEllipse(dot);
  p.setPen(QPen(Qt::white, 2));
  p.drawLine(QPointF(dot.center().x(), dot.top() + 7), QPointF(dot.center().x(), dot.bottom() - 4));
  p.drawPoint(QPointF(dot.center().x(), dot.top() + 4));
}

}  // namespace tivane::ui
