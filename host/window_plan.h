#pragma once

// What the toolkit is given for a window definition, worked out apart from
// the toolkit so that it can be tested as plain values.

#include <optional>
#include <string>
#include <vector>

#include "manifest.h"

namespace brightloom {

/// What the toolkit and the web view are given for a window definition:
/// logical sizes rounded to whole pixels, and the content page's URL.
struct WindowPlan {
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::optional<int> max_width;
  std::optional<int> max_height;
  std::string content_url;
};

/// The plan for one window definition.
WindowPlan plan_window(const WindowDefinition& definition);

/// The definitions to open when the application starts, in their order.
std::vector<const WindowDefinition*> windows_at_startup(const std::vector<WindowDefinition>& definitions);

}  // namespace brightloom
