#include "TivaneUI/devices_view.h"

#include <algorithm>
#include <cmath>

#include <QMessageBox>
#include <QPainter>
#include <QPushButton>

#include "TivaneKit/formatting.h"
#include "TivaneKit/l10n.h"
#include "TivaneUI/cards.h"
#include "TivaneUI/connection_view.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/frame_clock.h"
#include "TivaneUI/kit/paint.h"
#include "TivaneUI/kit/saturating.h"
#include "TivaneUI/kit/text.h"
#include "TivaneUI/loading.h"
#include "TivaneUI/palette.h"

namespace tivane::ui {
namespace {

using kit::L10n;
constexpr double kRowHeight = 78, kPadding = 24, kHeader = 56, kCardPadding = 6;

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

const std::optional<std::string>& DevicesModel::accountUnavailable() const {
  static const std::optional<std::string> none;
  return none;
}

DeviceStatus DeviceRow::status(const kit::Device& d, kit::Date now) {
  if (d.kind && *d.kind == "link") {
    const kit::Date seen = d.lastSeenAt.value_or(kit::Date::distantPast());
    return now - seen < 120 ? DeviceStatus::connected : DeviceStatus::linkReady;
  }
  return d.leaseExpiresAt.value_or(kit::Date::distantPast()) > now ? DeviceStatus::connected
                                                                   : DeviceStatus::idle;
}

std::string DeviceRow::statusText(DeviceStatus s) {
  switch (s) {
    case DeviceStatus::connected:
      return L10n::tr("Connected");
    case DeviceStatus::linkReady:
      return L10n::tr("Link ready");
    case DeviceStatus::idle:
      return L10n::tr("Idle");
  }
  return {};
}

std::string DeviceRow::subtitle(const kit::Device& d, kit::Date now) {
  const std::string platform = d.kind && *d.kind == "link"
                                   ? L10n::tr("VPN app link")
                                   : kit::Formatting::platformName(d.platform);
  const auto active = kit::Formatting::lastActive(d.lastSeenAt, now, kit::Calendar{});
  if (!active || active->empty()) return platform;
  return L10n::tr("%@ \u00B7 Last active %@", std::vector<kit::FormatArg>{platform, *active});
}

std::string DeviceRow::accessibilityLabel(const kit::Device& d, bool isThisDevice, kit::Date now) {
  std::string label = d.name + ", " + subtitle(d, now) + ", " + statusText(status(d, now));
  if (isThisDevice) label += ", " + L10n::tr("This device");
  return label;
}

std::string DevicesHeader::sentence(double used, int64_t limit) {
  const std::string u = kit::Formatting::number(static_cast<double>(clampToInt64(std::round(used))),
                                                0, L10n::locale());
  const std::string l = kit::Formatting::number(static_cast<double>(limit), 0, L10n::locale());
  return L10n::tr("%@ of %@ device slots used", std::vector<kit::FormatArg>{u, l});
}

std::optional<std::string> DevicesHeader::freeLine(int64_t used, int64_t limit) {
  if (limit < 1) return std::nullopt;
  const int64_t free = saturatingSub(limit, used);
  if (free < 1) return L10n::tr("All slots are in use. Remove a device to add another.");
  if (free == 1) return L10n::tr("1 slot available.");
  return L10n::tr("%@ slots available.", std::vector<kit::FormatArg>{kit::Formatting::number(
                                             static_cast<double>(free), 0, L10n::locale())});
}

DevicesHeader::Slots DevicesHeader::slotKind(int64_t limit) {
  if (limit < 1) return Slots::none;
  return limit <= 12 ? Slots::marks : Slots::bar;
}

double DevicesHeader::barFill(int64_t used, int64_t total, double width) {
  if (total < 1 || used <= 0) return 0;
  const double f = std::clamp(static_cast<double>(used) / static_cast<double>(total), 0.0, 1.0);
  return std::max(width * f, 10.0);
}

std::vector<DeviceList::Entry> DeviceList::of(const kit::Account& a,
                                              const std::optional<std::string>& thisId) {
  std::vector<Entry> first, rest;
  for (const auto& d : a.activeDevices()) {
    const bool mine = thisId && d.id == *thisId;
    (mine ? first : rest).push_back({d, mine});
  }
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

std::string DeviceList::confirmationTitle(const kit::Device& d) {
  return L10n::tr("Remove %@?", std::vector<kit::FormatArg>{d.name});
}

std::string DeviceList::confirmationMessage(const kit::Device& d) {
  return d.isLink() ? L10n::tr(
                          "Its link stops working and the slot becomes free. Delete the server "
                          "from the VPN "
                          "app on that device too.")
                    : L10n::tr(
                          "This device loses VPN access and its slot becomes free. To use it "
                          "again, sign in "
                          "to the app and connect.");
}

DevicesView::DevicesView(DevicesModel& model, QWidget* parent)
    : QWidget(parent), model_(model), removing_(std::nullopt) {
  dialog_ = new QMessageBox(this);
  dialog_->setIcon(QMessageBox::Warning);
  auto* remove = dialog_->addButton(q(L10n::tr("Remove")), QMessageBox::DestructiveRole);
  remove->setObjectName("confirmRemove");
  dialog_->addButton(q(L10n::tr("Cancel")), QMessageBox::RejectRole)->setObjectName("cancelRemove");
  // However the dialog closes, nothing is held any more afterwards.
  QObject::connect(dialog_, &QMessageBox::finished, this, [this, remove] {
    if (dialog_->clickedButton() == remove) confirmRemoval();
    if (removing_.value()) removing_.set(std::nullopt);
  });
  removing_.observe([this] { update(); });
  pending_ =
      new AccountPending({[this] { return model_.accountUnavailable(); },
                          [this] { return model_.isRefreshing(); }, [this] { model_.refresh(); }},
                         this);
  model_.onChange(this, [this] { refresh(); });
  refresh();
}

QPushButton* DevicesView::removeButton(const std::string& id) const {
  for (size_t i = 0; i < entries_.size() && i < buttons_.size(); ++i)
    if (entries_[i].device.id == id) return buttons_[i];
  return nullptr;
}

void DevicesView::confirmRemoval() {
  const auto held = removing_.value();
  if (!held || running_.count(held->id)) return;
  running_.insert(held->id);
  refresh();
  std::weak_ptr<int> life = life_;
  const std::string id = held->id;
  model_.removeDevice(*held, [this, life, id] {
    if (life.expired()) return;
    running_.erase(id);
    refresh();
  });
}

void DevicesView::refresh() {
  const auto& a = model_.account();
  entries_ = a ? DeviceList::of(*a, model_.thisDeviceId()) : std::vector<DeviceList::Entry>{};
  for (auto* b : buttons_) b->deleteLater();
  buttons_.clear();
  for (const auto& e : entries_) {
    auto* b = new QPushButton(q(L10n::tr("Remove")), this);
    b->setAccessibleName(q(L10n::tr("Remove %@", std::vector<kit::FormatArg>{e.device.name})));
    b->setEnabled(!running_.count(e.device.id));
    const kit::Device d = e.device;
    QObject::connect(b, &QPushButton::clicked, this, [this, d] {
      if (running_.count(d.id)) return;
      removing_.set(d);
      dialog_->setText(q(DeviceList::confirmationTitle(d)));
      dialog_->setInformativeText(q(DeviceList::confirmationMessage(d)));
      dialog_->open();
    });
    b->show();
    buttons_.push_back(b);
  }
  pending_->setVisible(!a && model_.accountUnavailable().has_value());
  pending_->refresh();
  setMinimumHeight(contentHeight());
  place();
  update();
}

int DevicesView::contentHeight() const {
  if (!model_.account()) {
    if (!pending_->isHidden()) return pending_->heightForWidth(std::max(width(), 1));
    return static_cast<int>(2 * kPadding + LoadingCards{3}.height());
  }
  const double rows = std::max(120.0, kRowHeight * static_cast<double>(entries_.size()));
  return static_cast<int>(std::ceil(kPadding + kHeader + 20 + rows + 2 * kCardPadding + kPadding));
}

void DevicesView::resizeEvent(QResizeEvent*) { place(); }

void DevicesView::place() {
  if (!pending_->isHidden())
    pending_->setGeometry(0, 0, width(), pending_->heightForWidth(width()));
  for (size_t i = 0; i < buttons_.size(); ++i) {
    auto* b = buttons_[i];
    b->adjustSize();
    const double rowTop =
        kPadding + kHeader + 20 + kCardPadding + kRowHeight * static_cast<double>(i);
    b->move(static_cast<int>(width() - kPadding - kCardPadding - 12 - b->width()),
            static_cast<int>(rowTop + (kRowHeight - b->height()) / 2));
  }
}

void DevicesView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect()).adjusted(kPadding, kPadding, -kPadding, -kPadding);
  if (r.width() < 1 || r.height() < 1) return;
  if (!model_.account()) {
    if (pending_->isHidden()) {
      const LoadingCards cards{3};
      cards.paint(p, QRectF(r.left(), r.top(), r.width(), cards.height()), referenceSeconds(),
                  Appearance::reduceMotion());
    }
    return;
  }
  const auto& a = *model_.account();
  const int64_t used = static_cast<int64_t>(entries_.size()), limit = a.subscription.deviceLimit;
  drawWrapped(p, ui::font(TextStyle::title3, Weight::semibold), Palette::text().q(),
              QRectF(r.left(), r.top(), r.width(), kHeader / 2),
              DevicesHeader::sentence(static_cast<double>(used), limit));
  if (const auto line = DevicesHeader::freeLine(used, limit))
    drawWrapped(p, ui::font(TextStyle::callout), Palette::text2().q(),
                QRectF(r.left(), r.top() + kHeader / 2, r.width(), kHeader / 2), *line);
  const QRectF card(
      r.left(), r.top() + kHeader + 20, r.width(),
      std::max(120.0, kRowHeight * static_cast<double>(entries_.size())) + 2 * kCardPadding);
  Card{kCardPadding}.paintBackground(p, card);
  const QRectF content = Card{kCardPadding}.contentRect(card);
  if (entries_.empty()) {
    EmptyState{"laptopcomputer.and.iphone", L10n::tr("No devices yet"),
               L10n::tr("This device is added when you connect for the first time.")}
        .paint(p, content);
    return;
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    const auto& e = entries_[i];
    const double top = content.top() + kRowHeight * static_cast<double>(i);
    if (i > 0) {
      p.setPen(QPen(Palette::border().q(), 1));
      p.drawLine(QPointF(content.left() + 64, top), QPointF(content.right(), top));
    }
    p.save();
    if (running_.count(e.device.id)) p.setOpacity(0.5);
    RowIcon{Symbols::platform(e.device.platform)}.paint(
        p, QPointF(content.left() + 12, top + (kRowHeight - RowIcon::side) / 2));
    const double tx = content.left() + 64, tw = std::max(1.0, content.width() - 64 - 100);
    const QFont name = systemFont(14, Weight::semibold);
    const QFont sub = ui::font(TextStyle::callout);
    const QFont status = systemFont(12, Weight::medium);
    double y = top + 10;
    // Outside text: drawn as plain text, one line, cut at the end.
    p.setFont(name);
    p.setPen(Palette::text().q());
    p.drawText(QRectF(tx, y, tw, lineHeight(name)), Qt::AlignLeft | Qt::TextSingleLine,
               QFontMetricsF(name).elidedText(q(e.device.name), Qt::ElideRight, tw));
    y += lineHeight(name) + 2;
    const kit::Date now{wallSeconds()};
    p.setFont(sub);
    p.setPen(Palette::text3().q());
    p.drawText(
        QRectF(tx, y, tw, lineHeight(sub)), Qt::AlignLeft | Qt::TextSingleLine,
        QFontMetricsF(sub).elidedText(q(DeviceRow::subtitle(e.device, now)), Qt::ElideRight, tw));
    y += lineHeight(sub) + 6;
    // The status mark: a dot (glowing while connected) and the status text.
    const DeviceStatus st = DeviceRow::status(e.device, now);
    const Color& dot = st == DeviceStatus::connected   ? Palette::successDot()
                       : st == DeviceStatus::linkReady ? Palette::brand()
                                                       : Palette::text3();
    const Color& tone = st == DeviceStatus::connected   ? Palette::success()
                        : st == DeviceStatus::linkReady ? Palette::brandText()
                                                        : Palette::text3();
    const double lh = lineHeight(status), cy = y + lh / 2;
    p.setPen(Qt::NoPen);
    if (st == DeviceStatus::connected) {
      QColor glow = dot.q();
      glow.setAlphaF(0.3f);
      p.setBrush(glow);
      p.drawEllipse(QPointF(tx + 3.5, cy), 6, 6);
    }
    p.setBrush(dot.q());
    p.drawEllipse(QPointF(tx + 3.5, cy), 3.5, 3.5);
    const QString statusText = q(DeviceRow::statusText(st));
    p.setFont(status);
    p.setPen(tone.q());
    const double sx = tx + 7 + 6;
    p.drawText(QRectF(sx, y, tw, lh), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               statusText);
    if (e.isThisDevice) {
      const Badge badge{L10n::tr("This device"), Badge::Tone::brand, true};
      const QSizeF bs = badge.size();
      badge.paint(p, QPointF(sx + QFontMetricsF(status).horizontalAdvance(statusText) + 8,
                             cy - bs.height() / 2));
    }
    p.restore();
  }
}

}  // namespace tivane::ui
