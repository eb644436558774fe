#include "window_state.h"

#include <gtest/gtest.h>

namespace brightloom::window_state {
namespace {

TEST(WindowState, FitsTheStoredSizeBetweenTheMinimumAndTheMonitor) {
  constexpr Size kMinimum{960, 680};
  const struct {
    Size stored;
    std::optional<Size> monitor;
    Size expected;
  } cases[] = {
      {{1400, 900}, Size{1920, 1080}, {1400, 900}},    // fits as it is
      {{3000, 2000}, Size{1920, 1050}, {1920, 1050}},  // from a larger screen
      {{3000, 700},
       Size{1366, 740},
       {1366,
        700}},  // only the side that does not fit    {{500, 300}, Size{1920, 1080}, {960, 680}},  // below the minimum
      {{1280, 840}, Size{800, 600}, {960, 680}},   // the minimum wins over a tiny monitor
      {{3000, 2000}, std::nullopt, {3000, 2000}},  // no monitor known
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit(c.stored, kMinimum, c.monitor), c.expected) << c.stored.width << "x" << c.stored.height;
  }
}

TEST(WindowState, ReadsBackWhatItWrites) {
  for (const State& state : {State{{1400, 900}, false}, State{{960, 680}, true}}) {
    EXPECT_EQ(parse(format(state, "main"), "main"), state);
  }
  EXPECT_EQ(parse(format(State{{1400, 900}, false}, "main"), "other"), std::nullopt) << "another window's";
}

TEST(WindowState, RefusesWhatItDidNotWrite) {
  const char* refused[] = {
      "",
      "not a key file",
      "[main]\nwidth=1400\nheight=900\n",                // no flag
      "[main]\nwidth=1400\nmaximized=false\n",           // no height
      "[main]\nwidth=0\nheight=900\nmaximized=false\n",  // not positive
      "[main]\nwidth=-5\nheight=900\nmaximized=false\n",
      "[main]\nwidth=wide\nheight=900\nmaximized=false\n",
      "[main]\nwidth=1400\nheight=900\nmaximized=perhaps\n",
  };
  for (const char* text : refused) EXPECT_EQ(parse(text, "main"), std::nullopt) << text;
}

}  // namespace
}  // namespace brightloom::window_state
