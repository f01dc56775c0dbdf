#include "TivaneMac/main_window.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QApplication>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QPainter>
#include <QScrollArea>
#include <QStackedLayout>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

#include "TivaneKit/l10n.h"
#include "TivaneMac/app_shell.h"
#include "TivaneMac/notice_banner.h"
#include "TivaneUI/account_view.h"
#include "TivaneUI/appearance_controls.h"
#include "TivaneUI/avatar.h"
#include "TivaneUI/connection_view.h"
#include "TivaneUI/devices_view.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/frame_clock.h"
#include "TivaneUI/kit/text.h"
#include "TivaneUI/kit/window_presence.h"
#include "TivaneUI/loading.h"
#include "TivaneUI/model/sign_in_screen.h"
#include "TivaneUI/palette.h"
#include "TivaneUI/preferences_card.h"
#include "TivaneUI/sign_in_view.h"
#include "TivaneUI/update_banner.h"
#include "TivaneUI/usage_view.h"

namespace tivane::ui {

using kit::L10n;

namespace {

class Splash : public QWidget {
 public:
  explicit Splash(QWidget* parent) : QWidget(parent) {
    setAccessibleName(QString::fromStdString(L10n::tr("Loading")));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Palette::page().q());
    paintSplashMark(p, QRectF(rect()));
  }
};

// The sidebar foot's name and address, in the callout and caption styles.
QFont nameFont() { return ui::font(TextStyle::callout, Weight::medium); }

QFont emailFont() { return ui::font(TextStyle::caption); }

// The signed-in person at the foot of the sidebar: the 28-point monogram,
// then the name over the e-mail address, each on one line shortened in the
// middle, the whole padded by 12.
class SidebarAccount : public QWidget {
 public:
  explicit SidebarAccount(QWidget* parent) : QWidget(parent) {
    setObjectName("sidebarAccount");
    setFixedHeight(static_cast<int>(
        std::ceil(2 * kPad + std::max(kAvatar, QFontMetricsF(nameFont()).height() + 1 +
                                                   QFontMetricsF(emailFont()).height()))));
  }
  void setUser(std::string name, std::string email) {
    name_ = std::move(name);
    email_ = std::move(email);
    setAccessibleName(QString::fromStdString(name_ + ", " + email_));
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double mid = height() / 2.0;
    Avatar::paint(p, QPointF(kPad, mid - kAvatar / 2), name_, kAvatar);
    const double x = kPad + kAvatar + 10, room = std::max(0.0, width() - x - kPad);
    const QFontMetricsF nm(nameFont()), em(emailFont());
    const double top = mid - (nm.height() + 1 + em.height()) / 2;
    const Scheme sc = Appearance::scheme();
    p.setFont(nameFont());
    p.setPen(Palette::text().q(sc));
    p.drawText(QRectF(x, top, room, nm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               nm.elidedText(QString::fromStdString(name_), Qt::ElideMiddle, room));
    p.setFont(emailFont());
    p.setPen(Palette::text2().q(sc));
    p.drawText(QRectF(x, top + nm.height() + 1, room, em.height()),
               Qt::AlignLeft | Qt::AlignVCenter,
               em.elidedText(QString::fromStdString(email_), Qt::ElideMiddle, room));
  }

 private:
  static constexpr double kPad = 12, kAvatar = 28;
  std::string name_, email_;
};

// Set on the Account row while a newer version is known.
constexpr int kNewVersionRole = Qt::UserRole + 1;

// A sidebar row as the style draws it (its symbol, its title), and on the
// Account row the 7-point red dot at the trailing end while a newer version
// is known.
class SidebarRowDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* p, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyledItemDelegate::paint(p, option, index);
    if (!index.data(kNewVersionRole).toBool()) return;
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    p->setBrush(QColor(255, 59, 48));
    p->setPen(Qt::NoPen);
    const QRectF r = QRectF(option.rect).adjusted(0, 0, -12, 0);
    p->drawEllipse(QRectF(r.right() - 7, r.center().y() - 3.5, 7, 7));
    p->restore();
  }
};

// A fill in one palette colour, resolved when it paints; `schemeChanged`
// runs before the first paint in each scheme, for what a paint cannot reach.
class Backdrop : public QWidget {
 public:
  Backdrop(const Color& fill, QWidget* parent) : QWidget(parent), fill_(fill) {}
  std::function<void(Scheme)> schemeChanged;

 protected:
  void paintEvent(QPaintEvent*) override {
    const Scheme sc = Appearance::scheme();
    if (sc != painted_ && schemeChanged) schemeChanged(sc);
    painted_ = sc;
    QPainter p(this);
    p.fillRect(rect(), fill_.q(sc));
  }

