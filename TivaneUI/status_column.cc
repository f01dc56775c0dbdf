/*
 * Turns the connect model into what the connection column shows, then lays it out, paints it and
 * handles its buttons. StatusContent::make takes a snapshot of the model; StatusColumn::refresh
 * stores it in content_, hands the action to the real buttons and starts the fades. Painting,
 * sizing, button placement and the accessible elements then read content_ and take their positions
 * from rows(), so they agree with each other. The column does not listen to the model itself: a
 * changed model shows only after refresh() is called. syncSpeed starts or stops the sampler to
 * match phase and visibility.
 */
#include "TivaneUI/status_column.h"

#include <algorithm>
#include <cmath>

#include <QPainter>

#include "TivaneKit/l10n.h"
#include "TivaneUI/cards.h"
#include "TivaneUI/figures_strip.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/frame_clock.h"
#include "TivaneUI/kit/paint.h"
#include "TivaneUI/kit/text.h"
#include "TivaneUI/kit/window_presence.h"
#include "TivaneUI/palette.h"

namespace tivane::ui {
namespace {

using kit::ConnectionPhase;
using kit::L10n;

QFont titleFont() { return systemFont(30, Weight::bold); }
QFont eyebrowFont() { return font(TextStyle::subheadline, Weight::semibold); }
QFont bodyFont() { return font(TextStyle::body); }
QFont calloutFont() { return font(TextStyle::callout); }

// Gives an empty title or detail a blank line, so rows() and paintEvent still measure and draw
// one.
std::string orSpace(const std::string& s) { return s.empty() ? " " : s; }

// The compact form is the "Switch to Auto" button. The constructor and placeButtons must ask for
// it with the same arguments, or the width computed would not be that of the style shown.
HeaderButtonStyle headerStyle(const Color& tone, bool compact) {
  return HeaderButtonStyle{tone, Palette::headerButton(), compact, 44, 12};
}

// Together 20: rows() narrows the message's wrapping width by this much and paintEvent shifts the
// text by the same amount. Change both uses together, or the measured height no longer fits the
// drawn text.
constexpr double kMessageIcon = 14, kMessageGap = 6;

}  // namespace

StatusContent::EyebrowLook StatusContent::eyebrow(kit::ConnectHeader::Eyebrow e) {
  switch (e) {
    case kit::ConnectHeader::Eyebrow::notProtected:
      return {"lock.open.fill", Palette::warning()};
    case kit::ConnectHeader::Eyebrow::busy:
      return {"arrow.triangle.2.circlepath", Palette::brandText()};
    case kit::ConnectHeader::Eyebrow::protected_:
      return {"lock.fill", Palette::success()};
  }
  // Reached only by a value outside the enumerators; it falls back to the unprotected look rather
  // than claim protection.
  return {"lock.open.fill", Palette::warning()};
}

// The connected location counts before the selected one. No value means that nothing blocks
// connecting; otherwise the text serves both to disable Connect and to explain why.
std::optional<std::string> StatusContent::blockedReason(const ConnectModel& m) {
  std::optional<kit::Location> loc = m.connectedLocation();
  if (!loc) loc = m.selectedLocation();
  if (!loc) {
    if (!m.locations().empty()) return L10n::tr("Choose a location to connect.");
    return L10n::tr("No locations are available yet. Try again later or contact us.");
  }
  if (loc->available) return std::nullopt;
  return L10n::tr("%@ is unavailable right now. Choose another location.",
                  std::vector<kit::FormatArg>{loc->displayName()});
}

// While the account loads, no location is passed on, but the name still is, since it is formed
// from the id alone.
kit::ConnectHeader StatusContent::makeHeader(const ConnectModel& m, bool loading) {
  const ConnectState& s = m.state();
  const ConnectionStatus& c = s.connection;
  std::optional<kit::Location> loc;
  if (!loading) {
    loc = m.connectedLocation();
    if (!loc) loc = m.selectedLocation();
  }
  std::optional<std::string> name;
  // The id of the connection itself wins over the selection, so that the name belongs to the place
  // in use.
  if (c.locationId)
    name = kit::Formatting::locationName(*c.locationId);
  else if (s.selectedLocationId)
    name = kit::Formatting::locationName(*s.selectedLocationId);
  RoutingMode mode = s.routingMode;
  // Once connected, the mode the connection reports replaces the setting, which may differ from
  // it.
  if (c.phase == ConnectionPhase::connected && c.routingMode) mode = *c.routingMode;
  return kit::ConnectHeader::make(c.phase, c.message, s.network, loc, name, m.exitIp(c.locationId),
                                  mode == RoutingMode::smart, std::nullopt);
}

StatusContent StatusContent::make(const ConnectModel& m) {
  const ConnectState& s = m.state();
  const ConnectionStatus& c = s.connection;
  StatusContent out;
  out.loading = !s.account.has_value();
  out.blocked = blockedReason(m);
  out.header = makeHeader(m, out.loading);
  switch (c.phase) {
    case ConnectionPhase::disconnected:
      out.action = Action::connect;
      out.actionLabel = {L10n::tr(c.isError ? "Try again" : "Connect"), "power", false};
      out.actionStyle = BrandButtonStyle{44, 12, 15, false};
      // Only Connect depends on the account and the location. Cancel and Disconnect stay enabled
      // without them, so a connection can be ended even after its location became unavailable.
      out.actionEnabled = !out.blocked && !out.loading;
      break;
    case ConnectionPhase::connecting:
      out.action = Action::cancel;
      out.actionLabel = {L10n::tr("Cancel"), std::nullopt, true};
      out.actionStyle = BrandButtonStyle{44, 12, 15, true};
      out.actionEnabled = true;
      break;
    case ConnectionPhase::connected:
      out.action = Action::disconnect;
      out.actionLabel = {L10n::tr("Disconnect"), "power", false};
      out.actionStyle = headerStyle(Palette::danger(), false);
      out.actionEnabled = true;
      break;
    case ConnectionPhase::disconnecting:
      out.action = Action::disconnecting;
      out.actionLabel = {L10n::tr("Disconnecting\u2026"), std::nullopt, true};
      out.actionStyle = headerStyle(Palette::text(), false);
      out.actionEnabled = false;
      break;
  }
  const bool showsStatus =
      c.phase == ConnectionPhase::disconnected || c.phase == ConnectionPhase::connected;
  // One line holds one text, in the order status, proxy note, blocked reason; each later one is
  // taken only if the earlier are absent. While connecting or disconnecting, the connection's
  // message goes to the header alone.
  const std::optional<std::string> status = showsStatus ? c.message : std::nullopt;
  const std::optional<std::string> proxy =
      c.phase == ConnectionPhase::connected && !status ? m.proxyNote() : std::nullopt;
  // For example, disconnected with an account, no status and nothing selected shows "Choose a
  // location to connect." During loading the button is disabled with no reason given.
  const std::optional<std::string> blocked =
      !status && !proxy && c.phase == ConnectionPhase::disconnected && !out.loading ? out.blocked
                                                                                    : std::nullopt;
  // The speed readout is drawn in the same row as the message, so it is wanted only when that row
  // is free.
  out.speedFlag = c.phase == ConnectionPhase::connected && !status && !proxy;
  if (status) {
    out.message = Message{MessageKind::status, *status,
                          c.isError ? "exclamationmark.triangle.fill" : "info.circle.fill",
                          c.isError ? Palette::danger() : Palette::text2()};
  } else if (proxy) {
    out.message =
        Message{MessageKind::proxy, *proxy, "exclamationmark.triangle.fill", Palette::warning()};
  } else if (blocked) {
    out.message = Message{MessageKind::blocked, *blocked, std::nullopt, Palette::text2()};
  }
  out.switchOffer = m.showsSwitchToAuto();
  return out;
}

// The model and the sampler are held by reference and must outlive the column, whose destructor
// still stops the sampler. The presence may be null, and then counts as on screen.
StatusColumn::StatusColumn(ConnectModel& model, SpeedSource& sampler, WindowPresence* presence,
                           QWidget* parent)
    : QWidget(parent), model_(model), sampler_(sampler), presence_(presence) {
  setAttribute(Qt::WA_TranslucentBackground);
  QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Fixed);
  sp.setHeightForWidth(true);
  setSizePolicy(sp);
  installAccessibility();
  action_ = new StyledButton(BrandButtonStyle{}, this);
  // The Connect button's glow falls onto the column, below the button.
  action_->setGlowInParent(true);
  switch_ = new StyledButton(headerStyle(Palette::text(), true), this);
  // Each press starts the model's operation and forgets it.
  action_->setAction([this] {
    // The action is read at the moment of the press, so this one closure serves each phase.
    // Cancelling an attempt is the same model call as disconnecting.
    switch (content_.action) {
      case StatusContent::Action::connect:
        model_.connect();
        break;
      case StatusContent::Action::cancel:
      case StatusContent::Action::disconnect:
        model_.disconnect();
        break;
      case StatusContent::Action::disconnecting:
        break;
    }
  });
  switch_->setAction([this] { model_.switchToAuto(); });
  if (presence_) {
    presence_->onChange(this, [this](bool) { syncSpeed(); });
  }
  sampler_.onChange(this, [this] { refresh(); });
  // The first closure tells whether a fade is running on a visible column, the second repaints.
  // refresh() calls reevaluate() after starting fades so that the condition is looked at again.
  clockSub_ = FrameClock::shared().subscribe(
      [this] {
        const double now = FrameClock::shared().now();
        return widgetOnScreen(this) &&
               (readoutOpacity_.animating(now) || leavingOpacity_.animating(now));
      },
      [this](double) { update(); });
  refresh();
}

