#include "token_store.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <deque>
#include <variant>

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

// A desktop without any Secret Service (no session bus, or no provider on
// it) holds no session: that reads as signed out, and the page says at the
// next sign-in that the session can't be kept. Anything else (a locked
// keyring, a refused prompt, a broken provider) is a store that is there but
// could not be read, which the page must not pass off as signed out.
bool means_no_secret_store(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) || error->domain == G_IO_ERROR;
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

// Shared with the secret store's callbacks, so that a callback arriving after
// the TokenStore is gone finds a closed queue instead of freed memory.
struct TokenStore::Queue : std::enable_shared_from_this<TokenStore::Queue> {
  std::string identifier;
  // The session's Secret Service proxy, opened once at start. Until it is
  // ready the queue is busy, so the first call finds it instead of opening a
  // second one; if it could not be opened, calls go through libsecret's
  // default service, which tries again and reports its own failure.
  GObjectPtr<SecretService> service;
  std::deque<Call> waiting;
  bool busy = false;
  bool closed = false;
  GObjectPtr<GCancellable> cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());

  void push(Call call) {
    waiting.push_back(std::move(call));
    run_next();
  }

  // Opening the proxy means connecting to the session bus, asking it for the
  // Secret Service and negotiating a session: tens of milliseconds that
  // overlap the engine's own start instead of delaying the page's first
  // load of the token.
  void connect() {
    busy = true;
    auto* queue = new std::shared_ptr<Queue>(shared_from_this());
    secret_service_get(SECRET_SERVICE_OPEN_SESSION, cancellable.get(), on_connected, queue);
  }

  static void on_connected(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<Queue>> queue(static_cast<std::shared_ptr<Queue>*>(data));
    GErrorPtr error;
    if (SecretService* service = secret_service_get_finish(result, error.out_param())) {
      (*queue)->service = GObjectPtr<SecretService>::adopt(service);
    }
    (*queue)->finish([] {});
  }

  void run_next() {
    if (busy || closed || waiting.empty()) return;
    busy = true;
    Call call = std::move(waiting.front());
    waiting.pop_front();
    std::visit([this](auto& c) { start(std::move(c)); }, call);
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

  void start(LoadCall call) {
    auto* flight = new InFlight<LoadCall>{shared_from_this(), std::move(call), {}, {}};
    GHashTablePtr attributes = hash_table_of(token_attributes(identifier, flight->call.owner));
    secret_service_lookup(service.get(), nullptr, attributes.get(), cancellable.get(), on_lookup, flight);
  }

  void start(StoreCall call) {
    auto* flight = new InFlight<StoreCall>{shared_from_this(), std::move(call), {}, {}};
    GHashTablePtr attributes = hash_table_of(token_attributes(identifier, flight->call.owner));
    if (flight->call.token.empty()) {
      // Removing an item that does not exist is not a failure: the store
      // then simply holds no session, which is what was asked for.
      secret_service_clear(service.get(), nullptr, attributes.get(), cancellable.get(), on_clear, flight);
    } else {
      // Storing under the same attributes replaces the existing item, so
      // repeated stores leave exactly one per owner.
      SecretValuePtr value(secret_value_new(flight->call.token.c_str(), -1, "text/plain"));
      std::string label = token_label(flight->call.owner);
      secret_service_store(service.get(), nullptr, attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                           value.get(), cancellable.get(), on_store, flight);
    }
  }

  static void on_lookup(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<InFlight<LoadCall>> flight(static_cast<InFlight<LoadCall>*>(data));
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
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
    secret_service_search(queue.service.get(), nullptr, attributes.get(), flags, queue.cancellable.get(),
                          on_earlier_found, flight.release());
  }

  static void on_earlier_found(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<InFlight<LoadCall>> flight(static_cast<InFlight<LoadCall>*>(data));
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
  }

  static void on_adopted(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<InFlight<LoadCall>> flight(static_cast<InFlight<LoadCall>*>(data));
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
  }

  static void on_earlier_removed(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<InFlight<LoadCall>> flight(static_cast<InFlight<LoadCall>*>(data));
    GErrorPtr error;
    if (!secret_item_delete_finish(SECRET_ITEM(source), result, error.out_param())) {
      g_warning("the session token of an earlier version could not be removed from the keyring: %s",
                error ? error->message : "no reason given");
    }
    std::string token = std::move(flight->token);
    finish_load(std::move(flight), std::move(token));
  }

  static void finish_load(std::unique_ptr<InFlight<LoadCall>> flight, std::string token) {
    flight->queue->finish([&] { flight->call.done(std::move(token)); });
  }

  static void finish_load_failure(std::unique_ptr<InFlight<LoadCall>> flight, const GError* error) {
    // A call cut short because the store is closing has nobody to answer.
    if (flight->queue->closed) return;
    // Said once for each failed read; the message is the store's and never
    // holds a token.
    g_warning("the keyring could not be read: %s", error->message);
    if (means_no_secret_store(error)) return finish_load(std::move(flight), "");
    Error failure{error->message};
    flight->queue->finish([&] { flight->call.done(std::move(failure)); });
  }

  static void on_store(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<InFlight<StoreCall>> flight(static_cast<InFlight<StoreCall>*>(data));
    GErrorPtr error;
    bool stored = secret_service_store_finish(flight->queue->service.get(), result, error.out_param());
    finish_store(*flight, stored, error);
  }

  static void on_clear(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<InFlight<StoreCall>> flight(static_cast<InFlight<StoreCall>*>(data));
    GErrorPtr error;
    secret_service_clear_finish(flight->queue->service.get(), result, error.out_param());
    finish_store(*flight, !error, error);
  }

  static void finish_store(InFlight<StoreCall>& flight, bool ok, const GErrorPtr& error) {
    std::optional<Error> failure;
    if (!ok) failure = Error{error ? error->message : "the secret store refused the token"};
    flight.queue->finish([&] { flight.call.done(std::move(failure)); });
  }

  template <typename Answer>
  void finish(Answer answer) {
    busy = false;
    if (closed) return;
    answer();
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
