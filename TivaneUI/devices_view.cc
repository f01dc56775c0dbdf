/*
 * Draws an account's devices: a header card that says how many slots are used, then a card of
 * painted rows, each with a real button for Remove. A model change runs refresh(), which has
 * moveRows() start the enter, slide and leave animations and then matches the buttons to the
 * entries by device id. While something moves, the frame clock calls place() and repaints; both
 * read the same animated slots, so buttons and rows travel together. Heights are measured ahead,
 * and rowTop() turns a slot, whole or fractional, into a y position. A removal goes through a
 * dialog before the model is asked.
 */
#include "TivaneUI/devices_view.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTextLayout>

#include "TivaneKit/formatting.h"
#include "TivaneKit/l10n.h"
#include "TivaneUI/cards.h"
#include "TivaneUI/connection_view.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/frame_clock.h"
#include "TivaneUI/kit/paint.h"
#include "TivaneUI/kit/saturating.h"
#include "TivaneUI/kit/text.h"
#include "TivaneUI/kit/window_presence.h"
#include "TivaneUI/loading.h"
#include "TivaneUI/palette.h"

namespace tivane::ui {
namespace {

using kit::L10n;
// kRowHeight only stands in where heights_ has no entry for an index; listed rows use what
// rowHeight() measured for them.
constexpr double kRowHeight = 78, kPadding = 24, kCardPadding = 6, kRowInset = 12;

QString q(const std::string& s) { return QString::fromStdString(s); }

// Rounds half away from zero, so a count on its way from 2 to 3 reads 2 at 2.4 and 3 from 2.5 on.
std::string whole(double n) {
  return kit::Formatting::number(static_cast<double>(clampToInt64(std::round(n))), 0,
                                 L10n::locale());
}

EmptyState emptyDevices() {
  return {"laptopcomputer.and.iphone", L10n::tr("No devices yet"),
          L10n::tr("This device is added when you connect for the first time.")};
}

QFont countFont() { return systemFont(34, Weight::bold, true); }
QFont nameFont() { return systemFont(14, Weight::semibold); }
QFont subtitleFont() { return ui::font(TextStyle::callout); }
QFont statusFont() { return ui::font(TextStyle::callout, Weight::medium); }
QFont removeFont() { return systemFont(13, Weight::medium); }

// A row's text column: after the icon, before the Remove and the 14 between.
double textColumn(double contentWidth) {
  // The 2 * 12 is the side padding that RemoveButton::sizeHint() adds around the same word in the
  // same font. The two have to agree, or a row's text would run under its button.
  const double remove = std::ceil(textWidth(removeFont(), L10n::tr("Remove"))) + 2 * 12;
  // 64 is where paintRow() starts the text, 14 the gap before the button and 12 the button's
  // distance from the trailing edge in place(). With a content width of 400 and a button of 76,
  // the column is 400 - 64 - 14 - 76 - 12 = 234.
  return std::max(1.0, contentWidth - 64 - 14 - remove - 12);
}
QFont wordsFont() { return systemFont(15, Weight::medium); }

// The sentence laid out in `width`, the count in its own run; its height.
double layoutSentence(QTextLayout& tl, const DevicesHeader::Runs& r, double width) {
  // The format range below counts QString characters, so the parts are converted before their
  // sizes are taken; the byte lengths of the UTF-8 strings would shift the run wherever the words
  // are not ASCII.
  const QString before = q(r.before), number = q(r.number);
  tl.setText(before + number + q(r.after));
  tl.setFont(wordsFont());
  QTextCharFormat big;
  big.setFont(countFont());
  big.setForeground(Palette::text().q());
  tl.setFormats({QTextLayout::FormatRange{static_cast<int>(before.size()),
                                          static_cast<int>(number.size()), big}});
  QTextOption o;
  o.setWrapMode(QTextOption::WordWrap);
  tl.setTextOption(o);
  double y = 0;
  tl.beginLayout();
  // createLine() gives an invalid line once the text is used up. Each line is stacked by its own
  // height, because the line that holds the larger count is taller than the others.
  for (QTextLine line = tl.createLine(); line.isValid(); line = tl.createLine()) {
    line.setLineWidth(std::max(1.0, width));
    line.setPosition(QPointF(0, y));
    y += line.height();
  }
  tl.endLayout();
  return std::ceil(y);
}

// The marks (or the bar) for `shown` of `total` slots, 10 points high.
void paintSlots(QPainter& p, const QRectF& r, double shown, int64_t total) {
  const Scheme sc = Appearance::scheme();
  const auto gradient = [&](const QRectF& m) {
    QLinearGradient g(m.topLeft(), m.topRight());
    g.setColorAt(0, Palette::gradientStart().q(sc));
    g.setColorAt(1, Palette::gradientEnd().q(sc));
    return g;
  };
  const auto glow = [&](const QPainterPath& shape, double opacity) {
    QColor c = Palette::gradientStart().q(sc);
    c.setAlphaF(static_cast<float>(c.alphaF() * 0.5 * opacity));
    drawShadow(p, shape, Shadow{c, 5, 0, 0});
  };
  if (DevicesHeader::slotKind(total) == DevicesHeader::Slots::marks) {
    const double n = static_cast<double>(total), gap = 8;
    // The gaps come off first and the marks share the rest: five marks in a width of 200 are (200
    // - 8 * 4) / 5 = 33.6 wide each.
    const double w = (r.width() - gap * (n - 1)) / n;
    for (int64_t i = 0; i < total; ++i) {
      const QRectF m(r.left() + static_cast<double>(i) * (w + gap), r.top(), w, r.height());
      // How full this mark is drawn now: the marks fill one after the other.
      const double fill = std::clamp(shown - static_cast<double>(i), 0.0, 1.0);
      const QPainterPath shape = capsule(m);
      // With shown at 2.5 the first two marks have a fill of 1, the third 0.5 and the rest 0. The
      // gradient and its light outline come in by that share while the free outline goes out by
      // the remainder, so a mark in between shows both.
      if (fill > 0) {
        glow(shape, fill);
        p.save();
        p.setOpacity(fill);
        p.fillPath(shape, gradient(m));
        p.restore();
      }
      QColor line = QColor::fromRgbF(1, 1, 1, 0.25f);
      line.setAlphaF(static_cast<float>(0.25 * fill));
      QColor free = DevicesHeader::freeSlot().q(sc);
      free.setAlphaF(static_cast<float>(free.alphaF() * (1 - fill)));
      if (fill > 0) strokeInside(p, m, m.height() / 2, line, 1);
      if (fill < 1) strokeInside(p, m, m.height() / 2, free, 1.5);
    }
    return;
  }
  strokeInside(p, r, r.height() / 2, DevicesHeader::freeSlot().q(sc), 1.5);
  // As barFill, for the values an animation passes through.
  const double fraction = std::clamp(shown / static_cast<double>(total), 0.0, 1.0);
  // Without this return the 10-point minimum below would draw a filled dot when nothing is used.
  if (!(fraction > 0)) return;
  // The bar is never narrower than its 10-point height, so its smallest shape is a circle: 1 of
  // 100 in a width of 300 would be 3 points and is drawn 10 wide.
  const QRectF bar(r.left(), r.top(), std::max(r.width() * fraction, 10.0), r.height());
  glow(capsule(bar), 1);
  p.fillPath(capsule(bar), gradient(bar));
}

}  // namespace

// The result is a reference, so the empty value is a static that outlives the call.
const std::optional<std::string>& DevicesModel::accountUnavailable() const {
  static const std::optional<std::string> none;
  return none;
}

// A link is judged by when it was last seen, other devices by whether their lease ends after now.
// A missing date counts as the distant past, which gives linkReady or idle. The limits are strict:
// a link last seen exactly 120 ago is no longer connected, and a lease that ends right now is
// over.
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
  // With no last activity to name, the platform stands alone, without the separating dot.
  if (!active || active->empty()) return platform;
  return L10n::tr("%@ \u00B7 Last active %@", std::vector<kit::FormatArg>{platform, *active});
}