 private:
  const Color& fill_;
  std::optional<Scheme> painted_;
};

}  // namespace

double MacRootView::sidebarWidthFor(const std::optional<std::string>& name,
                                    const std::optional<std::string>& email) {
  const double n =
      QFontMetricsF(nameFont()).horizontalAdvance(QString::fromStdString(name.value_or("")));
  const double e =
      QFontMetricsF(emailFont()).horizontalAdvance(QString::fromStdString(email.value_or("")));
  return SidebarWidth::of(n, e);
}

double MacRootView::leastWidth(ShellServices& s) {
  auto u = s.model.accountPart().user();
  return SidebarWidth::windowLeast(u ? sidebarWidthFor(u->name, u->email)
                                     : sidebarWidthFor(std::nullopt, std::nullopt));
}

MacRootView::MacRootView(ShellServices& s, std::string& section, WindowPresence* presence,
                         QWidget* parent)
    : QWidget(parent), s_(s), section_(section), presence_(presence) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  auto* side = new Backdrop(Palette::card(), this);
  side->setObjectName("sidebar");
  auto* col = new QVBoxLayout(side);
  col->setContentsMargins(0, 8, 0, 0);
  list_ = new QListWidget(side);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setItemDelegate(new SidebarRowDelegate(list_));
  list_->setIconSize(QSize(16, 16));

  for (Section sec : kAllSections) {
    auto* item = new QListWidgetItem(QString::fromStdString(L10n::tr(titleKey(sec))), list_);
    item->setData(Qt::UserRole,
                  QString::fromUtf8(rawValue(sec).data(), static_cast<int>(rawValue(sec).size())));
  }
  col->addWidget(list_, 1);
  footer_ = new SidebarAccount(side);
  col->addWidget(footer_);
  // The sidebar's texts in the app's colours, not the desktop's palette.
  side->schemeChanged = [this](Scheme sc) {
    const QColor text = Palette::text().q(sc);
    // The section symbols in the app's tint, as a sidebar shows them.
    for (size_t i = 0; i < kAllSections.size(); ++i)
      list_->item(static_cast<int>(i))
          ->setIcon(Symbols::icon(symbol(kAllSections[i]), Palette::tivaneBlue().q(sc), 16));
    list_->setStyleSheet(
        // No focus rectangle: the selected row's fill already shows where the keys act.
        QString("QListWidget{background:transparent;border:none;outline:0;font-size:13px;color:%1;}"
                "QListWidget::item{padding:7px 12px;margin:1px 8px;border-radius:7px;}"
                "QListWidget::item:selected{background:rgba(47,107,255,0.16);color:%1;}")
            .arg(text.name(QColor::HexArgb)));
    footer_->update();
  };
  side->schemeChanged(Appearance::scheme());
  row->addWidget(side);
  detail_ = new Backdrop(Palette::page(), this);
  auto* dl = new QVBoxLayout(detail_);
  dl->setContentsMargins(0, 0, 0, 0);
  dl->setSpacing(0);
  // The app-update offer sits above every page.
  banner_ = new UpdateBanner(s_.update, false, detail_);
  dl->addWidget(banner_);
  row->addWidget(detail_, 1);

  QObject::connect(list_, &QListWidget::currentRowChanged, this, [this](int r) {
    // A cleared selection shows the Connect page.
    select(r < 0 ? Section::connection : kAllSections[static_cast<size_t>(r)]);
  });
  live_ = std::make_unique<LiveAccountUpdates>(
      true, [this] { s_.model.accountPart().accountViewAppeared(); },
      [this] { s_.model.accountPart().accountViewDisappeared(); });
  live_->setSceneActive(QGuiApplication::applicationState() == Qt::ApplicationActive);
  QObject::connect(
      qApp, &QGuiApplication::applicationStateChanged, this,
      [this](Qt::ApplicationState st) { live_->setSceneActive(st == Qt::ApplicationActive); });
  s_.changes.add(this, [this] { refresh(); });
  entranceSub_ = FrameClock::shared().subscribe(
      [this] { return widgetOnScreen(this) && entrance_.animating(FrameClock::shared().now()); },
      [this](double now) { placePage(now); });
  select(this->section());
  refresh();
  routerId_ = MainWindowRouter::shared().subscribe(
      [this](const std::optional<MainWindowRouter::Request>& r) {
        if (!r) return;
        if (auto* sec = std::get_if<Section>(&r->value)) {
          const Section wanted = *sec;
          select(wanted);
          MainWindowRouter::shared().setRequest(std::nullopt);
        }
      });
}

