/*
 * Checks how the desktop's colour preference is read from its two sources, a portal value and a
 * settings nick, and how it combines with the existing GTK setting. Both readers give a
 * Preference, and prefer_dark_theme turns that into the final flag. Input that is not recognised
 * ends as kNoPreference, not as an error.
 */
#include "color_scheme.h"

#include <gtest/gtest.h>

namespace brightloom::color_scheme {
namespace {

VariantPtr sunk(GVariant* value) { return VariantPtr(g_variant_ref_sink(value)); }

TEST(ColorScheme, ReadsThePortalsValueHoweverDeeplyWrapped) {
  struct Case {
    const char* text;  // GVariant text format
    Preference expected;
  } const cases[] = {
      {"<uint32 1>", Preference::kDark},    // ReadOne
      {"<<uint32 1>>", Preference::kDark},  // Read
      {"uint32 1", Preference::kDark},
      {"<uint32 2>", Preference::kLight},
      {"<<uint32 2>>", Preference::kLight},
      {"<uint32 0>", Preference::kNoPreference},
      {"<uint32 3>", Preference::kNoPreference},  // a value from a later portal
      {"<int32 1>", Preference::kNoPreference},   // the right number of the wrong type
      {"<'prefer-dark'>", Preference::kNoPreference},
      {"<@mv nothing>", Preference::kNoPreference},
  };
  for (const Case& c : cases) {
    // Made afresh for each row, since GLib expects an empty error on entry. Its message is read
    // only when the assertion fails.
    GErrorPtr error;
    VariantPtr value = sunk(g_variant_parse(nullptr, c.text, nullptr, nullptr, error.out_param()));
    ASSERT_TRUE(value) << c.text << ": " << error->message;
    EXPECT_EQ(from_portal_value(value.get()), c.expected) << c.text;
  }
  // A missing value counts as no preference, so callers need no null check of their own.
  EXPECT_EQ(from_portal_value(nullptr), Preference::kNoPreference);
}

TEST(ColorScheme, ReadsTheSettingsKeysNick) {
  EXPECT_EQ(from_settings_nick("prefer-dark"), Preference::kDark);
  EXPECT_EQ(from_settings_nick("prefer-light"), Preference::kLight);
  EXPECT_EQ(from_settings_nick("default"), Preference::kNoPreference);
  EXPECT_EQ(from_settings_nick(""), Preference::kNoPreference);
}

// The desktop's choice decides; with none, the user's own GTK setting stays.
TEST(ColorScheme, SetsPreferDarkOnlyWhereTheDesktopDecides) {
  // The rows where before is true tell kLight from kNoPreference: light turns the flag off, while
  // no preference keeps it. Starting from false, both give false.
  struct Case {
    Preference preference;
    bool before;
    bool expected;
  } const cases[] = {
      {Preference::kDark, false, true},          {Preference::kDark, true, true},
      {Preference::kLight, false, false},        {Preference::kLight, true, false},
      {Preference::kNoPreference, false, false}, {Preference::kNoPreference, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prefer_dark_theme(c.preference, c.before), c.expected)
        << static_cast<int>(c.preference) << " over " << c.before;
  }
}

}  // namespace
}  // namespace brightloom::color_scheme