StatusColumn::~StatusColumn() {
  // The clock's closures capture this, so they have to go before the object does.
  FrameClock::shared().unsubscribe(clockSub_);
  sampler_.stop();
}

void StatusColumn::refresh() {
  const StatusContent before = content_;
  content_ = StatusContent::make(model_);
  // The default content says Connect. Without the initialised_ test, a column built while
  // connected would fade out a Connect button that was never shown.
  if (before.action != content_.action && initialised_) {
    // The action row's spring: the new variant fades and scales in, the old one fades out.
    const auto spring =
        Motion::unlessReduced(Animation::spring(0.3, 0.72), Appearance::reduceMotion());
    action_->enter(spring);
    // With reduced motion there is no spring and the old variant is dropped at once. A second
    // change during a fade replaces leaving_ and starts again from full opacity.
    if (spring) {
      leaving_ = before;
      leavingOpacity_ = AnimatedValue(1);
      leavingOpacity_.set(0, FrameClock::shared().now(), spring);
    } else {
      leaving_.reset();
    }
  }
  initialised_ = true;
  action_->setStyle(content_.actionStyle);
  action_->setLabel(content_.actionLabel);
  action_->setEnabled(content_.actionEnabled);
  switch_->setLabel({L10n::tr("Switch to Auto"), std::nullopt, false});
  switch_->setVisible(content_.switchOffer);
  const bool hasRate = SpeedReadout::rate(sampler_.history(), content_.speedFlag).has_value();
  // Compares the fade's target, not its present value, so a new sample does not restart a fade
  // already heading the right way.
  if ((readoutOpacity_.target() > 0.5) != hasRate)
    readoutOpacity_.set(
        hasRate ? 1 : 0, FrameClock::shared().now(),
        Motion::unlessReduced(Animation::easeOut(0.25), Appearance::reduceMotion()));
  FrameClock::shared().reevaluate();
  syncSpeed();
  // A wrapped message or the switch offer changes the height, so the layout must ask again. The
  // buttons are placed here too, because no resize event comes if the size stays the same.
  updateGeometry();
  placeButtons();
  elementsChanged(this);
  update();
}

