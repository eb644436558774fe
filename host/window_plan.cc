/*
 * Turns a window definition into the plain values AppWindow hands to the toolkit, and picks the
 * definitions to open at startup.
 */
#include "window_plan.h"

#include <cmath>

#include "page_origin.h"

namespace brightloom {
namespace {

// Halves round away from zero: 800.5 becomes 801.
int pixels(double logical) { return static_cast<int>(std::lround(logical)); }

}  // namespace

WindowPlan plan_window(const WindowDefinition& definition) {
  WindowPlan plan;
  plan.title = definition.title;
  plan.width = pixels(definition.inner_size.width);
  plan.height = pixels(definition.inner_size.height);
  plan.min_width = pixels(definition.min_inner_size.width);
  plan.min_height = pixels(definition.min_inner_size.height);
  plan.content_url = content_url(definition.content_page);
  // Both limits are set or neither, as AppWindow applies a maximum only when it has the two.
  if (definition.max_inner_size) {
    plan.max_width = pixels(definition.max_inner_size->width);
    plan.max_height = pixels(definition.max_inner_size->height);
  }
  return plan;
}

std::vector<const WindowDefinition*> windows_at_startup(const std::vector<WindowDefinition>& definitions) {
  std::vector<const WindowDefinition*> opened;
  for (const WindowDefinition& definition : definitions) {
    // Points into the caller's vector, which must outlive the result and not reallocate.
    if (definition.created_at_startup) opened.push_back(&definition);
  }
  return opened;
}

}  // namespace brightloom