MacRootView::~MacRootView() {
  FrameClock::shared().unsubscribe(entranceSub_);
  MainWindowRouter::shared().unsubscribe(routerId_);
  live_.reset();
}

Section MacRootView::section() const {
  return sectionFromRaw(section_).value_or(Section::connection);
}

void MacRootView::select(Section s) {
  section_ = std::string(rawValue(s));
  const int row = static_cast<int>(std::find(kAllSections.begin(), kAllSections.end(), s) -
                                   kAllSections.begin());
  if (list_->currentRow() != row) {
    QSignalBlocker block(list_);
    list_->setCurrentRow(row);
  }
  showPage(s);
}

QWidget* MacRootView::scrolling(QWidget* page) {
  // Pages taller than the window scroll; the page keeps the window's width.
  auto* area = new QScrollArea(detail_);
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setWidget(page);
  // The page's backdrop shows through, in the colours of the scheme in force.
  area->setAutoFillBackground(false);
  area->viewport()->setAutoFillBackground(false);
  page->setAutoFillBackground(false);
  return area;
}

double MacRootView::pageEntrance() const { return entrance_.at(FrameClock::shared().now()); }

void MacRootView::placePage(double now) {
  if (!page_ || !shown_) return;
  const double e = std::clamp(entrance_.at(now), 0.0, 1.0);
  const bool top = *shown_ != Section::connection || UpdateBanner::shows(s_.update);
  static_cast<QVBoxLayout*>(detail_->layout())
      ->setContentsMargins(0, (top ? 16 : 0) + static_cast<int>(std::lround(8 * (1 - e))), 0, 0);
  auto* fade = qobject_cast<QGraphicsOpacityEffect*>(page_->graphicsEffect());
  if (entrance_.animating(now)) {
    if (!fade) {
      fade = new QGraphicsOpacityEffect(page_);
      page_->setGraphicsEffect(fade);
    }
    fade->setOpacity(e);
  } else if (fade) {
    // Done: the page draws straight to the window again.
    page_->setGraphicsEffect(nullptr);
  }
}

void MacRootView::showPage(Section s) {
  if (shown_ == s && page_) return;
  const bool change = shown_.has_value() && page_;
  shown_ = s;
  if (page_) {
    detail_->layout()->removeWidget(page_);
    page_->deleteLater();
    page_->hide();
  }
  switch (s) {
    case Section::connection:
      page_ = new ConnectionView(s_.connect, s_.pageSampler, presence_, detail_);
      break;
    case Section::overview:
      // About 880 points tall: the Protection chart is below the fold of
      // the default window.
      page_ = scrolling(new UsageView(s_.usage));
      break;
    case Section::devices:
      page_ = scrolling(new DevicesView(s_.devices));
      break;
    case Section::account: {
      auto* view = new AccountView(s_.account);
      auto* card = new PreferencesCard(s_.preferences, s_.passwords, s_.login, view);
      card->setObjectName("preferences");
      card->setFeedback(&s_.feedback);
      view->setPreferences(card);
      page_ = scrolling(view);
      break;
    }
  }
  page_->setObjectName(QString::fromUtf8(rawValue(s).data(), static_cast<int>(rawValue(s).size())));
  // The Connect page reaches the top edge unless an update shows above it.
  const bool top = s != Section::connection || UpdateBanner::shows(s_.update);
  static_cast<QVBoxLayout*>(detail_->layout())->setContentsMargins(0, top ? 16 : 0, 0, 0);
  detail_->layout()->addWidget(page_);
  // The outgoing page went at once; the incoming one enters.
  const double now = FrameClock::shared().now();
  entrance_.set(change ? 0 : 1, now, std::nullopt);
  if (change && !Appearance::reduceMotion()) {
    entrance_.set(1, now, Motion::pageIn());
    FrameClock::shared().reevaluate();
    // The frames stop with the animation: the last one may fall short of
    // its end, so the page is set straight once it is over.
    QTimer::singleShot(static_cast<int>(Motion::pageIn().duration * 1000) + 20, this,
                       [this] { placePage(FrameClock::shared().now()); });
  } else {
    entrance_.set(1, now, std::nullopt);
  }
  placePage(now);
  page_->show();
  if (window()) window()->setWindowTitle(QString::fromStdString(L10n::tr(titleKey(s))));
}

double MacRootView::sidebarWidth() const {
  auto u = s_.model.accountPart().user();
  return u ? sidebarWidthFor(u->name, u->email) : sidebarWidthFor(std::nullopt, std::nullopt);
}