bool StatusColumn::swapping() const {
  // leaving_ keeps its content after the fade, so the animation has to be tested as well.
  return leaving_.has_value() && leavingOpacity_.animating(FrameClock::shared().now());
}

// Can be called at any time: running() keeps a second call from restarting the sampler. Before the
// first show isVisible() is false, so sampling waits for showEvent.
void StatusColumn::syncSpeed() {
  const bool on = presence_ ? presence_->onScreen() : true;
  if (model_.state().connection.phase == ConnectionPhase::connected && on && isVisible()) {
    if (!sampler_.running()) {
      // The closure reaches the model only while this column lives.
      std::weak_ptr<bool> alive = alive_;
      ConnectModel* m = &model_;
      sampler_.start([alive, m]() -> std::optional<std::string> {
        if (!alive.lock()) return std::nullopt;
        return m->tunnelInterface();
      });
    }
  } else if (sampler_.running()) {
    sampler_.stop();
  }
}

// Adds the rows up from the top. With eyebrow 26, title 36 and detail 24 the action starts at 104
// and the message at 160; a message 20 high ends the column at 180, or at 220 with the switch
// offer.
StatusColumn::Rows StatusColumn::rows(double width) const {
  Rows r{};
  const double w = std::max(width, 1.0);
  r.eyebrow = std::ceil(lineHeight(eyebrowFont())) + 6;
  const QFont tf = titleFont();
  // Caps the title at two lines: at a line height of 36, three lines measuring 108 are cut to 73.
  r.title = std::min(wrappedHeight(tf, orSpace(content_.header.title), w),
                     std::ceil(lineHeight(tf)) * 2 + 1);
  r.detail = 4 + wrappedHeight(bodyFont(), orSpace(content_.header.detail), w);
  r.actionTop = r.eyebrow + r.title + r.detail + 18;
  r.messageTop = r.actionTop + 44 + 12;
  // The readout's height is reserved even when nothing is shown, so the column does not jump as
  // the speed comes and goes.
  double msg = SpeedReadout::height();
  if (content_.message) {
    const double indent = content_.message->symbol ? kMessageIcon + kMessageGap : 0;
    msg = std::max(msg, wrappedHeight(calloutFont(), content_.message->text, w - indent));
  }
  r.messageHeight = msg;
  r.switchTop = r.messageTop + msg + 8;
  r.total = content_.switchOffer ? r.switchTop + 32 : r.messageTop + msg;
  return r;
}

