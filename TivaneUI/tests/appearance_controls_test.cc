/*
 * Drives the appearance picker and the language switch against a fake model, checking the texts
 * they show and the setter calls they cause. Expected texts depend on the chosen language, which
 * is shared static state, so both tests set it before building a widget and hand it back as
 * nullopt at the end.
 */
#include <gtest/gtest.h>

#include "TivaneKit/l10n.h"
#include "TivaneUI/appearance_controls.h"
#include "testutil/fake_model.h"
#include "testutil/qt_env.h"

namespace tivane::ui {
namespace {

TEST(AppearanceControlsTest, PickerListsTheChoicesInOrderAndCallsTheModelOnce) {
  kit::L10n::setChosenLanguage(std::string("id"));
  const auto opts = appearanceOptions();
  ASSERT_EQ(opts.size(), 3u);
  EXPECT_EQ(opts[0], std::make_pair(AppearanceChoice::system, std::string("Sistem")));
  EXPECT_EQ(opts[2], std::make_pair(AppearanceChoice::dark, std::string("Gelap")));
  testing::FakeModel m;
  AppearancePicker picker(m);
  EXPECT_EQ(picker.count(), 3);
  picker.activated(2);
  EXPECT_EQ(m.calls["setAppearance"], 1);
  EXPECT_EQ(m.appearance, AppearanceChoice::dark);
  // Light is the middle choice, hence index 1 below. The call count has to stay at 1, otherwise a
  // model update would echo back into the model.
  picker.sync(AppearanceChoice::light);
  EXPECT_EQ(picker.currentIndex(), 1);
  EXPECT_EQ(m.calls["setAppearance"], 1) << "showing the model's value calls nothing";
  kit::L10n::setChosenLanguage(std::nullopt);
}

TEST(AppearanceControlsTest, LanguageSwitchNamesTheCurrentLanguageAndOffersTheOther) {
  struct Case {
    const char* lang;
    const char* name;
    const char* other;
    const char* spoken;
  } cases[] = {{"en", "English", "id", "Language: English"},
               {"id", "Bahasa Indonesia", "en", "Bahasa: Bahasa Indonesia"}};
  for (const auto& c : cases) {
    kit::L10n::setChosenLanguage(std::string(c.lang));
    // A new model for each case starts the call count afresh, so one click gives exactly 1.
    testing::FakeModel m;
    LanguageSwitch sw(m);
    EXPECT_EQ(LanguageSwitch::name(kit::L10n::language()), c.name);
    EXPECT_EQ(LanguageSwitch::other(c.lang), c.other);
    EXPECT_EQ(sw.accessibleText(), c.spoken);
    sw.click();
    EXPECT_EQ(m.calls["setLanguage"], 1);
    EXPECT_EQ(m.language, c.other) << "never the empty choice";
  }
  kit::L10n::setChosenLanguage(std::nullopt);
}

}  // namespace
}  // namespace tivane::ui