// Built from the same subtitle() and statusText() that paintRow() draws, so what is read aloud and
// what is seen can't drift apart.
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
  // More devices than slots gives a negative number and lands in the full case: 7 used of 5 is -2,
  // which reads as all slots in use.
  const int64_t free = saturatingSub(limit, used);
  if (free < 1) return L10n::tr("All slots are in use. Remove a device to add another.");
  if (free == 1) return L10n::tr("1 slot available.");
  return L10n::tr("%@ slots available.", std::vector<kit::FormatArg>{kit::Formatting::number(
                                             static_cast<double>(free), 0, L10n::locale())});
}

DevicesHeader::Runs DevicesHeader::runs(double used, int64_t limit) {
  // A private-use character takes the count's place in the translated sentence, so the split works
  // wherever a translation puts the count. In English with a limit of 5, before is empty and after
  // is " of 5 device slots used".
  const std::string marker = "\uE000";
  const std::string t =
      L10n::tr("%@ of %@ device slots used",
               std::vector<kit::FormatArg>{marker, whole(static_cast<double>(limit))});
  Runs r;
  r.number = whole(used);
  const size_t at = t.find(marker);
  if (at == std::string::npos) {
    // If the translated text holds no marker, the whole sentence becomes the part before the count
    // and the part after stays empty.
    r.before = t;
    return r;
  }
  r.before = t.substr(0, at);
  // Any later marker stays in the words after the count.
  r.after = t.substr(at + marker.size());
  return r;
}

std::string DevicesHeader::accessibilityLabel(int64_t used, int64_t limit) {
  std::string label = sentence(static_cast<double>(used), limit);
  if (const auto line = freeLine(used, limit)) label += ". " + *line;
  return label;
}

const Color& DevicesHeader::freeSlot() {
  static const Color c = Palette::adaptive(0x0E1525, 0xEDF0F7, 0.24, 0.30);
  return c;
}

// Up to 12 slots are drawn one by one and 13 or more become a single bar. A limit below 1 has
// nothing to draw, and headerHeight() and slotsRect() leave out the room for it by the same test.
DevicesHeader::Slots DevicesHeader::slotKind(int64_t limit) {
  if (limit < 1) return Slots::none;
  return limit <= 12 ? Slots::marks : Slots::bar;
}

// Nothing used gives 0; otherwise the fill is at least 10 and at most the full width. 1 of 50 in a
// width of 200 is 4 and becomes 10, while 7 of 5 is clamped to 200.
double DevicesHeader::barFill(int64_t used, int64_t total, double width) {
  if (total < 1 || used <= 0) return 0;
  const double f = std::clamp(static_cast<double>(used) / static_cast<double>(total), 0.0, 1.0);
  return std::max(width * f, 10.0);
}

