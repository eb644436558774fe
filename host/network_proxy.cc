#include "network_proxy.h"

#include <string_view>

namespace brightloom {
namespace {

// The hosts of this machine, in the forms GLib's simple proxy resolver
// matches: a name, an IPv4 range and an IPv6 address.
constexpr const char* kLoopbackHosts[] = {"localhost", "127.0.0.0/8", "::1"};

// The lower-case spelling first, then the upper-case one, as the resolver
// reads them.
std::string variable(const std::function<const char*(const char*)>& getenv, const char* lower, const char* upper) {
  const char* value = getenv(lower);
  if (value == nullptr || value[0] == '\0') value = getenv(upper);
  return value != nullptr ? value : "";
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

// In its default mode the engine asks GLib's default proxy resolver. On this
// platform that is glib-networking's: under GNOME it reads the desktop's
// proxy settings, whose ignore list already holds localhost, 127.0.0.0/8 and
// ::1 unless the user changed it; elsewhere it is libproxy, which takes
// http_proxy for every scheme, https_proxy for https, and no_proxy, and
// ignores nothing by itself. So with no proxy variable set the default mode
// stays, and with one set the same proxies are given as custom settings,
// with loopback added to what they ignore. (A custom resolver can't be told
// "the system's, but not for these hosts": it replaces the system's.)
std::optional<ProxyPlan> plan_proxy(const std::function<const char*(const char*)>& getenv) {
  std::string http = variable(getenv, "http_proxy", "HTTP_PROXY");
  std::string https = variable(getenv, "https_proxy", "HTTPS_PROXY");
  if (http.empty() && https.empty()) return std::nullopt;

  ProxyPlan plan;
  std::string no_proxy = variable(getenv, "no_proxy", "NO_PROXY");
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view host = trimmed(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (host == "*") {
      ProxyPlan none;
      none.direct = true;
      return none;
    }
    if (!host.empty()) plan.ignore_hosts.emplace_back(host);
  }
  for (const char* host : kLoopbackHosts) plan.ignore_hosts.emplace_back(host);
  plan.default_proxy = http;
  if (!https.empty()) plan.scheme_proxies.emplace_back("https", https);
  return plan;
}

}  // namespace brightloom
