/*
 * Weighs what a scan of the device directory and the process environment report; the decision
 * itself reads neither, so it depends on its arguments alone.
 */
#include "acceleration.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace brightloom::acceleration {
namespace {

// Only the exact text "0" counts as off, so "00" and "false" both switch on.
bool switched_on(const std::optional<std::string_view>& value) { return value && *value != "0"; }

std::optional<std::string_view> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // The view borrows the environment's own storage, so it must not be used after that variable is
  // changed or removed.
  return std::string_view(value);
}

}  // namespace

Choice choose(bool has_render_node, const EngineSwitches& switches) {
  if (switched_on(switches.disable_compositing) || switched_on(switches.force_compositing)) {
    return Choice::kEngineDefault;
  }
  return has_render_node ? Choice::kEngineDefault : Choice::kNever;
}

bool has_render_node(const std::string& dri_directory) {
  // The error_code forms throughout: this runs while a window is built,
  // inside a GLib signal, where an exception must not go.
  std::error_code error;
  const std::filesystem::directory_iterator end;
  // A failed open or a failed step sets the error and ends the loop, giving false unless a match
  // came earlier.
  for (std::filesystem::directory_iterator entry(dri_directory, error); !error && entry != end;
       entry.increment(error)) {
    if (entry->path().filename().native().starts_with("renderD")) return true;
  }
  return false;
}

EngineSwitches switches_from_environment() {
  return EngineSwitches{
      .disable_compositing = environment("WEBKIT_DISABLE_COMPOSITING_MODE"),
      .force_compositing = environment("WEBKIT_FORCE_COMPOSITING_MODE"),
  };
}

}  // namespace brightloom::acceleration