// Puts this device ahead of the others and otherwise keeps the account's order. Without an id for
// this device, no entry is marked and the order is unchanged.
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
  installAccessibility();
  // One dialog serves every row; a click on Remove fills in its texts and opens it, and removing_
  // holds the device it is asking about.
  dialog_ = new QMessageBox(this);
  // The title and message carry the device's name, which is outside text.
  dialog_->setTextFormat(Qt::PlainText);
  dialog_->setIcon(QMessageBox::Warning);
  auto* remove = dialog_->addButton(q(L10n::tr("Remove")), QMessageBox::DestructiveRole);
  remove->setObjectName("confirmRemove");
  auto* keep = dialog_->addButton(q(L10n::tr("Cancel")), QMessageBox::RejectRole);
  keep->setObjectName("cancelRemove");
  // Return keeps the device, wherever the focus is.
  remove->setAutoDefault(false);
  dialog_->setDefaultButton(keep);
  dialog_->setEscapeButton(keep);
  // However the dialog closes, nothing is held any more afterwards.
  QObject::connect(dialog_, &QMessageBox::finished, this, [this, remove] {
    // The removal has to come before the reset below, because confirmRemoval() takes the device
    // from removing_.
    if (dialog_->clickedButton() == remove) confirmRemoval();
    if (removing_.value()) removing_.set(std::nullopt);
  });
  removing_.observe([this] { update(); });
  pending_ =
      new AccountPending({[this] { return model_.accountUnavailable(); },
                          [this] { return model_.isRefreshing(); }, [this] { model_.refresh(); }},
                         this);
  header_ = new QWidget(this);
  header_->setObjectName("devicesHeader");
  // This widget only carries the header's name for accessibility; the header itself is painted by
  // the view in paintHeader(), and mouse events pass through.
  header_->setAttribute(Qt::WA_TransparentForMouseEvents);
  // The first callback tells the clock whether frames are needed, which is only while something
  // moves and the view is on screen; the second does the work of one frame.
  clockSub_ = FrameClock::shared().subscribe(
      [this] {
        const double now = FrameClock::shared().now();
        return (shownUsed_.animating(now) || shownSlots_.animating(now) || rowsMoving_) &&
               widgetOnScreen(this);
      },
      [this](double now) {
        place();
        update();
        // One frame past the end, so that the Remove buttons rest exactly.
        rowsMoving_ = rowsAnimating(now);
      });
  // refresh() uses the dialog's siblings pending_ and header_, so both have to exist before the
  // first call, whether it comes from the model or from the line below.
  model_.onChange(this, [this] { refresh(); });
  refresh();
}

// Both clock callbacks capture this, so the subscription must not outlive the view.
DevicesView::~DevicesView() { FrameClock::shared().unsubscribe(clockSub_); }

double DevicesView::shownUsed() const { return shownUsed_.at(FrameClock::shared().now()); }
double DevicesView::shownSlots() const { return shownSlots_.at(FrameClock::shared().now()); }

// buttons_ runs parallel to entries_, so an index in one is good for the other. A row on its way
// out is in neither, and its button is not found here.
QPushButton* DevicesView::removeButton(const std::string& id) const {
  for (size_t i = 0; i < entries_.size() && i < buttons_.size(); ++i)
    if (entries_[i].device.id == id) return buttons_[i];
  return nullptr;
}

void DevicesView::confirmRemoval() {
  if (const auto held = removing_.value()) model_.removeDevice(*held);
}

