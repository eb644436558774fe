#pragma once

// Which proxy the engine's network process uses: the system's, except that
// the service on this machine (a developer's, or the stories' test service)
// is never reached through one. Through a proxy, a password and a bearer
// token for http://localhost would travel in the clear to the proxy's host.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brightloom {

/// Custom proxy settings for the engine, equivalent to what its default
/// resolver makes of the environment, plus the loopback hosts to ignore.
struct ProxyPlan {
  /// No proxy at all (no_proxy=*).
  bool direct = false;
  /// For every scheme without its own; empty for none.
  std::string default_proxy;
  /// Scheme and proxy URI pairs ("https" → https_proxy).
  std::vector<std::pair<std::string, std::string>> scheme_proxies;
  /// Hosts reached directly: those of no_proxy, then the loopback names.
  std::vector<std::string> ignore_hosts;
  bool operator==(const ProxyPlan&) const = default;
};

/// The plan for an environment read through `getenv`, or nullopt to leave
/// the engine's default (the desktop's proxy settings) when no proxy
/// variable is set.
std::optional<ProxyPlan> plan_proxy(const std::function<const char*(const char*)>& getenv);

}  // namespace brightloom
