#pragma once

// Whether the web view may draw through the GPU. On a machine without a DRM
// render node, "hardware" acceleration is Mesa's software rasteriser: it
// costs about a second of start-up and over 100 MiB of memory and draws
// nothing faster, so the host turns it off there. With a render node the
// engine's own default stays.

#include <optional>
#include <string>
#include <string_view>

namespace brightloom::acceleration {

enum class Choice {
  /// Leave the engine's default policy as it is.
  kEngineDefault,
  /// Set the hardware acceleration policy to never.
  kNever,
};

/// The engine's own switches, as found in the environment (nullopt when a
/// variable is not set).
struct EngineSwitches {
  std::optional<std::string_view> disable_compositing;  // WEBKIT_DISABLE_COMPOSITING_MODE
  std::optional<std::string_view> force_compositing;    // WEBKIT_FORCE_COMPOSITING_MODE
};

/// Decides the policy. A switch the engine honours (set to anything but "0",
/// as the engine reads it) wins over the host's choice, so a user who forces
/// compositing on a machine without a render node still gets it.
Choice choose(bool has_render_node, const EngineSwitches& switches);

/// Whether `dri_directory` holds a render node ("renderD128" and the like).
/// A missing or unreadable directory holds none.
bool has_render_node(const std::string& dri_directory = "/dev/dri");

/// The engine's switches from this process's environment.
EngineSwitches switches_from_environment();

}  // namespace brightloom::acceleration