// Brings the view in line with the model. The order matters: buttons are collected by id, rows are
// moved, buttons are handed out again, and only then are heights and positions worked out.
void DevicesView::refresh() {
  const auto& a = model_.account();
  // Collected before moveRows(), which replaces entries_; after that the indices would pair the
  // old buttons with the wrong devices.
  std::map<std::string, RemoveButton*> had;
  for (size_t i = 0; i < entries_.size() && i < buttons_.size(); ++i)
    had[entries_[i].device.id] = buttons_[i];
  moveRows(a ? DeviceList::of(*a, model_.thisDeviceId()) : std::vector<DeviceList::Entry>{});
  // Set only after moveRows(), which reads the earlier value: the first list to arrive appears at
  // rest instead of fading in row by row.
  listed_ = a.has_value();
  // A row on its way out keeps its Remove, which fades with it and takes no input.
  for (auto& l : leaving_) {
    const auto it = had.find(l.entry.device.id);
    if (l.button || it == had.end()) continue;
    l.button = it->second;
    l.button->setEnabled(false);
    // Taken out of the map, so the loop below can't hand this button to another row and the
    // cleanup after it doesn't delete it.
    had.erase(it);
  }
  // A device still listed keeps its Remove, and with it the keyboard focus.
  buttons_.clear();
  for (const auto& e : entries_) {
    const auto kept = had.find(e.device.id);
    RemoveButton* b = kept != had.end() ? kept->second : nullptr;
    if (b) {
      had.erase(kept);
      b->setName(e.device.name);
    } else {
      b = new RemoveButton(e.device.name, this);
      // The click looks its device up by id, since the row's index changes when devices come, go
      // or are reordered.
      const std::string id = e.device.id;
      QObject::connect(b, &QPushButton::clicked, this, [this, id] {
        // The device as it is listed now: its name may have changed.
        const auto it = std::find_if(entries_.begin(), entries_.end(),
                                     [&](const DeviceList::Entry& x) { return x.device.id == id; });
        if (it == entries_.end()) return;
        const kit::Device d = it->device;
        removing_.set(d);
        dialog_->setText(q(DeviceList::confirmationTitle(d)));
        dialog_->setInformativeText(q(DeviceList::confirmationMessage(d)));
        // The message box reads its informative text as markup when it
        // looks like markup; a device's name is the user's own text.
        if (auto* l = dialog_->findChild<QLabel*>("qt_msgbox_informativelabel"))
          l->setTextFormat(Qt::PlainText);
        // open() returns at once; the answer arrives in the finished handler set up in the
        // constructor.
        dialog_->open();
      });
      b->show();
    }
    buttons_.push_back(b);
  }
  // What is left belongs to devices that went without a fade. deleteLater() waits for the event
  // loop, so a button that is still handling a signal isn't destroyed under it.
  for (auto& [id, b] : had) b->deleteLater();
  pending_->setVisible(!a && model_.accountUnavailable().has_value());
  pending_->refresh();
  // A change of the count counts to the new one; the first shows at once.
  const int64_t used = static_cast<int64_t>(entries_.size());
  if (a && used_ != used) {
    const double now = FrameClock::shared().now();
    // used_ is empty until an account has been shown. After that, going from 3 devices to 2 counts
    // the sentence along one motion and empties the third mark along another.
    const bool first = !used_;
    const bool reduce = Appearance::reduceMotion();
    const auto n = static_cast<double>(used);
    shownUsed_.set(n, now, first ? std::nullopt : Motion::unlessReduced(Motion::count(), reduce));
    shownSlots_.set(n, now, first ? std::nullopt : Motion::unlessReduced(Motion::state(), reduce));
    used_ = used;
    FrameClock::shared().reevaluate();
  }
  header_->setVisible(a.has_value());
  if (a)
    header_->setAccessibleName(
        q(DevicesHeader::accessibilityLabel(used, a->subscription.deviceLimit)));
  // The height depends on the measured rows and on whether pending_ is hidden, so it is taken
  // after both have been settled above.
  setMinimumHeight(contentHeight());
  place();
  update();
  elementsChanged(this);
}

// Compares the old entries with the next ones by id and gives each device that goes, comes or
// changes place its own animation. Rows that stay where they are get none and rest at their index.
void DevicesView::moveRows(const std::vector<DeviceList::Entry>& next) {
  const double now = FrameClock::shared().now();
  const auto motion = Motion::unlessReduced(Motion::row(), Appearance::reduceMotion());
  std::map<std::string, size_t> was;
  for (size_t i = 0; i < entries_.size(); ++i) was[entries_[i].device.id] = i;
  std::set<std::string> is;
  for (const auto& e : next) is.insert(e.device.id);
  // What has settled is forgotten: a row without an entry here is at rest.
  std::erase_if(enter_, [now](const auto& kv) { return !kv.second.animating(now); });
  std::erase_if(slide_, [now](const auto& kv) { return !kv.second.animating(now); });
  dropLeaving([now](const Leaving& l) { return !l.opacity.animating(now); });
  // Before the first list, or under reduce motion, every animation is dropped, along with the rows
  // still fading out, and the new list simply stands in place.
  if (!listed_ || !motion) {
    enter_.clear();
    slide_.clear();
    dropLeaving([](const Leaving&) { return true; });
  } else {
    for (const auto& e : entries_) {
      if (is.count(e.device.id)) continue;
      // The row fades where it is drawn at this moment, which may be between two slots if it was
      // sliding. Its slot and height are kept in the Leaving record, since the entry itself is
      // about to go.
      Leaving gone{e, slot(e.device.id, now)};
      const size_t at = was[e.device.id];
      gone.height = at < heights_.size() ? heights_[at] : rowHeight(e);
      gone.opacity.set(0, now, motion);
      leaving_.push_back(std::move(gone));
      enter_.erase(e.device.id);
      slide_.erase(e.device.id);
    }
    // If the second of four rows goes, the third slides from slot 2 to 1 and the fourth from 3 to
    // 2, while the first is left alone. A row whose index is unchanged but which is still sliding
    // is given its target anew.
    for (size_t i = 0; i < next.size(); ++i) {
      const std::string& id = next[i].device.id;
      const auto old = was.find(id);
      if (old == was.end()) {
        enter_[id] = AnimatedValue(0);
        enter_[id].set(1, now, motion);
      } else if (old->second != i || slide_.count(id)) {
        // From where it is drawn now, even midway through a slide.
        const double from = slot(id, now);
        slide_[id] = AnimatedValue(from);
        slide_[id].set(static_cast<double>(i), now, motion);
      }
    }
  }
  // Replaced only now: slot() falls back on a row's index in entries_, and the calls above need
  // the old one.
  entries_ = next;
  // Heights are matched to rows by index, so they are measured again as soon as the entries
  // change.
  measure();
  rowsMoving_ = rowsAnimating(now);
  FrameClock::shared().reevaluate();
}

template <typename Pred>
void DevicesView::dropLeaving(Pred gone) {
  // The buttons go first, as the erase below drops the last pointers the view keeps to them. A
  // leaving row may have no button yet.
  for (auto& l : leaving_)
    if (gone(l) && l.button) l.button->deleteLater();
  std::erase_if(leaving_, gone);
}

