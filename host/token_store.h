#pragma once

// The session token store: keeps the page's bearer token in the desktop's
// secret store (the freedesktop Secret Service), as one item tied to the
// application identifier.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace brightloom {

/// Reads and writes the one stored session token. Calls are queued and run
/// one at a time, so they are answered in the order they were made even
/// when the secret store would answer them out of order.
class TokenStore {
 public:
  /// Gets the stored token, or "" when none is stored or the store can't be reached.
  using LoadCallback = std::function<void(std::string token)>;
  /// Gets nullopt on success or the store's failure.
  using StoreCallback = std::function<void(std::optional<Error> failure)>;

  /// Items are found by the attribute `application` = `identifier`.
  explicit TokenStore(std::string_view identifier);
  ~TokenStore();
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;

  /// Reads the token; `done` runs later on the calling thread's main context.
  void load(LoadCallback done);

  /// Replaces the token; an empty token removes the item. `done` runs later.
  void store(std::string token, StoreCallback done);

 private:
  struct Queue;
  std::shared_ptr<Queue> queue_;
};

}  // namespace brightloom
