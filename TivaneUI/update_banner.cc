/*
 * Turns the model's update state into banner text and buttons, paints the banner, and carries out
 * the buttons, up to opening a downloaded image. UpdateBanner::refresh rebuilds the content
 * through UpdateBannerContent::of after each model change, animates the bar towards the new
 * fraction and replaces the buttons only when their titles differ. A click goes back to the model
 * or to UpdateActions. There an image must first match a known size and digest entry, then pass
 * the folder and file tests of place, and, unless the download itself hashed it, be hashed again
 * before the desktop opens it.
 */
#include "TivaneUI/update_banner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <QPainter>
#include <QPushButton>

#include "TivaneKit/formatting.h"
#include "TivaneKit/l10n.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/desktop_open.h"
#include "TivaneUI/kit/frame_clock.h"
#include "TivaneUI/kit/paint.h"
#include "TivaneUI/kit/text.h"
#include "TivaneUI/kit/window_presence.h"
#include "TivaneUI/palette.h"

namespace tivane::ui {
namespace {

using kit::L10n;
using State = UpdateBannerContent::State;
constexpr double kPadding = 12, kIcon = 20, kGap = 12, kButtonHeight = 24;

QString q(const std::string& s) { return QString::fromStdString(s); }

// A SHA-256 digest is 32 bytes, so 64 hex characters; either letter case passes. The cast is
// needed because isxdigit is undefined for negative char values.
bool hexDigest(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c));
         });
}

// Maps a check result to what happens next. A mismatch deletes the file and then continues as if
// it had been missing; an unsafe folder ends the attempt with nothing deleted or fetched. With
// downloadAgain false a bad image also ends here, which stops update and openChecked from calling
// each other in a loop.
void act(UpdateActions::Check c, const UpdateImage& image, UpdateModel& m, bool downloadAgain) {
  switch (c) {
    case UpdateActions::Check::ok:
      DesktopOpen::open(image.file.string());
      return;
    case UpdateActions::Check::mismatch: {
      std::error_code ec;
      // The error_code overload does not throw, so a failed removal still reaches the download
      // below. If the entry is a link, the link goes and its target stays.
      std::filesystem::remove(image.file, ec);
      [[fallthrough]];
    }
    case UpdateActions::Check::missing:
      if (downloadAgain) UpdateActions::update(m);
      return;
    case UpdateActions::Check::unsafeFolder:
      return;
  }
}

// `hashed`: the download hashed the bytes as they came, and only that copy
// is in the private folder; an image opened later is read again first.
void openChecked(const std::filesystem::path& file, UpdateModel& m, bool downloadAgain,
                 bool hashed) {
  // The expected size and digest come from the model's update entries, not from the file, so a
  // path that matches no entry stops here.
  const auto image = UpdateActions::expected(m, file);
  if (!image) return;  // no digest to hold it to: never opened
  const auto placed = UpdateActions::place(m.updateFiles(), *image);
  // A failed placement needs no hashing, and a hashed download needs no second read; both go
  // straight to act.
  if (placed != UpdateActions::Check::ok || hashed) {
    act(placed, *image, m, downloadAgain);
    return;
  }
  // The answer may come later, after this function has returned, so the image is captured by
  // value. The model is captured by reference and must outlive the call.
  m.imageMatches(image->file, image->size, image->sha256,
                 [&m, image = *image, downloadAgain](bool matches) {
                   act(matches ? UpdateActions::Check::ok : UpdateActions::Check::mismatch, image,
                       m, downloadAgain);
                 });
}

}  // namespace

// Tries the newer version before the offered one. An entry with a missing or malformed digest is
// skipped, not fatal, so the second entry can still match.
std::optional<UpdateImage> UpdateActions::expected(const UpdateModel& m,
                                                   const std::filesystem::path& file) {
  for (const auto* u : {&m.newerVersion(), &m.availableUpdate()}) {
    // The empty test must stay first, since the others dereference the entry.
    if (!*u || !(*u)->checkable() || !(*u)->sha256 || !(*u)->size || !hexDigest(*(*u)->sha256))
      continue;
    // Compares whole paths as text, folder included, so another spelling of the same location does
    // not match.
    if (m.updateFiles().file((*u)->latest) != file) continue;
    return UpdateImage{file, *(*u)->size, *(*u)->sha256};
  }
  return std::nullopt;
}