bool DevicesView::rowsAnimating(double t) const {
  for (const auto& [id, v] : enter_)
    if (v.animating(t)) return true;
  for (const auto& [id, v] : slide_)
    if (v.animating(t)) return true;
  for (const auto& l : leaving_)
    if (l.opacity.animating(t)) return true;
  return false;
}

// The opacity of a listed row. One without an animation is fully visible, and the clamp keeps a
// curve that overshoots within 0 to 1.
double DevicesView::entering(const std::string& id, double t) const {
  const auto it = enter_.find(id);
  return it == enter_.end() ? 1 : std::clamp(it->second.at(t), 0.0, 1.0);
}

size_t DevicesView::leaving(double t) const {
  return static_cast<size_t>(std::count_if(leaving_.begin(), leaving_.end(),
                                           [t](const Leaving& l) { return l.opacity.at(t) > 0; }));
}

// Where a row is drawn, counted in rows: 1.5 is halfway between the second and the third. A row
// that isn't sliding sits at its index, and an unknown id gives 0.
double DevicesView::slot(const std::string& id, double t) const {
  if (const auto it = slide_.find(id); it != slide_.end()) return it->second.at(t);
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].device.id == id) return static_cast<double>(i);
  return 0;
}

int DevicesView::contentHeight() const {
  if (!model_.account()) {
    if (!pending_->isHidden()) return pending_->heightForWidth(std::max(width(), 1));
    return static_cast<int>(2 * kPadding + LoadingCards{3}.height());
  }
  // The 20 between header and card appears again in place(), paintEvent() and
  // accessibleElements(); all four have to change together.
  return static_cast<int>(std::ceil(kPadding + headerHeight() + 20 +
                                    cardHeight(rowTop(static_cast<double>(entries_.size()))) +
                                    kPadding));
}

double DevicesView::contentWidth() const {
  return std::max(1.0, width() - 2 * kPadding - 2 * kCardPadding);
}

// Takes the summed height of the rows, not their number. With none, the card is as tall as the
// empty state it shows instead.
double DevicesView::cardHeight(double rows) const {
  if (rows > 0) return rows + 2 * kCardPadding;
  return emptyDevices().height(contentWidth()) + 2 * kCardPadding;
}

double DevicesView::rowHeight(const DeviceList::Entry& e) const {
  // The name and the subtitle wrap to their full height.
  const double column = textColumn(contentWidth());
  // The same sum as in paintRow(): name, 2, subtitle, 6, and a status line of at least 16. If the
  // two differ, the lines no longer fit the row they are centred in.
  const double text =
      wrappedHeight(nameFont(), e.device.name, column) + 2 +
      wrappedHeight(subtitleFont(), DeviceRow::subtitle(e.device, {wallSeconds()}), column) + 6 +
      std::max(std::ceil(lineHeight(statusFont())), 16.0);
  return std::ceil(std::max(text, RowIcon::side) + 2 * kRowInset);
}

// Keeps heights_ in step with entries_, index by index. It has to run after every change of the
// entries or of the width, because both change how the texts wrap.
void DevicesView::measure() {
  heights_.clear();
  for (const auto& e : entries_) heights_.push_back(rowHeight(e));
}

// Adds up whole rows and then a part of the next one. With heights 80, 100 and 90, slot 1.5 gives
// 80 + 100 * 0.5 = 130, and slot 3 gives 270, the height of all rows.
double DevicesView::rowTop(double slot) const {
  double y = 0;
  for (size_t i = 0; slot > 0; ++i, slot -= 1) {
    const double h = i < heights_.size() ? heights_[i] : kRowHeight;
    y += h * std::min(slot, 1.0);
  }
  return y;
}

double DevicesView::rowsExtent(double now) const {
  double extent = rowTop(static_cast<double>(entries_.size()));
  // A row fading out below the others keeps its room.
  for (const auto& l : leaving_)
    if (l.opacity.at(now) > 0) extent = std::max(extent, rowTop(l.slot) + l.height);
  return extent;
}

double DevicesView::headerHeight() const {
  const auto& a = model_.account();
  if (!a) return 0;
  // Measured with the settled count, not the one being counted through, so the cards below don't
  // shift while the number runs.
  const int64_t used = static_cast<int64_t>(entries_.size()), limit = a->subscription.deviceLimit;
  const double w = std::max(1.0, width() - 2 * kPadding - 2 * DevicesHeader::padding);
  QTextLayout tl;
  double h = layoutSentence(tl, DevicesHeader::runs(static_cast<double>(used), limit), w);
  // The gap of 16 and the 10-point height of the marks, as slotsRect() places them.
  if (limit >= 1) h += 16 + 10;
  if (const auto line = DevicesHeader::freeLine(used, limit))
    h += 12 + wrappedHeight(ui::font(TextStyle::callout), *line, w);
  return 2 * DevicesHeader::padding + DevicesHeader::rise + h;
}

QRectF DevicesView::slotsRect() const {
  const auto& a = model_.account();
  if (!a || a->subscription.deviceLimit < 1) return {};
  const QRectF in = HeaderCard{DevicesHeader::padding, DevicesHeader::rise}.contentRect(
      QRectF(kPadding, kPadding, width() - 2 * kPadding, headerHeight()));
  // Laid out with the animated count, as in paintHeader(), so the marks sit right under the
  // sentence as it is drawn in this frame.
  QTextLayout tl;
  const double sh =
      layoutSentence(tl, DevicesHeader::runs(shownUsed(), a->subscription.deviceLimit), in.width());
  return {in.left(), in.top() + sh + 16, in.width(), 10};
}