int StatusColumn::heightForWidth(int w) const { return static_cast<int>(std::ceil(rows(w).total)); }

void StatusColumn::placeButtons() {
  const Rows r = rows(width());
  action_->setGeometry(0, static_cast<int>(r.actionTop), width(), 44);
  if (content_.switchOffer) {
    const QSizeF s = headerStyle(Palette::text(), true).size(switch_->label(), width());
    switch_->setGeometry(0, static_cast<int>(r.switchTop), static_cast<int>(std::ceil(s.width())),
                         32);
  }
}

// Listed from top to bottom. The two buttons are real child widgets and so are not among these
// painted elements.
std::vector<PaintedElement> StatusColumn::accessibleElements() const {
  const double w = width();
  const Rows r = rows(w);
  std::vector<PaintedElement> out;
  out.push_back({content_.header.eyebrowText, QAccessible::StaticText, QRectF(0, 0, w, r.eyebrow)});
  // An empty title or detail keeps its line on screen but is not read.
  if (!content_.header.title.empty())
    out.push_back(
        {content_.header.title, QAccessible::StaticText, QRectF(0, r.eyebrow, w, r.title)});
  if (!content_.header.detail.empty())
    out.push_back({content_.header.detail, QAccessible::StaticText,
                   QRectF(0, r.eyebrow + r.title + 4, w, r.detail)});
  if (const auto rate = SpeedReadout::rate(sampler_.history(), content_.speedFlag))
    out.push_back({SpeedReadout::spoken(rate), QAccessible::StaticText,
                   QRectF(0, r.messageTop, w, SpeedReadout::height())});
  if (content_.message)
    out.push_back({content_.message->text, QAccessible::StaticText,
                   QRectF(0, r.messageTop, w, r.messageHeight)});
  return out;
}

