/*
 * Splits the removal into a pure choice of names and a step that acts on it: the second function
 * hands the first the live environment, unsets each name it gets back and reports them in one
 * line, or stays silent when there are none.
 */
#include "environment_scrub.h"

#include <glib.h>
#include <unistd.h>

#include <cstdio>

namespace brightloom {

std::vector<std::string> inspector_variables(const std::vector<std::string_view>& environment, bool automation_build) {
  constexpr std::string_view kPrefix = "WEBKIT_INSPECTOR_";
  constexpr std::string_view kDriverChannel = "WEBKIT_INSPECTOR_SERVER";
  std::vector<std::string> names;
  for (std::string_view entry : environment) {
    std::string_view name = entry.substr(0, entry.find('='));
    if (!name.starts_with(kPrefix)) continue;
    if (automation_build && name == kDriverChannel) continue;
    // Copies, not views: the caller's entries point into the environment itself, which it changes
    // while still using these names.
    names.emplace_back(name);
  }
  return names;
}

void scrub_inspector_environment(bool automation_build) {
  std::vector<std::string_view> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) environment.emplace_back(*entry);
  std::vector<std::string> names = inspector_variables(environment, automation_build);
  if (names.empty()) return;
  std::string list;
  for (const std::string& name : names) {
    g_unsetenv(name.c_str());
    if (!list.empty()) list += ", ";
    list += name;
  }
  std::fprintf(stderr, "brightloom-groupware: ignoring %s: the web inspector is not available in this app\n",
               list.c_str());
}

}  // namespace brightloom
