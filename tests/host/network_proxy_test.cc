/*
 * Checks how proxy environment variables become a proxy plan. Each case supplies its variables in
 * a map, and a lookup function over that map stands in for the real environment. No plan at all
 * leaves the desktop's settings in force, which differs from a plan that turns proxies off.
 */
#include "network_proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace brightloom {
namespace {

const std::vector<std::string> kLoopback = {"localhost", "127.0.0.0/8", "::1"};

std::vector<std::string> with_loopback(std::vector<std::string> hosts) {
  hosts.insert(hosts.end(), kLoopback.begin(), kLoopback.end());
  return hosts;
}

TEST(PlanProxy, KeepsTheEnvironmentsProxiesAndNeverProxiesLoopback) {
  const struct {
    const char* what;
    std::map<std::string, std::string> environment;
    std::optional<ProxyPlan> plan;
  } cases[] = {
      {"no proxy variable: the desktop's settings stay", {}, std::nullopt},
      {"only no_proxy", {{"no_proxy", "example.org"}}, std::nullopt},
      {"empty variables count as unset", {{"http_proxy", ""}, {"https_proxy", ""}}, std::nullopt},
      {"http_proxy serves every scheme",
       {{"http_proxy", "http://proxy:3128"}},
       ProxyPlan{false, "http://proxy:3128", {}, kLoopback}},
      {"https_proxy serves https",
       {{"http_proxy", "http://proxy:3128"}, {"https_proxy", "http://secure:3129"}},
       ProxyPlan{false, "http://proxy:3128", {{"https", "http://secure:3129"}}, kLoopback}},
      {"https_proxy alone",
       {{"https_proxy", "http://secure:3129"}},
       ProxyPlan{false, "", {{"https", "http://secure:3129"}}, kLoopback}},
      {"upper case when lower case is unset",
       {{"HTTP_PROXY", "http://upper:1"}, {"NO_PROXY", "intranet"}},
       ProxyPlan{false, "http://upper:1", {}, with_loopback({"intranet"})}},
      {"lower case first",
       {{"http_proxy", "http://lower:1"}, {"HTTP_PROXY", "http://upper:1"}},
       ProxyPlan{false, "http://lower:1", {}, kLoopback}},
      {"no_proxy hosts are kept, trimmed",
       {{"http_proxy", "http://proxy:3128"}, {"no_proxy", " .corp.example, 10.0.0.0/8,,intranet "}},
       ProxyPlan{false, "http://proxy:3128", {}, with_loopback({".corp.example", "10.0.0.0/8", "intranet"})}},
      {"no_proxy=* means no proxy at all",
       {{"http_proxy", "http://proxy:3128"}, {"no_proxy", "localhost,*"}},
       ProxyPlan{true, "", {}, {}}},
  };
  for (const auto& c : cases) {
    // Behaves like getenv: null for an unset name, "" for an empty one. The pointer refers to the
    // string inside the case's map, which outlives the call.
    auto lookup = [&](const char* name) -> const char* {
      auto found = c.environment.find(name);
      return found == c.environment.end() ? nullptr : found->second.c_str();
    };
    EXPECT_EQ(plan_proxy(lookup), c.plan) << c.what;
  }
}

}  // namespace
}  // namespace brightloom
