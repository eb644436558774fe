#include "window_plan.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace brightloom {
namespace {

// Logical sizes become whole pixels, rounded to the nearest; a maximum is
// passed on only when the definition has one; the page itself is the
// scheme's root and any other content page is named under it.
TEST(WindowPlan, SizesAndContentUrl) {
  struct Case {
    LogicalSize inner, minimum;
    std::optional<LogicalSize> maximum;
    std::string_view page;
    int width, height, min_width, min_height;
    std::optional<int> max_width;
    std::string_view url;
  };
  const Case cases[] = {
      {{1280, 840},
       {960, 680},
       std::nullopt,
       "index.html",
       1280,
       840,
       960,
       680,
       std::nullopt,
       "brightloom://localhost/"},
      {{800.4, 600.5},
       {320.49, 240.51},
       LogicalSize{1919.5, 1080},
       "help.html",
       800,
       601,
       320,
       241,
       1920,
       "brightloom://localhost/help.html"},
  };
  for (const Case& c : cases) {
    WindowDefinition definition;
    definition.title = "T";
    definition.inner_size = c.inner;
    definition.min_inner_size = c.minimum;
    definition.max_inner_size = c.maximum;
    definition.content_page = c.page;
    WindowPlan plan = plan_window(definition);
    EXPECT_EQ(plan.title, "T");
    EXPECT_EQ(plan.width, c.width) << c.page;
    EXPECT_EQ(plan.height, c.height) << c.page;
    EXPECT_EQ(plan.min_width, c.min_width) << c.page;
    EXPECT_EQ(plan.min_height, c.min_height) << c.page;
    EXPECT_EQ(plan.max_width, c.max_width) << c.page;
    EXPECT_EQ(plan.max_height.has_value(), c.max_width.has_value()) << c.page;
    EXPECT_EQ(plan.content_url, c.url) << c.page;
  }
}

// A definition that is not created at start-up is left for later; the
// others open in the manifest's order.
TEST(WindowPlan, OnlyDefinitionsCreatedAtStartupOpen) {
  std::vector<WindowDefinition> definitions(3);
  definitions[0].label = "main";
  definitions[1].label = "later";
  definitions[1].created_at_startup = false;
  definitions[2].label = "second";
  std::vector<std::string_view> labels;
  for (const WindowDefinition* definition : windows_at_startup(definitions)) labels.push_back(definition->label);
  EXPECT_EQ(labels, (std::vector<std::string_view>{"main", "second"}));
}

}  // namespace
}  // namespace brightloom