// Does placement and hashing in one blocking call, reading the image on the calling thread.
// openChecked splits the same two steps so that the read can go through imageMatches.
UpdateActions::Check UpdateActions::check(const kit::UpdateFiles& files, const UpdateImage& image) {
  const Check placed = place(files, image);
  if (placed != Check::ok) return placed;
  return files.matches(image.file, image.size, image.sha256) ? Check::ok : Check::mismatch;
}

// Tests the folder before the file, because the file's own attributes mean little while others
// could swap entries in the folder. May change the folder's mode as a side effect.
UpdateActions::Check UpdateActions::place(const kit::UpdateFiles& files, const UpdateImage& image) {
  if (image.file.parent_path() != files.folder) return Check::unsafeFolder;
  struct stat st {};
  // lstat does not follow links, so a link in the folder's place fails the directory test below
  // and counts as unsafe.
  if (::lstat(files.folder.c_str(), &st) != 0) return Check::missing;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return Check::unsafeFolder;
  // Tests the group and other bits: mode 0755 leaves 055 and is tightened to 0700, while 0700
  // leaves 0 and skips this block.
  if ((st.st_mode & 077) != 0) {
    // Ours but open to others: close it before trusting anything in it.
    const int fd = ::open(files.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Check::unsafeFolder;
    // Changes the mode through the descriptor, so it applies to the directory that was opened even
    // if the name is pointed elsewhere meanwhile.
    const bool closed = ::fchmod(fd, 0700) == 0;
    ::close(fd);
    if (!closed) return Check::unsafeFolder;
  }
  if (::lstat(image.file.c_str(), &st) != 0) return Check::missing;
  // A link, a non-regular file or another user's file is reported as a mismatch, which makes act
  // remove it instead of giving up on the folder.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return Check::mismatch;
  // The size comparison is cheap and spares hashing a truncated or overlong image.
  if (st.st_size != image.size) return Check::mismatch;
  return Check::ok;
}

// The callback keeps a reference to the model, which must still exist when the download ends. No
// file means the installation gave nothing to open, and the callback does nothing.
void UpdateActions::update(UpdateModel& m) {
  m.installUpdate([&m](std::optional<std::filesystem::path> file) {
    // A fresh download that does not match is not fetched yet again.
    if (file) openChecked(*file, m, false, true);
  });
}

void UpdateActions::open(const std::filesystem::path& file, UpdateModel& m) {
  openChecked(file, m, true, false);
}

// Chooses the state in order: connecting hides everything, an idle download shows the offer if
// there is one, and any other download state shows unless hidden. The hidden flag does not affect
// an offer.
UpdateBannerContent UpdateBannerContent::of(const UpdateModel& m) {
  UpdateBannerContent c;
  if (m.connecting()) return c;
  const auto& d = m.updateDownload().value;
  if (std::holds_alternative<kit::UpdateDownloadState::Idle>(d)) {
    const auto& u = m.availableUpdate();
    if (!u) return c;
    c.state = State::offer;
    c.icon = "arrow.down.circle.fill";
    c.title = L10n::tr("New version available");
    c.lines.push_back(u->required ? L10n::tr("Update to keep connecting.")
                                  : L10n::tr("Tivane VPN %@ is ready to install.",
                                             std::vector<kit::FormatArg>{u->latest}));
    if (u->notes) c.lines.push_back(*u->notes);
    c.buttons.push_back(L10n::tr("Update"));
    if (!u->required) c.buttons.push_back(L10n::tr("Later"));
    return c;
  }
  if (m.updateDownloadHidden()) return c;
  if (const auto* dl = std::get_if<kit::UpdateDownloadState::Downloading>(&d)) {
    c.state = State::downloading;
    c.icon = "arrow.down.circle.fill";
    c.title = L10n::tr("Downloading the update");
    c.fraction = dl->fraction;
    c.lines.push_back(kit::Formatting::downloadLine(dl->bytes, dl->total, dl->fraction));
    c.buttons.push_back(L10n::tr("Hide"));
  } else if (const auto* ready = std::get_if<kit::UpdateDownloadState::Ready>(&d)) {
    c.state = State::ready;
    c.icon = "checkmark.circle.fill";
    c.title = L10n::tr("Ready to install");
    // Prefers the newer version, the same order in which expected searches.
    const auto& v = m.newerVersion() ? m.newerVersion() : m.availableUpdate();
    if (v)
      c.lines.push_back(
          L10n::tr("Tivane VPN %@ is ready to install.", std::vector<kit::FormatArg>{v->latest}));
    // Without a digest to check it against, the image is not offered.
    if (UpdateActions::expected(m, ready->file)) c.buttons.push_back(L10n::tr("Open"));
    c.buttons.push_back(L10n::tr("Hide"));
  } else {
    // Takes every download state that is not idle, downloading or ready, so a state added later
    // would show as a failure.
    c.state = State::failed;
    c.icon = "arrow.down.circle.fill";
    c.title = L10n::tr("New version available");
    c.lines.push_back(L10n::tr("The update could not be downloaded. Try again."));
    c.buttons = {L10n::tr("Update"), L10n::tr("Hide")};
  }
  return c;
}

// NaN is tested by name because it would slip through the comparisons. A width of 200 gives 50 for
// 0.25 and 200 for 1.7.
double UpdateProgressBar::fill(double fraction, double width) {
  if (std::isnan(fraction) || fraction <= 0 || width <= 0) return 0;
  return width * std::min(fraction, 1.0);
}

// Clamps before the cast, since converting NaN or a huge double to int is undefined. 0.456 reads
// as 46%.
std::string UpdateProgressBar::accessibilityValue(double fraction) {
  const double f = std::isnan(fraction) ? 0 : std::clamp(fraction, 0.0, 1.0);
  return std::to_string(static_cast<int>(std::round(f * 100))) + "%";
}

// The model is held by reference and must outlive the banner. The frame clock repaints only while
// the bar is moving on screen.
UpdateBanner::UpdateBanner(UpdateModel& model, bool inPanel, QWidget* parent)
    : QWidget(parent), model_(model), inPanel_(inPanel) {
  setAttribute(Qt::WA_TranslucentBackground);
  QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Fixed);
  sp.setHeightForWidth(true);
  setSizePolicy(sp);
  model_.onChange(this, [this] { refresh(); });
  clockSub_ = FrameClock::shared().subscribe(
      [this] { return widgetOnScreen(this) && fill_.animating(FrameClock::shared().now()); },
      [this](double) { update(); });
  refresh();
}

