#include "token_store.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "callback_guard.h"
#include "gobject_ptr.h"

namespace brightloom {
namespace {

constexpr const char* kApplicationAttribute = "application";
constexpr const char* kWorkspaceAttribute = "workspace";
constexpr const char* kOriginAttribute = "origin";

using SecretValuePtr = CPtr<SecretValue, secret_value_unref>;
void free_item_list(GList* list) { g_list_free_full(list, g_object_unref); }
using ItemListPtr = CPtr<GList, free_item_list>;

// No schema name is added or matched: the attributes alone say whose an item
// is, so `secret-tool lookup application <identifier> workspace <id> origin
// <origin>` finds the item stored here, and an item an earlier build stored
// with the application attribute alone is still found by searching for it.
GHashTablePtr hash_table_of(const Attributes& attributes) {
  GHashTablePtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  for (const auto& [name, value] : attributes) {
    g_hash_table_insert(table.get(), g_strdup(name.c_str()), g_strdup(value.c_str()));
  }
  return table;
}

Attributes attributes_of(SecretItem* item) {
  Attributes attributes;
  GHashTablePtr table(secret_item_get_attributes(item));
  GHashTableIter iter;
  gpointer name = nullptr;
  gpointer value = nullptr;
  g_hash_table_iter_init(&iter, table.get());
  while (g_hash_table_iter_next(&iter, &name, &value)) {
    attributes.emplace_back(static_cast<const char*>(name), static_cast<const char*>(value));
  }
  return attributes;
}

struct LoadCall {
  TokenOwner owner;
  bool adopt_earlier_item = false;
  TokenStore::LoadCallback done;
};

struct StoreCall {
  TokenOwner owner;
  std::string token;
  TokenStore::StoreCallback done;
};

using Call = std::variant<LoadCall, StoreCall>;

}  // namespace

Attributes token_attributes(std::string_view identifier, const TokenOwner& owner) {
  return {{kApplicationAttribute, std::string(identifier)},
          {kWorkspaceAttribute, owner.workspace},
          {kOriginAttribute, owner.origin}};
}

bool is_earlier_item(std::string_view identifier, const Attributes& attributes) {
  bool ours = false;
  for (const auto& [name, value] : attributes) {
    if (name == kApplicationAttribute) {
      ours = value == identifier;
    } else if (!name.starts_with("xdg:")) {
      // Any attribute of this build, or of some other program, makes it an
      // item that is not the earlier build's.
      return false;
    }
  }
  return ours;
}

std::string token_label(const TokenOwner& owner) { return "Brightloom Groupware session token for " + owner.origin; }

// A desktop without any Secret Service holds no session: that reads as
// signed out, and the page says at the next sign-in that the session can't be
// kept. Only these failures mean that:
// - no session bus: GLib found no address to connect to (G_IO_ERROR_FAILED,
//   "Cannot autolaunch D-Bus without X11 $DISPLAY"), or nothing is at it
//   (no such socket, or nobody listening);
// - a bus without a provider: nobody owns org.freedesktop.secrets, and no
//   service file starts one (ServiceUnknown, NameHasNoOwner, and
//   Spawn.ServiceNotFound where activation goes through a helper).
// Anything else is a store that is there but could not be read: a locked
// keyring, a refused prompt, a provider that failed to start or answered
// with an error, and one that did not answer in time (a hung keyring, or
// one swapped out on a loaded machine), which the page must not pass off
// as signed out.
KeyringFailure classify_keyring_failure(KeyringStep step, GQuark domain, int code) {
  bool none = false;
  if (step == KeyringStep::kSessionBus) {
    none = domain == G_IO_ERROR &&
           (code == G_IO_ERROR_FAILED || code == G_IO_ERROR_NOT_FOUND || code == G_IO_ERROR_CONNECTION_REFUSED);
  } else {
    none = domain == G_DBUS_ERROR && (code == G_DBUS_ERROR_SERVICE_UNKNOWN || code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
                                      code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND);
  }
  return none ? KeyringFailure::kNoSecretService : KeyringFailure::kUnreadable;
}

// Shared with the secret store's callbacks, so that a callback arriving after
// the TokenStore is gone finds a closed queue instead of freed memory.
struct TokenStore::Queue : std::enable_shared_from_this<TokenStore::Queue> {
  std::string identifier;
  // The session's Secret Service proxy, opened once at start. Until it is
  // ready the queue is busy, so the first call finds it instead of opening a
  // second one; if it could not be opened, calls go through libsecret's
  // default service, which tries again and reports its own failure.
  GObjectPtr<SecretService> service;
  // Why there is no session bus, when there is none: then there is no
  // Secret Service either, and calls are answered from this at once. The
  // bus is the process's for its whole run, so it is asked only once.
  std::optional<std::string> no_session_bus;
  std::deque<Call> waiting;
  bool busy = false;
  bool closed = false;
  GObjectPtr<GCancellable> cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());