bool MacRootView::showsNewVersionDot() const {
  return list_->item(3)->data(kNewVersionRole).toBool();
}

void MacRootView::refresh() {
  banner_->setVisible(UpdateBanner::shows(s_.update));
  if (shown_) placePage(FrameClock::shared().now());
  const double w = sidebarWidth();
  list_->parentWidget()->setFixedWidth(static_cast<int>(w));
  auto u = s_.model.accountPart().user();
  if (u) static_cast<SidebarAccount*>(footer_)->setUser(u->name, u->email);
  footer_->setVisible(u.has_value());
  auto* accountRow = list_->item(3);
  const bool newer = s_.model.updatesPart().newerVersion().has_value();
  accountRow->setData(kNewVersionRole, newer);
  accountRow->setToolTip(newer ? QString::fromStdString(L10n::tr("New version available"))
                               : QString());
  // The dot is drawn, not written: assistive tools hear it from the row.
  accountRow->setData(
      Qt::AccessibleDescriptionRole,
      newer ? QVariant(QString::fromStdString(L10n::tr("New version available"))) : QVariant());
}

void MacRootView::showEvent(QShowEvent*) { live_->setOnScreen(true); }
void MacRootView::hideEvent(QHideEvent*) { live_->setOnScreen(false); }

// The screen that left, as it last looked, fading out over the one that came;
// the screen itself is gone already, so that coming back starts it afresh.
class LeavingScreen : public QWidget {
 public:
  LeavingScreen(QPixmap shot, QWidget* parent) : QWidget(parent), shot_(std::move(shot)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  void setOpacity(double o) {
    opacity_ = o;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setOpacity(opacity_);
    p.drawPixmap(0, 0, shot_);
  }

 private:
  QPixmap shot_;
  double opacity_ = 1;
};

MainWindow::MainWindow(ShellServices& s, WindowPresence* presence, QWidget* parent)
    : QWidget(parent), s_(s), presence_(presence) {
  clockSub_ =
      FrameClock::shared().subscribe([this] { return fade_.has_value() && widgetOnScreen(this); },
                                     [this](double now) { fadeStep(now); });
  setObjectName("main");
  setWindowTitle("Tivane VPN");
  resize(1220, 720);
  stack_ = new QStackedLayout(this);
  stack_->setContentsMargins(0, 0, 0, 0);
  // The app menu: settings and uninstall, and no command for a new window.
  auto* bar = new QMenuBar(this);
  QMenu* appMenu = bar->addMenu("Tivane VPN");
  settings_ = appMenu->addAction(QString(), this, [this] {
    if (openSettings) openSettings();
  });
  uninstall_ = appMenu->addAction(QString(), this, [this] {
    if (uninstall) uninstall();
  });
  stack_->setMenuBar(bar);
  splash_ = new Splash(this);
  stack_->addWidget(splash_);
  banner_ = new NoticeBanner([this] { s_.model.setNotice(std::nullopt); }, this);
  banner_->hide();
  banner_->placed = [this] { placeBanner(); };
  s_.changes.add(this, [this] { refresh(); });
  refresh();
}

MainWindow::~MainWindow() {
  FrameClock::shared().unsubscribe(clockSub_);
  MainWindowRouter::shared().unsubscribe(routerId_);
}

void MainWindow::fadeStep(double now) {
  if (!fade_) return;
  if (!fade_->progress.animating(now)) {
    finishFade();
    return;
  }
  const double v = fade_->progress.at(now);
  if (auto* e = qobject_cast<QGraphicsOpacityEffect*>(fade_->in->graphicsEffect()))
    e->setOpacity(v);
  fade_->out->setOpacity(1 - v);
}

void MainWindow::finishFade() {
  if (!fade_) return;
  // Effects render through an offscreen copy: none is kept once the fade is over.
  fade_->in->setGraphicsEffect(nullptr);
  delete fade_->out;
  fade_.reset();
  FrameClock::shared().reevaluate();
}

// A screen may be left from inside one of its own widgets' signals (a
// language picked on the Account page): it goes once the signal is over.
void MainWindow::retire(QWidget* screen) {
  stack_->removeWidget(screen);
  screen->hide();
  screen->deleteLater();
}

void MainWindow::setScreen(Screen want) {
  const std::string language = s_.model.languageChoice().value_or("");
  const bool rebuildShell = want == Screen::shell && shell_ && shellLanguage_ != language;
  if (want == screen_ && !rebuildShell && (want != Screen::shell || shell_) &&
      (want != Screen::signIn || signInView_)) {
    return;
  }
  // The gentle cross-fade between screens, none under reduce motion.
  QWidget* leaving = stack_->currentWidget();
  const bool animate =
      want != screen_ && leaving && widgetOnScreen(this) && !Appearance::reduceMotion();
  QPixmap before;
  QRect where;
  if (animate) {
    before = leaving->grab();
    where = leaving->geometry();
  }
  finishFade();
  // Leaving a screen drops it, so that coming back starts it afresh.
  if (screen_ == Screen::signIn && want != Screen::signIn) {
    MainWindowRouter::shared().unsubscribe(routerId_);
    routerId_ = 0;
    // The view reads its flow until it is gone.
    QObject::connect(signInView_, &QObject::destroyed, [flow = flow_.release()] { delete flow; });
    retire(signInView_);
    signInView_ = nullptr;
    languageSwitch_ = nullptr;
  }
  if (shell_ && (want != Screen::shell || rebuildShell)) {
    retire(shell_);
    shell_ = nullptr;
  }
  screen_ = want;
  switch (want) {
    case Screen::splash:
      stack_->setCurrentWidget(splash_);
      break;
    case Screen::signIn:
      flow_ = std::make_unique<FlowScreen>(s_.model, s_.executor, s_.opener, s_.developmentBase);
      signInView_ = new SignInView(*flow_, this);
      languageSwitch_ = new LanguageSwitch(s_.connect, signInView_);
      signInView_->setCorner(languageSwitch_);
      stack_->addWidget(signInView_);
      stack_->setCurrentWidget(signInView_);
      routerId_ = MainWindowRouter::shared().subscribe(
          [this](const std::optional<MainWindowRouter::Request>& r) {
            if (!r || !flow_) return;
            if (auto* mode = std::get_if<kit::SignInFlow::Mode>(&r->value)) {
              const auto step = flow_->step();
              const auto m = *mode;
              if (step == SignInScreen::Step::welcome || step == SignInScreen::Step::email)
                flow_->choose(m);
              MainWindowRouter::shared().setRequest(std::nullopt);
            }
          });
      break;
    case Screen::shell:
      shellLanguage_ = language;
      shell_ = new MacRootView(s_, section_, presence_, this);
      stack_->addWidget(shell_);
      stack_->setCurrentWidget(shell_);
      break;
  }
  if (animate) {
    QWidget* in = stack_->currentWidget();
    auto* effect = new QGraphicsOpacityEffect(in);
    effect->setOpacity(0);
    in->setGraphicsEffect(effect);
    auto* out = new LeavingScreen(std::move(before), this);
    out->setGeometry(where);
    out->show();
    out->raise();
    fade_ = Fade{in, out, AnimatedValue(0)};
    fade_->progress.set(1, FrameClock::shared().now(), Motion::gentle());
    FrameClock::shared().reevaluate();
  }
  banner_->raise();
}

void MainWindow::refresh() {
  switch (s_.model.phase()) {
    case kit::AppPhase::loading:
      setScreen(Screen::splash);
      break;
    case kit::AppPhase::signedOut:
      setScreen(Screen::signIn);
      break;
    case kit::AppPhase::signedIn:
      setScreen(Screen::shell);
      break;
  }
  if (languageSwitch_) languageSwitch_->retranslate();
  if (flow_) flow_->notify();
  setMinimumSize(static_cast<int>(MacRootView::leastWidth(s_)), 600);
  settings_->setText(QString::fromStdString(L10n::tr("Settings…")));
  uninstall_->setText(QString::fromStdString(L10n::tr("Uninstall Tivane VPN…")));
  uninstall_->setEnabled(s_.model.canUninstall());
  if (const auto& n = s_.model.notice()) {
    banner_->setText(*n);
    banner_->arrive();
  } else {
    banner_->leave();
  }
}

void MainWindow::placeBanner() {
  const int w = std::min(NoticeBanner::kMaxWidth, width() - 32);
  const int h =
      banner_->heightForWidth(w) > 0 ? banner_->heightForWidth(w) : banner_->sizeHint().height();
  // It slides in from below the bottom edge.
  const int away = static_cast<int>(std::lround((1 - banner_->presence()) * (h + 16)));
  banner_->setGeometry((width() - w) / 2, height() - 16 - h + away, w, h);
}

void MainWindow::showEvent(QShowEvent*) {
  if (onShown) onShown();
}

void MainWindow::resizeEvent(QResizeEvent*) { placeBanner(); }

}  // namespace tivane::ui
