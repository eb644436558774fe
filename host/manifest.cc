#include "manifest.h"

#include <pthread.h>

#include <array>
#include <cstring>
#include <optional>

#include "bridge_protocol.h"
#include "build_info.h"
#include "icon_data.h"

namespace brightloom {
namespace {

// The manifest is built on a thread of its own, started for this alone, and
// the main thread waits for it: that is the start-up order the host
// promises, and its failure report names the stack. The stack is given
// explicitly, and as large as a main thread's usual one (ulimit -s 8192),
// so that building the manifest never depends on the C library's default
// for new threads (which differs between libraries and follows the stack
// limit). It costs address space only: pages are touched as they are used,
// and the build uses a few kilobytes.
constexpr std::size_t kManifestThreadStack = std::size_t{8} * 1024 * 1024;
constexpr int kWindowIconSide = 256;

// The only host commands open to the page: the session token store's two
// operations, desktop notifications, and the workspace store's operations,
// each concern under its own name. The token's handler still takes notify
// too: this release's page posts its notifications there.
constexpr std::array kSessionTokenOperations{bridge::kLoadOperation, bridge::kStoreOperation, bridge::kNotifyOperation};
constexpr std::array kNotifyOperations{bridge::kNotifyOperation};
constexpr std::array kWorkspaceStoreOperations{
    bridge::kOpenOperation,   bridge::kActiveOperation,   bridge::kCommitOperation, bridge::kCommitPartOperation,
    bridge::kWindowOperation, bridge::kContentsOperation, bridge::kSweepOperation,  bridge::kExportOperation,
    bridge::kSearchOperation, bridge::kPositionOperation};
constexpr std::array kPageCommands{PageHandler{bridge::kSessionTokenHandler, kSessionTokenOperations},
                                   PageHandler{bridge::kNotifyHandler, kNotifyOperations},
                                   PageHandler{bridge::kWorkspaceStoreHandler, kWorkspaceStoreOperations}};

// The page holds a bridge to the session token, so nothing but its own files
// may run or style it: no inline script or style, no eval, no plugins, no
// <base> to redirect its relative URLs, no form that posts anywhere (every
// form is handled by the script). It talks only to the service, which must
// be HTTPS, or plain HTTP on loopback for a service on the same machine
// (by 127.0.0.1 or localhost: a policy's host can't be an IPv6 literal, so
// http://[::1] is not admitted). Frames are its own only: the page opens
// none, and the layout checks look at it in a narrower frame of itself.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
    "connect-src 'self' https: http://127.0.0.1:* http://localhost:*; "
    "frame-src 'self'; frame-ancestors 'self'; form-action 'none'; base-uri 'none'; object-src 'none'";

WindowDefinition main_window_definition() {
  WindowDefinition window;
  window.label = kMainWindowLabel;
  window.content_page = "index.html";
  window.title = "Brightloom Groupware";
  window.inner_size = {1280, 840};
  window.min_inner_size = {960, 680};
  return window;
}

Result<RawIcon> raw_icon(std::span<const std::uint8_t> pixels, int side, const char* what) {
  const std::size_t expected = static_cast<std::size_t>(side) * side * 4;
  if (pixels.size() != expected) {
    return Error{std::string("the compiled-in ") + what + " holds " + std::to_string(pixels.size()) +
                 " bytes instead of " + std::to_string(expected)};
  }
  return RawIcon{side, side, pixels};
}

}  // namespace

std::string SemanticVersion::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

Result<Manifest> build_manifest() {
  Manifest manifest;
  manifest.identity = Identity{
      .product_name = "Brightloom Groupware",
      .version = {build_info::kVersionMajor, build_info::kVersionMinor, build_info::kVersionPatch},
      .identifier = "ph.fernhold.groupware",
      .package_name = "brightloom-groupware",
  };
  manifest.windows = {main_window_definition()};
  manifest.security.page_commands = kPageCommands;
  manifest.security.content_security_policy = kContentSecurityPolicy;

  // Only the size is checked: the pixels are not touched until a window
  // needs them.
  Result<RawIcon> window_icon = raw_icon(embedded_window_icon_rgba(), kWindowIconSide, "window icon");
  if (!window_icon) return window_icon.error();
  manifest.window_icon = window_icon.value();
  manifest.content.table = assets::embedded_table();
  return manifest;
}

Result<Manifest> build_manifest_on_thread() {
  struct Job {
    std::optional<Result<Manifest>> result;
  } job;

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int status = pthread_attr_setstacksize(&attributes, kManifestThreadStack);
  pthread_t thread{};
  if (status == 0) {
    status = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
          static_cast<Job*>(data)->result.emplace(build_manifest());
          return nullptr;
        },
        &job);
  }
  pthread_attr_destroy(&attributes);
  if (status != 0) {
    return Error{std::string("unable to create thread with 8MiB stack: ") + std::strerror(status)};
  }
  pthread_setname_np(thread, "manifest");
  pthread_join(thread, nullptr);

  if (!job.result || !job.result->ok()) {
    std::string report = job.result ? job.result->error().message : "the manifest thread ended without a result";
    return Error{report + "\nthe generated application context failed during its creation"};
  }
  return std::move(*job.result);
}

}  // namespace brightloom