void DevicesView::paintHeader(QPainter& p, const QRectF& card, int64_t limit) const {
  const HeaderCard hc{DevicesHeader::padding, DevicesHeader::rise};
  hc.paintBackground(p, card);
  const QRectF in = hc.contentRect(card);
  // The line about free slots uses the settled count and so changes at once, while the sentence
  // and the marks are still on their way.
  const int64_t used = static_cast<int64_t>(entries_.size());
  // Drawn at the count on its way, the words staying put.
  QTextLayout tl;
  const double sh = layoutSentence(tl, DevicesHeader::runs(shownUsed(), limit), in.width());
  // This pen colours the words; the count has its own foreground from layoutSentence().
  p.setPen(Palette::text2().q());
  tl.draw(&p, in.topLeft());
  double y = in.top() + sh;
  if (limit >= 1) {
    const QRectF marks = slotsRect();
    paintSlots(p, marks, shownSlots(), limit);
    y = marks.bottom();
  }
  if (const auto line = DevicesHeader::freeLine(used, limit)) {
    y += 12;
    const QFont f = ui::font(TextStyle::callout);
    p.setFont(f);
    p.setPen(Palette::text2().q());
    p.drawText(QRectF(in.left(), y, in.width(), wrappedHeight(f, *line, in.width())),
               Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, q(*line));
  }
}

void DevicesView::resizeEvent(QResizeEvent*) {
  // The texts wrap anew at the new width.
  measure();
  // Rows fading out aren't in entries_, so measure() doesn't reach them. Both have to be done
  // before place(), which positions the buttons by these heights.
  for (auto& l : leaving_) l.height = rowHeight(l.entry);
  place();
}

RemoveButton::RemoveButton(const std::string& name, QWidget* parent)
    : QPushButton(q(L10n::tr("Remove")), parent) {
  setName(name);
  setFont(removeFont());
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
  connect(this, &QAbstractButton::pressed, this, [this] { retint(); });
  connect(this, &QAbstractButton::released, this, [this] { retint(); });
  clockSub_ = FrameClock::shared().subscribe(
      [this] { return widgetOnScreen(this) && tint_.animating(FrameClock::shared().now()); },
      [this](double) { update(); });
}

// The clock callbacks use this button's tint, so they end with it.
RemoveButton::~RemoveButton() { FrameClock::shared().unsubscribe(clockSub_); }

void RemoveButton::setName(const std::string& name) {
  setText(q(L10n::tr("Remove")));
  // All rows show the same word, so the accessible name is what tells one button from the next.
  setAccessibleName(q(L10n::tr("Remove %@", std::vector<kit::FormatArg>{name})));
}

void RemoveButton::retint() {
  const double to = tintFor(isDown(), hover_);
  // Compared with where the tint is heading, not with its present value, so a second event with
  // the same outcome doesn't restart a running fade.
  if (to == tint_.target()) return;
  tint_.set(to, FrameClock::shared().now(),
            Motion::unlessReduced(Animation::easeOut(0.12), Appearance::reduceMotion()));
  FrameClock::shared().reevaluate();
  update();
}

void RemoveButton::enterEvent(QEnterEvent* e) {
  // Set before retint(), which reads it; leaveEvent() does the same with false.
  hover_ = true;
  retint();
  QPushButton::enterEvent(e);
}

void RemoveButton::focusInEvent(QFocusEvent* e) {
  // The ring shows where the keys act; a click, or the window's first
  // focus when it opens, draws none.
  const Qt::FocusReason r = e->reason();
  // Focus that comes from the window becoming active or a popup closing matches neither branch, so
  // a ring that was showing before is still there when the window returns.
  if (r == Qt::TabFocusReason || r == Qt::BacktabFocusReason || r == Qt::ShortcutFocusReason)
    keyFocus_ = true;
  else if (r != Qt::ActiveWindowFocusReason && r != Qt::PopupFocusReason)
    keyFocus_ = false;
  QPushButton::focusInEvent(e);
}

void RemoveButton::leaveEvent(QEvent* e) {
  hover_ = false;
  retint();
  QPushButton::leaveEvent(e);
}

// place() sizes the button with this through adjustSize(). The padding of 12 a side is the one
// textColumn() reserves, and the height is at least 32.
QSize RemoveButton::sizeHint() const {
  const double w = std::ceil(textWidth(font(), text().toStdString())) + 2 * 12;
  return {static_cast<int>(w), std::max(32, static_cast<int>(std::ceil(lineHeight(font()))))};
}

// Only the rounded shape that paintEvent() tints takes clicks, not the corners around it.
bool RemoveButton::hitButton(const QPoint& pos) const {
  return continuousRect(QRectF(rect()), 8).contains(QPointF(pos));
}

void RemoveButton::setRowOpacity(double o) {
  o = std::clamp(o, 0.0, 1.0);
  // place() calls this for the listed buttons on each frame, so an unchanged value must not ask
  // for another repaint.
  if (o == rowOpacity_) return;
  rowOpacity_ = o;
  update();
}

void RemoveButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(rowOpacity_);
  const double tint = std::clamp(tint_.at(FrameClock::shared().now()), 0.0, 1.0);
  if (tint > 0) {
    p.save();
    // setOpacity() replaces the painter's opacity instead of multiplying it, so the product is
    // made here: a row at 0.5 with a tint at 0.5 is filled at 0.25.
    p.setOpacity(rowOpacity_ * tint);
    p.fillPath(continuousRect(QRectF(rect()), 8), Palette::dangerTint().q());
    p.restore();
  }
  p.setFont(font());
  p.setPen(Palette::danger().q());
  p.drawText(QRectF(rect()).adjusted(12, 0, -12, 0), Qt::AlignCenter, text());
  if (hasFocus() && keyFocus_) {
    // The 2-point pen straddles its path, so the path is inset by 1 to keep the whole ring inside
    // the button.
    p.setPen(QPen(Palette::brand().opacity(0.8).q(), 2));
    p.drawPath(continuousRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8));
  }
}

std::vector<PaintedElement> DevicesView::accessibleElements() const {
  const QRectF r = QRectF(rect()).adjusted(kPadding, kPadding, -kPadding, -kPadding);
  std::vector<PaintedElement> out;
  if (!model_.account()) {
    if (pending_->isHidden())
      out.push_back({L10n::tr("Loading"), QAccessible::StaticText,
                     QRectF(r.left(), r.top(), r.width(), LoadingCards{3}.height())});
    return out;
  }
  const QRectF card(r.left(), r.top() + headerHeight() + 20, r.width(),
                    cardHeight(rowTop(static_cast<double>(entries_.size()))));
  const QRectF content = Card{kCardPadding}.contentRect(card);
  if (entries_.empty()) {
    const EmptyState empty = emptyDevices();
    out.push_back({empty.title + ", " + empty.text, QAccessible::StaticText, content});
    return out;
  }
  const kit::Date now{wallSeconds()};
  for (size_t i = 0; i < entries_.size(); ++i) {
    const auto& e = entries_[i];
    PaintedElement el;
    el.name = DeviceRow::accessibilityLabel(e.device, e.isThisDevice, now);
    el.role = QAccessible::ListItem;
    // Uses the index and not slot(), so each element is reported where its row comes to rest, even
    // during a slide.
    const double top = content.top() + rowTop(static_cast<double>(i));
    // The element ends 14 points before the button, which keeps the two areas apart.
    const double right = i < buttons_.size() ? buttons_[i]->x() - 14.0 : content.right();
    el.rect = QRectF(content.left(), top, std::max(0.0, right - content.left()), heights_[i]);
    el.actionName = L10n::tr("Remove");
    // The action may be called after the button is gone; the QPointer is null by then and the call
    // does nothing.
    if (i < buttons_.size())
      el.action = [b = QPointer<QPushButton>(buttons_[i])] {
        if (b) b->click();
      };
    out.push_back(std::move(el));
  }
  return out;
}