void StatusColumn::resizeEvent(QResizeEvent*) { placeButtons(); }
void StatusColumn::showEvent(QShowEvent*) { syncSpeed(); }
void StatusColumn::hideEvent(QHideEvent*) { sampler_.stop(); }

// Qt paints child widgets after their parent, so the live action button lands on top of the card,
// the glow and the fading old variant drawn here.
void StatusColumn::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const Scheme sc = Appearance::scheme();
  const double w = width();
  const Rows r = rows(w);
  const auto look = StatusContent::eyebrow(content_.header.eyebrow);
  const QFont ef = eyebrowFont();
  const double eh = std::ceil(lineHeight(ef));
  Symbols::draw(p, look.symbol, QRectF(0, (eh - 12) / 2, 12, 12), look.color.q(sc));
  p.setFont(ef);
  p.setPen(look.color.q(sc));
  p.drawText(QRectF(18, 0, w - 18, eh), Qt::AlignLeft | Qt::AlignVCenter,
             QString::fromStdString(content_.header.eyebrowText));
  drawWrapped(p, titleFont(), Palette::text().q(sc), QRectF(0, r.eyebrow, w, r.title),
              orSpace(content_.header.title));
  drawWrapped(p, bodyFont(), Palette::text2().q(sc),
              QRectF(0, r.eyebrow + r.title + 4, w, r.detail), orSpace(content_.header.detail));
  // The action row's backing card keeps the button readable over the map.
  const QRectF actionRect(0, r.actionTop, w, 44);
  p.fillPath(continuousRect(actionRect, 12), Palette::card().q(sc));
  // A child cannot paint outside its own rectangle, so the glow is drawn here, after the card that
  // would otherwise cover it.
  action_->paintGlowIn(p);
  if (swapping()) {
    p.save();
    // A spring can run past its target, and the opacity must stay between 0 and 1.
    p.setOpacity(std::clamp(leavingOpacity_.at(FrameClock::shared().now()), 0.0, 1.0));
    if (auto* b = std::get_if<BrandButtonStyle>(&leaving_->actionStyle)) {
      b->paint(p, actionRect, leaving_->actionLabel, 0, leaving_->actionEnabled);
    } else {
      // std::get throws on a mismatch, so a further kind of button style would need its own branch
      // here.
      std::get<HeaderButtonStyle>(leaving_->actionStyle)
          .paint(p, actionRect, leaving_->actionLabel, false, leaving_->actionEnabled);
    }
    p.restore();
  }
  const QRectF line(0, r.messageTop, w, r.messageHeight);
  const double now = FrameClock::shared().now();
  // Painted even without a rate, because the opacity may still be on its way down to 0.
  SpeedReadout::paint(p, QRectF(0, r.messageTop, w, SpeedReadout::height()), sampler_.history(),
                      SpeedReadout::rate(sampler_.history(), content_.speedFlag),
                      readoutOpacity_.at(now));
  if (content_.message) {
    double x = 0;
    if (content_.message->symbol) {
      Symbols::draw(p, *content_.message->symbol,
                    QRectF(0, line.top() + 1, kMessageIcon, kMessageIcon),
                    content_.message->symbolColor.q(sc));
      x = kMessageIcon + kMessageGap;
    }
    // Only the blocked reason is in the secondary colour; a status or proxy note keeps the main
    // text colour and shows its severity by the symbol.
    drawWrapped(p, calloutFont(),
                content_.message->kind == StatusContent::MessageKind::blocked
                    ? Palette::text2().q(sc)
                    : Palette::text().q(sc),
                QRectF(x, line.top(), w - x, line.height()), content_.message->text);
  }
}

}  // namespace tivane::ui