// The subscribed callbacks capture this, so they must be gone before the widget is.
UpdateBanner::~UpdateBanner() { FrameClock::shared().unsubscribe(clockSub_); }

double UpdateBanner::shownFraction() const { return fill_.at(FrameClock::shared().now()); }

// Looks up by the translated title; null when the current state has no such button.
QPushButton* UpdateBanner::button(const std::string& title) const {
  for (auto* b : buttons_)
    if (b->text().toStdString() == title) return b;
  return nullptr;
}

void UpdateBanner::refresh() {
  const auto next = UpdateBannerContent::of(model_);
  // Compared before content_ is overwritten. Keeping equal buttons lets progress updates arrive
  // without replacing one that is being pressed.
  const bool sameButtons = next.buttons == content_.buttons;
  content_ = next;
  setVisible(content_.state != State::none);
  if (content_.fraction) {
    // Forward with an ease-out; a bar that just appeared starts where it is.
    const double target = std::isnan(*content_.fraction) ? 0 : *content_.fraction;
    // An unchanged fraction leaves a running ease alone instead of starting it over.
    if (target != fill_.target() || !filling_) {
      fill_.set(target, FrameClock::shared().now(),
                filling_
                    ? Motion::unlessReduced(Animation::easeOut(UpdateProgressBar::kFillSeconds),
                                            Appearance::reduceMotion())
                    : std::nullopt);
      FrameClock::shared().reevaluate();
    }
    filling_ = true;
  } else {
    filling_ = false;
  }
  if (!sameButtons) {
    // A click can change the model and so lead back here from inside the button's own signal;
    // deleteLater keeps the sender alive until that returns.
    for (auto* b : buttons_) b->deleteLater();
    buttons_.clear();
    for (const auto& t : content_.buttons) {
      auto* b = new QPushButton(q(t), this);
      // Comparing addresses picks the first button by position. While downloading, Hide is the
      // only button, so none is default.
      b->setDefault(&t == &content_.buttons.front() && t != L10n::tr("Hide"));
      // Clicks are told apart by translated title, so these keys must match those used in
      // UpdateBannerContent::of and no two may translate alike. The title is copied because the
      // action may replace content_.
      QObject::connect(b, &QPushButton::clicked, this, [this, t] {
        if (t == L10n::tr("Update")) {
          UpdateActions::update(model_);
        } else if (t == L10n::tr("Later")) {
          model_.postponeUpdate();
        } else if (t == L10n::tr("Hide")) {
          model_.hideUpdateDownload();
        } else if (t == L10n::tr("Open")) {
          // Reads the file at click time, so a download that is no longer ready opens nothing.
          if (const auto* r =
                  std::get_if<kit::UpdateDownloadState::Ready>(&model_.updateDownload().value))
            UpdateActions::open(r->file, model_);
        }
      });
      b->show();
      buttons_.push_back(b);
    }
  }
  place();
  update();
}

