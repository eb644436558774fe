#pragma once

// The session token store: keeps the page's bearer tokens in the desktop's
// secret store (the freedesktop Secret Service). Each token is one item that
// says whose it is: the application, the workspace that stored it and the
// origin of the service that issued it.

#include <glib.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

namespace brightloom {

/// Whose token an item holds: the workspace that stored it (the random
/// identifier in the workspace's record) and the origin that issued it.
struct TokenOwner {
  std::string workspace;
  std::string origin;
  bool operator==(const TokenOwner&) const = default;
};

/// An item's attributes, as name and value pairs.
using Attributes = std::vector<std::pair<std::string, std::string>>;

/// The attributes an item for `owner`'s token carries and is found by:
/// `application` = identifier, `workspace` and `origin`.
Attributes token_attributes(std::string_view identifier, const TokenOwner& owner);

/// Whether an item with these attributes is the one an earlier build kept for
/// the whole desktop account: `application` = identifier and no owner.
/// Attributes the secret store adds itself (such as "xdg:schema") don't count.
bool is_earlier_item(std::string_view identifier, const Attributes& attributes);

/// The item's label, for the keyring's own windows: it names the origin and
/// nothing else of the owner.
std::string token_label(const TokenOwner& owner);

/// Where a call to the secret store failed: connecting to the session bus,
/// or on the bus, asking the Secret Service.
enum class KeyringStep { kSessionBus, kSecretService };

/// What a failed call means to the page.
enum class KeyringFailure {
  /// The desktop has no Secret Service: it holds no session, and the page
  /// is signed out with nothing to unlock.
  kNoSecretService,
  /// There is one, and it could not be read (locked, refused, broken, too
  /// slow to answer): the page must say so rather than look signed out.
  kUnreadable,
};

/// Classifies a failure by its error's domain and code. Only a desktop with
/// no session bus (no address to connect to, nothing listening there) or no
/// provider of the Secret Service on it (nobody owns the name and none can
/// be started for it) has none; any other failure, a time-out among them,
/// is a keyring that could not be read.
KeyringFailure classify_keyring_failure(KeyringStep step, GQuark domain, int code);

/// Reads and writes stored session tokens. Calls are queued and run one at a
/// time, so they are answered in the order they were made even when the
/// secret store would answer them out of order.
class TokenStore {
 public:
  /// Gets the stored token, "" when none is stored or the desktop offers no
  /// secret store at all, or an Error when the store is there but could not
  /// be read (locked, or broken).
  using LoadCallback = std::function<void(Result<std::string> token)>;
  /// Gets nullopt on success or the store's failure.
  using StoreCallback = std::function<void(std::optional<Error> failure)>;

  /// Items carry the attribute `application` = `identifier`.
  explicit TokenStore(std::string_view identifier);
  ~TokenStore();
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;

  /// Reads `owner`'s token; `done` runs later on the calling thread's main
  /// context. With `adopt_earlier_item`, when `owner` has none, the item an
  /// earlier build stored is taken over: stored again as `owner`'s, the old
  /// one removed, and its token answered.
  void load(TokenOwner owner, bool adopt_earlier_item, LoadCallback done);

  /// Replaces `owner`'s token; an empty token removes the item. Items of
  /// other owners are never touched. `done` runs later.
  void store(TokenOwner owner, std::string token, StoreCallback done);

 private:
  struct Queue;
  std::shared_ptr<Queue> queue_;
};

}  // namespace brightloom