  void push(Call call) {
    waiting.push_back(std::move(call));
    run_next();
  }

  // A strong reference to the queue for a C callback's data, taken back with
  // `take` in the callback.
  static gpointer hold(std::shared_ptr<Queue> queue) {
    return std::make_unique<std::shared_ptr<Queue>>(std::move(queue)).release();
  }
  static std::shared_ptr<Queue> take(gpointer data) {
    std::unique_ptr<std::shared_ptr<Queue>> held(static_cast<std::shared_ptr<Queue>*>(data));
    return std::move(*held);
  }

  // Connecting to the session bus, asking it for the Secret Service and
  // negotiating a session take tens of milliseconds that overlap the
  // engine's own start instead of delaying the page's first load of the
  // token.
  void connect() {
    busy = true;
    g_bus_get(G_BUS_TYPE_SESSION, cancellable.get(), on_bus, hold(shared_from_this()));
  }

  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::shared_ptr<Queue> queue = take(data);
    queue->step("connecting to the session bus", [&] {
      GErrorPtr error;
      auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_finish(result, error.out_param()));
      if (!bus && classify_keyring_failure(KeyringStep::kSessionBus, error->domain, error->code) ==
                      KeyringFailure::kNoSecretService) {
        queue->no_session_bus = error->message;
        return queue->finish([] {});
      }
      // Any other failure is left to libsecret, which connects on its own.
      secret_service_get(SECRET_SERVICE_OPEN_SESSION, queue->cancellable.get(), on_connected, hold(queue));
    });
  }

  static void on_connected(GObject*, GAsyncResult* result, gpointer data) {
    std::shared_ptr<Queue> queue = take(data);
    GErrorPtr error;
    if (SecretService* service = secret_service_get_finish(result, error.out_param())) {
      queue->service = GObjectPtr<SecretService>::adopt(service);
    }
    queue->finish([] {});
  }

  // Starts the calls that wait, one at a time. A call that can't even be
  // started (memory running out) is dropped, and its reply goes with it
  // answering an error; the ones after it still run.
  void run_next() noexcept {
    while (!busy && !closed && !waiting.empty()) {
      busy = true;
      Call call = std::move(waiting.front());
      waiting.pop_front();
      if (!run_guarded("asking the keyring", [&] { std::visit([this](auto& c) { start(std::move(c)); }, call); })) {
        busy = false;
      }
    }
  }

  // Runs one step of the queue's work from a C callback. A step that throws
  // still lets the queue go on: a call that never finished would leave every
  // later one waiting.
  template <typename Step>
  void step(const char* what, Step&& work) noexcept {
    if (!run_guarded(what, std::forward<Step>(work))) finish([] {});
  }

  // The callback data carries the call and a strong reference to the queue;
  // a load that adopts an earlier item also carries that item and its token
  // from step to step.
  template <typename C>
  struct InFlight {
    std::shared_ptr<Queue> queue;
    C call;
    GObjectPtr<SecretItem> earlier_item;
    std::string token;
  };

  // Takes a flight back from a C callback's data and runs the callback's
  // work on it. When the work throws while it still holds the call, the call
  // is answered with that failure; one it let go was answered by its reply
  // as it went.
  template <typename C, typename Work>
  static void continue_flight(gpointer data, const char* what, Work work) noexcept {
    std::unique_ptr<InFlight<C>> flight(static_cast<InFlight<C>*>(data));
    std::shared_ptr<Queue> queue = flight->queue;
    if (run_guarded(what, [&] { work(flight); })) return;
    queue->finish([&] {
      if (flight) flight->call.done(Error{std::string(what) + " failed"});
    });
  }

  void start(LoadCall call) {
    auto flight = std::make_unique<InFlight<LoadCall>>(InFlight<LoadCall>{shared_from_this(), std::move(call), {}, {}});
    if (no_session_bus) return finish_load(std::move(flight), "");
    GHashTablePtr attributes = hash_table_of(token_attributes(identifier, flight->call.owner));
    secret_service_lookup(service.get(), nullptr, attributes.get(), cancellable.get(), on_lookup, flight.release());
  }

  void start(StoreCall call) {
    auto flight =
        std::make_unique<InFlight<StoreCall>>(InFlight<StoreCall>{shared_from_this(), std::move(call), {}, {}});
    if (no_session_bus) {
      std::optional<Error> failure = Error{*no_session_bus};
      return finish([&] { flight->call.done(std::move(failure)); });
    }
    GHashTablePtr attributes = hash_table_of(token_attributes(identifier, flight->call.owner));
    if (flight->call.token.empty()) {
      // Removing an item that does not exist is not a failure: the store
      // then simply holds no session, which is what was asked for.
      secret_service_clear(service.get(), nullptr, attributes.get(), cancellable.get(), on_clear, flight.release());
    } else {
      // Storing under the same attributes replaces the existing item, so
      // repeated stores leave exactly one per owner.
      SecretValuePtr value(secret_value_new(flight->call.token.c_str(), -1, "text/plain"));
      std::string label = token_label(flight->call.owner);
      secret_service_store(service.get(), nullptr, attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                           value.get(), cancellable.get(), on_store, flight.release());
    }
  }

  static void on_lookup(GObject*, GAsyncResult* result, gpointer data) {
    continue_flight<LoadCall>(data, "reading the keyring", [result](std::unique_ptr<InFlight<LoadCall>>& flight) {
      Queue& queue = *flight->queue;
      GErrorPtr error;
      SecretValuePtr value(secret_service_lookup_finish(queue.service.get(), result, error.out_param()));
      if (error) return finish_load_failure(std::move(flight), error.get());
      if (value) {
        const gchar* text = secret_value_get_text(value.get());
        return finish_load(std::move(flight), text != nullptr ? text : "");
      }
      if (!flight->call.adopt_earlier_item) return finish_load(std::move(flight), "");

      // Nothing of this owner's yet, on the one start after an upgrade: look
      // for the item the earlier build kept for the whole desktop account.
      GHashTablePtr attributes = hash_table_of({{kApplicationAttribute, queue.identifier}});
      auto flags =
          static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
      secret_service_search(queue.service.get(), nullptr, attributes.get(), flags, queue.cancellable.get(),
                            on_earlier_found, flight.release());
    });
  }

  static void on_earlier_found(GObject*, GAsyncResult* result, gpointer data) {
    continue_flight<LoadCall>(data, "reading the keyring", [result](std::unique_ptr<InFlight<LoadCall>>& flight) {
      Queue& queue = *flight->queue;
      GErrorPtr error;
      ItemListPtr items(secret_service_search_finish(queue.service.get(), result, error.out_param()));
      if (error) return finish_load_failure(std::move(flight), error.get());
      for (GList* entry = items.get(); entry != nullptr; entry = entry->next) {
        auto* item = static_cast<SecretItem*>(entry->data);
        if (!is_earlier_item(queue.identifier, attributes_of(item))) continue;
        SecretValuePtr value(secret_item_get_secret(item));
        const gchar* text = value ? secret_value_get_text(value.get()) : nullptr;
        if (text == nullptr || text[0] == '\0') continue;
        flight->earlier_item = GObjectPtr<SecretItem>::ref(item);
        flight->token = text;
        break;
      }
      if (!flight->earlier_item) return finish_load(std::move(flight), "");

      // Stored again as this owner's first, removed second: a failure between
      // the two leaves the token in the keyring rather than nowhere.
      GHashTablePtr attributes = hash_table_of(token_attributes(queue.identifier, flight->call.owner));
      SecretValuePtr value(secret_value_new(flight->token.c_str(), -1, "text/plain"));
      std::string label = token_label(flight->call.owner);
      secret_service_store(queue.service.get(), nullptr, attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                           value.get(), queue.cancellable.get(), on_adopted, flight.release());
    });
  }

  static void on_adopted(GObject*, GAsyncResult* result, gpointer data) {
    continue_flight<LoadCall>(
        data, "taking over an earlier token", [result](std::unique_ptr<InFlight<LoadCall>>& flight) {
          Queue& queue = *flight->queue;
          GErrorPtr error;
          if (!secret_service_store_finish(queue.service.get(), result, error.out_param())) {
            // The workspace may still use the token for this run; the earlier item
            // stays for a later start to adopt.
            g_warning("the session token of an earlier version could not be stored for this workspace: %s",
                      error ? error->message : "no reason given");
            std::string token = std::move(flight->token);
            return finish_load(std::move(flight), std::move(token));
          }
          SecretItem* item = flight->earlier_item.get();
          secret_item_delete(item, queue.cancellable.get(), on_earlier_removed, flight.release());
        });
  }

  static void on_earlier_removed(GObject* source, GAsyncResult* result, gpointer data) {
    continue_flight<LoadCall>(data, "taking over an earlier token",
                              [source, result](std::unique_ptr<InFlight<LoadCall>>& flight) {
                                GErrorPtr error;
                                if (!secret_item_delete_finish(SECRET_ITEM(source), result, error.out_param())) {
                                  g_warning(
                                      "the session token of an earlier version could not be removed from the "
                                      "keyring: %s",
                                      error ? error->message : "no reason given");
                                }
                                std::string token = std::move(flight->token);
                                finish_load(std::move(flight), std::move(token));
                              });
  }

  static void finish_load(std::unique_ptr<InFlight<LoadCall>> flight, std::string token) {
    std::shared_ptr<Queue> queue = flight->queue;
    queue->finish([&] { flight->call.done(std::move(token)); });
  }

  static void finish_load_failure(std::unique_ptr<InFlight<LoadCall>> flight, const GError* error) {
    // A call cut short because the store is closing has nobody to answer.
    if (flight->queue->closed) return;
    // Said once for each failed read; the message is the store's and never
    // holds a token.
    g_warning("the keyring could not be read: %s", error->message);
    if (classify_keyring_failure(KeyringStep::kSecretService, error->domain, error->code) ==
        KeyringFailure::kNoSecretService) {
      return finish_load(std::move(flight), "");
    }
    Error failure{error->message};
    std::shared_ptr<Queue> queue = flight->queue;
    queue->finish([&] { flight->call.done(std::move(failure)); });
  }

  static void on_store(GObject*, GAsyncResult* result, gpointer data) {
    continue_flight<StoreCall>(data, "writing to the keyring", [result](std::unique_ptr<InFlight<StoreCall>>& flight) {
      GErrorPtr error;
      bool stored = secret_service_store_finish(flight->queue->service.get(), result, error.out_param());
      finish_store(*flight, stored, error);
    });
  }

  static void on_clear(GObject*, GAsyncResult* result, gpointer data) {
    continue_flight<StoreCall>(data, "writing to the keyring", [result](std::unique_ptr<InFlight<StoreCall>>& flight) {
      GErrorPtr error;
      secret_service_clear_finish(flight->queue->service.get(), result, error.out_param());
      finish_store(*flight, !error, error);
    });
  }

  static void finish_store(InFlight<StoreCall>& flight, bool ok, const GErrorPtr& error) {
    std::optional<Error> failure;
    if (!ok) failure = Error{error ? error->message : "the secret store refused the token"};
    flight.queue->finish([&] { flight.call.done(std::move(failure)); });
  }

  // Ends the call in progress: `answer` gives it its answer (unless the
  // store is closing), and the next call starts. What the answer throws is
  // said and stops there, so the queue always moves on.
  template <typename Answer>
  void finish(Answer answer) noexcept {
    busy = false;
    if (closed) return;
    run_guarded("answering the keyring's caller", answer);
    run_next();
  }
};

TokenStore::TokenStore(std::string_view identifier) : queue_(std::make_shared<Queue>()) {
  queue_->identifier = identifier;
  queue_->connect();
}

TokenStore::~TokenStore() {
  queue_->closed = true;
  queue_->waiting.clear();
  g_cancellable_cancel(queue_->cancellable.get());
}

void TokenStore::load(TokenOwner owner, bool adopt_earlier_item, LoadCallback done) {
  queue_->push(LoadCall{std::move(owner), adopt_earlier_item, std::move(done)});
}

void TokenStore::store(TokenOwner owner, std::string token, StoreCallback done) {
  queue_->push(StoreCall{std::move(owner), std::move(token), std::move(done)});
}

}  // namespace brightloom