// Adds up the same rows that paintEvent draws, so a spacing change belongs in both. At width 300
// the text wraps at 300 - 24 - 20 - 12 = 244.
int UpdateBanner::heightForWidth(int w) const {
  const double textW = std::max(1.0, w - 2 * kPadding - kIcon - kGap);
  double h = lineHeight(systemFont(13, Weight::semibold));
  for (const auto& l : content_.lines) {
    QFontMetricsF fm(systemFont(12));
    h += 4 + fm.boundingRect(QRectF(0, 0, textW, 1e6), Qt::TextWordWrap, q(l)).height();
  }
  if (content_.fraction) h += 4 + 12;
  h += 4 + 4 + kButtonHeight;
  return static_cast<int>(std::ceil(h + 2 * kPadding));
}

void UpdateBanner::resizeEvent(QResizeEvent*) { place(); }

void UpdateBanner::place() {
  double x = kPadding + kIcon + kGap;
  // Measures from the wanted height, not the current one: a height of 110 puts the row at 110 - 36
  // = 74, ending 12 above the bottom.
  const int y = heightForWidth(width()) - static_cast<int>(kPadding + kButtonHeight);
  for (auto* b : buttons_) {
    b->adjustSize();
    b->setGeometry(static_cast<int>(x), y, b->sizeHint().width(), static_cast<int>(kButtonHeight));
    x += b->width() + 8;
  }
}

void UpdateBanner::paintEvent(QPaintEvent*) {
  if (content_.state == State::none) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect());
  if (r.width() < 1 || r.height() < 1) return;
  const QPainterPath bg = continuousRect(r, inPanel_ ? 16 : 12);
  p.fillPath(bg, inPanel_ ? QColor(255, 255, 255, static_cast<int>(std::lround(255 * 0.055)))
                          : Palette::brandTint().q());
  Symbols::draw(p, content_.icon, QRectF(kPadding, kPadding, kIcon, kIcon),
                Palette::tivaneBlue().q());
  const QColor secondary = inPanel_ ? QColor(255, 255, 255, 153) : Palette::text2().q();
  const double x = kPadding + kIcon + kGap, w = std::max(1.0, r.width() - x - kPadding);
  double y = kPadding;
  const QFont title = systemFont(13, Weight::semibold), line = systemFont(12);
  p.setFont(title);
  p.setPen(Palette::text().q());
  p.drawText(QRectF(x, y, w, lineHeight(title)), Qt::AlignLeft | Qt::TextSingleLine,
             q(content_.title));
  y += lineHeight(title);
  for (size_t i = 0; i < content_.lines.size(); ++i) {
    // The bar is drawn with the first line, so a state with a fraction needs at least one line to
    // show it.
    if (i == 0 && content_.fraction) {
      const QRectF track(x, y + 4, w, 4);
      p.fillPath(capsule(track), inPanel_ ? QColor(255, 255, 255, 31) : Palette::border().q());
      const double f = UpdateProgressBar::fill(shownFraction(), w);
      if (f > 0) p.fillPath(capsule(QRectF(x, y + 4, f, 4)), Palette::tivaneBlue().q());
      y += 12;
    }
    const bool secondaryLine =
        content_.state == State::downloading || (content_.state == State::offer && i == 1);
    QFont f = line;
    if (content_.state == State::downloading) f = systemFont(12, Weight::regular, true);
    QFontMetricsF fm(f);
    const double h =
        fm.boundingRect(QRectF(0, 0, w, 1e6), Qt::TextWordWrap, q(content_.lines[i])).height();
    p.setFont(f);
    p.setPen(secondaryLine ? secondary : Palette::text().q());
    p.drawText(QRectF(x, y + 4, w, h), Qt::TextWordWrap, q(content_.lines[i]));
    y += 4 + h;
  }
}

}  // namespace tivane::ui