void DevicesView::place() {
  const double top = headerHeight();
  // A row's Remove at the trailing end of its slot, centred on the row.
  const auto moveButton = [&](RemoveButton* b, double at, double height) {
    // The button takes its size first, since the position below depends on its width and height.
    b->adjustSize();
    // The same sum that paintEvent() reaches through its card, here in the view's own coordinates;
    // a change to one needs the other.
    const double y = kPadding + top + 20 + kCardPadding + rowTop(at);
    b->move(static_cast<int>(width() - kPadding - kCardPadding - 12 - b->width()),
            static_cast<int>(std::lround(y + (height - b->height()) / 2)));
  };
  if (!pending_->isHidden())
    pending_->setGeometry(0, 0, width(), pending_->heightForWidth(width()));
  header_->setGeometry(static_cast<int>(kPadding), static_cast<int>(kPadding),
                       std::max(0, static_cast<int>(width() - 2 * kPadding)),
                       static_cast<int>(std::ceil(top)));
  const double now = FrameClock::shared().now();
  for (size_t i = 0; i < buttons_.size(); ++i) {
    auto* b = buttons_[i];
    const double at = i < entries_.size() ? slot(entries_[i].device.id, now) : double(i);
    if (i < entries_.size()) b->setRowOpacity(entering(entries_[i].device.id, now));
    moveButton(b, at, i < heights_.size() ? heights_[i] : kRowHeight);
  }
  for (const auto& l : leaving_) {
    if (!l.button) continue;
    const double o = std::clamp(l.opacity.at(now), 0.0, 1.0);
    l.button->setRowOpacity(o);
    // A row that has faded out stays in leaving_ until the next moveRows(), so its button is
    // hidden here rather than left in place.
    l.button->setVisible(o > 0);
    moveButton(l.button, l.slot, l.height);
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
  const int64_t limit = a.subscription.deviceLimit;
  const double top = headerHeight();
  paintHeader(p, QRectF(r.left(), r.top(), r.width(), top), limit);
  const double now = FrameClock::shared().now();
  // The last row removed fades out while the empty state fades in over it.
  double fading = 0;
  for (const auto& l : leaving_) fading = std::max(fading, std::clamp(l.opacity.at(now), 0.0, 1.0));
  const double rows = rowsExtent(now);
  // While the last row fades, the card is as tall as the larger of that row's extent and the empty
  // state, so neither is cut off.
  const double height =
      entries_.empty() && fading > 0 ? std::max(cardHeight(rows), cardHeight(0)) : cardHeight(rows);
  const QRectF card(r.left(), r.top() + top + 20, r.width(), height);
  Card{kCardPadding}.paintBackground(p, card);
  const QRectF content = Card{kCardPadding}.contentRect(card);
  // Rows on their way out first, beneath the ones that slide over them.
  for (const auto& l : leaving_) {
    const double o = std::clamp(l.opacity.at(now), 0.0, 1.0);
    if (o <= 0) continue;
    p.save();
    p.setOpacity(o);
    // A row in the upper half of slot 0 counts as the first and has no line above it.
    paintRow(p, l.entry, content.top() + rowTop(l.slot), l.height, content, l.slot < 0.5);
    p.restore();
  }
  if (entries_.empty()) {
    p.save();
    // The empty state gains what the fading row loses: with the row at 0.3 it is drawn at 0.7.
    p.setOpacity(1 - fading);
    emptyDevices().paint(p, content);
    p.restore();
    return;
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    const auto& e = entries_[i];
    const double at = slot(e.device.id, now);
    p.save();
    p.setOpacity(entering(e.device.id, now));
    paintRow(p, e, content.top() + rowTop(at), i < heights_.size() ? heights_[i] : kRowHeight,
             content, at < 0.5);
    p.restore();
  }
}

void DevicesView::paintRow(QPainter& p, const DeviceList::Entry& e, double top, double h,
                           const QRectF& content, bool first) const {
  if (!first) {
    p.setPen(QPen(Palette::border().q(), 1));
    // The line starts at 64, level with the text, and leaves the icon's column free.
    p.drawLine(QPointF(content.left() + 64, top), QPointF(content.right(), top));
  }
  RowIcon{Symbols::platform(e.device.platform)}.paint(
      p, QPointF(content.left() + 12, top + (h - RowIcon::side) / 2));
  const double tx = content.left() + 64, tw = textColumn(content.width());
  const QFont name = nameFont(), sub = subtitleFont();
  const std::string subtitle = DeviceRow::subtitle(e.device, {wallSeconds()});
  const double nh = wrappedHeight(name, e.device.name, tw), shh = wrappedHeight(sub, subtitle, tw);
  const QFont status = statusFont();
  const double lh = lineHeight(status);
  // The three lines centred in the row, as tall as it grows.
  double y = top + (h - (nh + 2 + shh + 6 + std::max(lh, 16.0))) / 2;
  // Outside text, drawn as plain text.
  drawWrapped(p, name, Palette::text().q(), QRectF(tx, y, tw, nh), e.device.name);
  y += nh + 2;
  drawWrapped(p, sub, Palette::text3().q(), QRectF(tx, y, tw, shh), subtitle);
  y += shh + 6;
  const kit::Date now{wallSeconds()};
  // The status mark: a 7-point dot centred in a 16-point square pulled
  // 4.5 points leading, so the dot lines up with the text above; it glows
  // while connected.
  const DeviceStatus st = DeviceRow::status(e.device, now);
  const Color& dot = st == DeviceStatus::connected   ? Palette::successDot()
                     : st == DeviceStatus::linkReady ? Palette::brand()
                                                     : Palette::text3();
  const Color& tone = st == DeviceStatus::connected   ? Palette::success()
                      : st == DeviceStatus::linkReady ? Palette::brandText()
                                                      : Palette::text3();
  const double cy = y + std::max(lh, 16.0) / 2;
  const QPointF centre(tx - 4.5 + 8, cy);
  p.setPen(Qt::NoPen);
  if (st == DeviceStatus::connected) {
    QRadialGradient glow(centre, 8);
    const QColor base = Palette::successDot().q();
    const auto at = [&](double o) {
      QColor c = base;
      c.setAlphaF(static_cast<float>(base.alphaF() * o));
      return c;
    };
    glow.setColorAt(0, at(0.45));
    // The stops are shares of the glow's radius of 8: 3.5 / 8 is the edge of the dot, and (3.5 +
    // 8) / 16 lies halfway from there to the rim. The glow is even beneath the dot and then fades
    // to nothing.
    glow.setColorAt(3.5 / 8, at(0.45));
    glow.setColorAt((3.5 + 8) / 16, at(0.18));
    glow.setColorAt(1, at(0));
    p.setBrush(glow);
    p.drawEllipse(centre, 8, 8);
  }
  // Drawn after the glow, so the dot stays solid on top of it.
  p.setBrush(dot.q());
  p.drawEllipse(centre, 3.5, 3.5);
  const QString statusText = q(DeviceRow::statusText(st));
  p.setFont(status);
  p.setPen(tone.q());
  // The text starts 4 points after the 16-point square that holds the dot.
  const double sx = tx - 4.5 + 16 + 4;
  p.drawText(QRectF(sx, cy - lh / 2, tw, lh), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
             statusText);
  if (e.isThisDevice) {
    const Badge badge{L10n::tr("This device"), Badge::Tone::brand, true};
    const QSizeF bs = badge.size();
    // The badge follows the status by its measured width plus 8, so it moves with the length of
    // the translated word, and it is centred on the same line as the dot.
    badge.paint(p, QPointF(sx + QFontMetricsF(status).horizontalAdvance(statusText) + 8,
                           cy - bs.height() / 2));
  }
}

}  // namespace tivane::ui
