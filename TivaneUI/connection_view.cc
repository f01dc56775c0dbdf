/*
 * Shows either the connection page or the cannot-load card and cross-fades between them when the
 * account comes or goes. Each model change reaches modelChanged, which refreshes the side to be
 * shown and then swaps at once or starts a fade. The frame clock drives fadeStep until finishFade
 * drops the effects and hides the outgoing side. Show and hide events start and stop the
 * protection timer and pair the model's appeared and disappeared calls through shown_.
 */
#include "TivaneUI/connection_view.h"

#include <cmath>

#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QTimer>

#include "TivaneKit/l10n.h"
#include "TivaneUI/button_styles.h"
#include "TivaneUI/cards.h"
#include "TivaneUI/connect_page.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/frame_clock.h"
#include "TivaneUI/kit/text.h"
#include "TivaneUI/kit/window_presence.h"
#include "TivaneUI/palette.h"

namespace tivane::ui {
namespace {

// Shared by the card's height, button position and painting, together with the symbol's 28 and the
// button's 30. A change to one of these has to reach the three methods, or the text and button
// drift apart.
constexpr double kOuter = 24, kCardPad = 18, kStackGap = 12, kVertical = 28;

QRectF cardRect(const QRectF& r) { return r.adjusted(kOuter, kOuter, -kOuter, -kOuter); }

}  // namespace

// The callbacks hold the model by reference, so it must outlive them.
AccountLoad AccountLoad::of(ConnectModel& model) {
  return {[&model] { return model.state().accountUnavailable; },
          [&model] { return model.state().isRefreshing; }, [&model] { model.refresh(); }};
}

AccountPending::AccountPending(AccountLoad load, QWidget* parent)
    : QWidget(parent), load_(std::move(load)) {
  setAttribute(Qt::WA_TranslucentBackground);
  retry_ = new StyledButton(BrandButtonStyle{30, 8, 13, false}, this);
  retry_->setLabel({kit::L10n::tr("Try again"), std::nullopt, false});
  retry_->setAction([this] { load_.retry(); });
  refresh();
}

bool AccountPending::showsError() const { return load_.unavailable().has_value(); }

void AccountPending::refresh() {
  retry_->setEnabled(!load_.refreshing());
  retry_->setVisible(showsError());
  // A new reason may wrap to another height, which moves the button. The handler ignores its
  // event, so null will do.
  resizeEvent(nullptr);
  update();
}

int AccountPending::heightForWidth(int width) const {
  // The height of 1000 is a dummy, as just the inner width is used: a width of 600 leaves 600 - 48
  // - 36 = 516 for the text.
  const QRectF in = Card{kCardPad}.contentRect(cardRect(QRectF(0, 0, width, 1000)));
  const double th = wrappedHeight(ui::font(TextStyle::body), load_.unavailable().value_or(""),
                                  in.width(), Qt::AlignHCenter);
  // From top to bottom: symbol, text and button with their gaps. Text 20 high gives 36 + 28 + 28 +
  // 12 + 20 + 12 + 30 + 28 = 194, and 242 with the outer margins.
  const double card = 2 * kCardPad + kVertical + 28 + kStackGap + th + kStackGap + 30 + kVertical;
  return static_cast<int>(std::ceil(2 * kOuter + card));
}

void AccountPending::resizeEvent(QResizeEvent*) {
  const QRectF in = Card{kCardPad}.contentRect(cardRect(rect()));
  const std::string reason = load_.unavailable().value_or("");
  const double th = wrappedHeight(ui::font(TextStyle::body), reason, in.width(), Qt::AlignHCenter);
  const double y = in.top() + kVertical + 28 + kStackGap + th + kStackGap;
  retry_->setGeometry(static_cast<int>(in.center().x() - 60), static_cast<int>(y), 120, 30);
}

void AccountPending::paintEvent(QPaintEvent*) {
  if (!showsError()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const Scheme sc = Appearance::scheme();
  const QRectF card = cardRect(rect());
  Card{kCardPad}.paintBackground(p, card);
  const QRectF in = Card{kCardPad}.contentRect(card);
  double y = in.top() + kVertical;
  Symbols::draw(p, "wifi.exclamationmark", QRectF(in.center().x() - 14, y, 28, 28),
                Palette::text3().q(sc));
  y += 28 + kStackGap;
  drawWrapped(p, ui::font(TextStyle::body), Palette::text().q(sc),
              QRectF(in.left(), y, in.width(), in.bottom() - y), load_.unavailable().value_or(""),
              Qt::AlignHCenter);
}

ConnectionView::ConnectionView(ConnectModel& model, SpeedSource& sampler, WindowPresence* presence,
                               QWidget* parent)
    : QWidget(parent), model_(model) {
  page_ = new ConnectPage(model, sampler, presence, this);
  pending_ = new AccountPending(AccountLoad::of(model), this);
  protection_ = std::make_unique<QTimer>();
  protection_->setInterval(kProtectionRefreshMs);
  // The connection has no context object; it ends with the timer, which this view owns.
  QObject::connect(protection_.get(), &QTimer::timeout, [this] { model_.refreshProtection(); });
  model_.onChange(this, [this] { modelChanged(); });
  clockSub_ =
      FrameClock::shared().subscribe([this] { return fade_.has_value() && widgetOnScreen(this); },
                                     [this](double now) { fadeStep(now); });
  modelChanged();
}

ConnectionView::~ConnectionView() {
  FrameClock::shared().unsubscribe(clockSub_);
  // Destroying a view that still counts as shown must also balance the calls made in showEvent.
  if (shown_) {
    model_.latencyViewDisappeared();
    model_.connectViewDisappeared();
  }
}

bool ConnectionView::showsPage() const {
  const ConnectState& s = model_.state();
  // With neither an account nor a failure reason, as before a first load has ended, the page is
  // shown. An account that is present wins over a reason.
  return s.account || !s.accountUnavailable;
}

bool ConnectionView::refreshing() const { return protection_->isActive(); }

void ConnectionView::modelChanged() {
  const bool page = showsPage();
  const bool account = model_.state().account.has_value();
  // Only the account's arrival or departure cross-fades; a change of the
  // failure text alone swaps at once.
  const bool animate = accountShown_ && *accountShown_ != account && !Appearance::reduceMotion() &&
                       page_->isHidden() == page;
  accountShown_ = account;
  QWidget* in = page ? static_cast<QWidget*>(page_) : pending_;
  QWidget* out = page ? static_cast<QWidget*>(pending_) : page_;
  if (page) {
    page_->refresh();
  } else {
    pending_->refresh();
  }
  // Announcements keep coming while the account arrives (latencies, the
  // network): one that leaves the same side shown lets the fade run on.
  if (fade_ && fade_->in == in) return;
  // Must precede setVisible: with two sides, the one coming in now is the one the running fade was
  // taking out, and finishFade hides that.
  finishFade();
  in->setVisible(true);
  if (!animate) {
    out->setVisible(false);
    return;
  }
  auto* inEffect = new QGraphicsOpacityEffect(in);
  // Starts fully transparent, so that the incoming side does not flash before the first fade step.
  inEffect->setOpacity(0);
  in->setGraphicsEffect(inEffect);
  auto* outEffect = new QGraphicsOpacityEffect(out);
  outEffect->setOpacity(1);
  out->setGraphicsEffect(outEffect);
  fade_ = Fade{in, out, AnimatedValue(0)};
  fade_->progress.set(1, FrameClock::shared().now(), Motion::gentle());
  in->raise();
  // The clock's condition reads fade_, which has just been set.
  FrameClock::shared().reevaluate();
}

void ConnectionView::fadeStep(double now) {
  if (!fade_) return;
  if (!fade_->progress.animating(now)) {
    finishFade();
    return;
  }
  // The opacities add up to 1: at 0.25 the incoming side has 0.25 and the outgoing one 0.75.
  const double v = fade_->progress.at(now);
  if (auto* e = qobject_cast<QGraphicsOpacityEffect*>(fade_->in->graphicsEffect()))
    e->setOpacity(v);
  if (auto* e = qobject_cast<QGraphicsOpacityEffect*>(fade_->out->graphicsEffect()))
    e->setOpacity(1 - v);
}

void ConnectionView::finishFade() {
  if (!fade_) return;
  // Effects render through an offscreen copy: none is kept once the fade is over.
  fade_->in->setGraphicsEffect(nullptr);
  fade_->out->setGraphicsEffect(nullptr);
  fade_->out->setVisible(false);
  // Reset before the clock reevaluates, so that its condition finds no fade and the frames can
  // stop.
  fade_.reset();
  FrameClock::shared().reevaluate();
}

void ConnectionView::showEvent(QShowEvent*) {
  // Repeated show events must not count the view twice; hideEvent has the matching guard.
  if (shown_) return;
  shown_ = true;
  model_.latencyViewAppeared();
  model_.connectViewAppeared();
  // The first read comes as soon as the page shows, then every 30 seconds.
  model_.refreshProtection();
  protection_->start();
}

void ConnectionView::hideEvent(QHideEvent*) {
  if (!shown_) return;
  shown_ = false;
  protection_->stop();
  model_.latencyViewDisappeared();
  model_.connectViewDisappeared();
}

void ConnectionView::resizeEvent(QResizeEvent*) {
  // Both sides fill the view, the hidden one too, so they overlap exactly during a fade.
  page_->setGeometry(rect());
  pending_->setGeometry(rect());
}

}  // namespace tivane::ui
