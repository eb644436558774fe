/*
 * Checks which inspector variables are picked out of a list of NAME=value strings. The result
 * holds bare names in the order of the input, and an automation build differs by one name.
 */
#include "environment_scrub.h"

#include <gtest/gtest.h>

namespace brightloom {
namespace {

TEST(InspectorVariables, TheProductDropsEveryOneAndTheDriverBuildKeepsItsChannel) {
  const std::vector<std::string_view> environment = {
      "HOME=/home/ada",
      "WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:9339",
      "WEBKIT_INSPECTOR_SERVER=127.0.0.1:9222",
      "WEBKIT_INSPECTOR_SERVER_LOG=",
      "WEBKIT_INSPECTOR_=x",
      "WEBKIT_INSPECTOR",            // no trailing underscore: another name
      "webkit_inspector_server=1",   // names are case-sensitive
      "XWEBKIT_INSPECTOR_SERVER=1",  // a prefix, not a substring
      "WEBKIT_FORCE_COMPOSITING_MODE=1",
  };
  // With automation_build true only the exact name WEBKIT_INSPECTOR_SERVER is spared;
  // WEBKIT_INSPECTOR_SERVER_LOG, which merely starts with it, is still removed.
  const struct {
    bool automation_build;
    std::vector<std::string> removed;
  } cases[] = {
      {false,
       {"WEBKIT_INSPECTOR_HTTP_SERVER", "WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_SERVER_LOG", "WEBKIT_INSPECTOR_"}},
      {true, {"WEBKIT_INSPECTOR_HTTP_SERVER", "WEBKIT_INSPECTOR_SERVER_LOG", "WEBKIT_INSPECTOR_"}},
  };
  for (const auto& c : cases) EXPECT_EQ(inspector_variables(environment, c.automation_build), c.removed);
  EXPECT_TRUE(inspector_variables({"PATH=/usr/bin"}, false).empty());
}

}  // namespace
}  // namespace brightloom
