#include "token_store.h"

#include <libsecret/secret.h>

#include <deque>
#include <variant>

#include "gobject_ptr.h"

namespace brightloom {
namespace {

constexpr const char* kItemLabel = "Brightloom Groupware session token";

using SecretValuePtr = CPtr<SecretValue, secret_value_unref>;

// Items carry the `application` attribute and nothing else: no schema name
// is added or matched, so the item that `secret-tool store ... application
// <identifier>` plants and the one stored here are the same item, found and
// replaced by the same attributes.
GHashTablePtr attributes_for(const std::string& identifier) {
  GHashTablePtr attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(attributes.get(), g_strdup("application"), g_strdup(identifier.c_str()));
  return attributes;
}

struct LoadCall {
  TokenStore::LoadCallback done;
};

struct StoreCall {
  std::string token;
  TokenStore::StoreCallback done;
};

using Call = std::variant<LoadCall, StoreCall>;

}  // namespace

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

  // The callback data carries the call and a strong reference to the queue.
  template <typename C>
  struct InFlight {
    std::shared_ptr<Queue> queue;
    C call;
  };

  void start(LoadCall call) {
    auto* flight = new InFlight<LoadCall>{shared_from_this(), std::move(call)};
    GHashTablePtr attributes = attributes_for(identifier);
    secret_service_lookup(service.get(), nullptr, attributes.get(), cancellable.get(), on_lookup, flight);
  }

  void start(StoreCall call) {
    auto* flight = new InFlight<StoreCall>{shared_from_this(), std::move(call)};
    GHashTablePtr attributes = attributes_for(identifier);
    if (flight->call.token.empty()) {
      // Removing an item that does not exist is not a failure: the store
      // then simply holds no session, which is what was asked for.
      secret_service_clear(service.get(), nullptr, attributes.get(), cancellable.get(), on_clear, flight);
    } else {
      // Storing under the same attributes replaces the existing item, so
      // repeated stores leave exactly one.
      SecretValuePtr value(secret_value_new(flight->call.token.c_str(), -1, "text/plain"));
      secret_service_store(service.get(), nullptr, attributes.get(), SECRET_COLLECTION_DEFAULT, kItemLabel, value.get(),
                           cancellable.get(), on_store, flight);
    }
  }

  static void on_lookup(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<InFlight<LoadCall>> flight(static_cast<InFlight<LoadCall>*>(data));
    GErrorPtr error;
    SecretValuePtr value(secret_service_lookup_finish(flight->queue->service.get(), result, error.out_param()));
    // An unreachable store counts as holding no session: the page then
    // starts signed out and the user signs in again.
    std::string token;
    if (value) {
      if (const gchar* text = secret_value_get_text(value.get())) token = text;
    }
    flight->queue->finish([&] { flight->call.done(std::move(token)); });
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

void TokenStore::load(LoadCallback done) { queue_->push(LoadCall{std::move(done)}); }

void TokenStore::store(std::string token, StoreCallback done) {
  queue_->push(StoreCall{std::move(token), std::move(done)});
}

}  // namespace brightloom
