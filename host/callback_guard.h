#pragma once

// The one way C code calls into the host's C++: the engine's script message
// handlers, the secret store's asynchronous replies, the toolkit's signals.
// An exception that unwinds into C ends the whole program, and with it the
// page's unsaved work; so whatever such a callback throws (memory running
// out, most likely, since these callbacks copy strings) stops at its edge,
// is said on standard error, and the caller answers whoever is waiting.

#include <cstdio>
#include <exception>
#include <utility>

namespace brightloom {

/// Runs `body`, the work of a callback that C code made. Anything it throws
/// is reported on standard error as "`what` failed: <reason>" and goes no
/// further. Returns whether `body` ran to its end, so that the callback can
/// still answer a message or a call that waits for it.
template <typename Body>
bool run_guarded(const char* what, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
    return true;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s failed: %s\n", what, failure.what());
  } catch (...) {
    std::fprintf(stderr, "%s failed: an unknown error\n", what);
  }
  return false;
}

}  // namespace brightloom
