/*
 * Gives the whole test program one QApplication, created by GoogleTest before the first test and
 * destroyed after the last, and adds helpers that paint, grab, compare and press keys on top of
 * it. The helpers that touch widgets need that application to be alive.
 */
#include "testutil/qt_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QWidget>
#include <QtTest/QTest>

#include "TivaneUI/kit/appearance.h"

namespace tivane::ui::testing {
namespace {

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Qt reads these when the application is constructed, so they must be set first.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("QT_FONT_DPI", "96", 1);
    setenv("QT_SCALE_FACTOR", "1", 1);
    // No desktop portal: the tests say which scheme the desktop has.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // QApplication keeps references to argc and argv, which must live as long as it does; hence
    // static.
    static int argc = 1;
    static char name[] = "tivane_ui_tests";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
    Appearance::setSystemScheme(std::nullopt);
    Appearance::overrideReduceMotion(true);
  }
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QApplication> app_;
};

// Linking this file is enough to register the environment, as this runs before main. GoogleTest
// owns and deletes the object.
[[maybe_unused]] ::testing::Environment* const env =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

QImage render(int w, int h, const std::function<void(QPainter&)>& draw, QColor background) {
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  img.fill(background);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  draw(p);
  // Painting must be finished before the image is handed out.
  p.end();
  return img;
}

QImage grab(QWidget& w) {
  return w.grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

int distance(QColor a, QColor b) {
  return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                   std::abs(a.blue() - b.blue()), std::abs(a.alpha() - b.alpha())});
}

void pressReturn(QWidget& dialog) {
  // Shown on a desktop, the dialog is the active window and one of its
  // buttons has the focus.
  dialog.activateWindow();
  QApplication::setActiveWindow(&dialog);
  EXPECT_TRUE(QTest::qWaitForWindowActive(&dialog));
  QWidget* to = dialog.focusWidget();
  QTest::keyClick(to ? to : &dialog, Qt::Key_Return);
}

}  // namespace tivane::ui::testing
