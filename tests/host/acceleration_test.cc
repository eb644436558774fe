/*
 * Checks when acceleration is turned off and how a render node is recognised. Both inputs of
 * choose come from a table, so its result here does not depend on the graphics devices of the
 * machine. has_render_node is pointed at a scratch directory that the test fills step by step, and
 * each check relies on the files left by the steps before it.
 */
#include "acceleration.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace brightloom::acceleration {
namespace {

constexpr std::optional<std::string_view> kUnset;

TEST(Acceleration, OffOnlyWithoutARenderNodeAndWithoutTheEnginesSwitches) {
  struct Case {
    bool render_node;
    EngineSwitches switches;
    Choice expected;
  };
  const Case cases[] = {
      {true, {kUnset, kUnset}, Choice::kEngineDefault},
      {false, {kUnset, kUnset}, Choice::kNever},
      // The engine's own switches win, whichever way they point...
      {false, {"1", kUnset}, Choice::kEngineDefault},
      {false, {kUnset, "1"}, Choice::kEngineDefault},
      {false, {kUnset, ""}, Choice::kEngineDefault},
      // ...but "0" is how the engine reads "not set".
      {false, {"0", "0"}, Choice::kNever},
      {true, {"1", kUnset}, Choice::kEngineDefault},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose(c.render_node, c.switches), c.expected)
        << "render node " << c.render_node << ", disable " << c.switches.disable_compositing.value_or("(unset)")
        << ", force " << c.switches.force_compositing.value_or("(unset)");
  }
}

TEST(Acceleration, FindsRenderNodesByName) {
  gchar* scratch = g_dir_make_tmp("brightloom-dri-XXXXXX", nullptr);
  ASSERT_NE(scratch, nullptr);
  std::filesystem::path dri(scratch);
  g_free(scratch);

  EXPECT_FALSE(has_render_node((dri / "missing").string()));
  EXPECT_FALSE(has_render_node(dri.string()));  // empty
  // The temporary stream closes at the end of the statement, so the file exists before the next
  // check looks for it.
  std::ofstream(dri / "card0").put('x');        // a display node is not a render node
  EXPECT_FALSE(has_render_node(dri.string()));
  std::ofstream(dri / "renderD128").put('x');
  EXPECT_TRUE(has_render_node(dri.string()));

  // With an error code, remove_all reports a failure here instead of throwing, so a failed cleanup
  // does not fail the test.
  std::error_code ignored;
  std::filesystem::remove_all(dri, ignored);
}

}  // namespace
}  // namespace brightloom::acceleration
