#include "token_store.h"

#include <libsecret/secret.h>

#include <deque>
#include <variant>

#include "gobject_ptr.h"

namespace brightloom {
namespace {

constexpr const char* kItemLabel = "Brightloom Groupware session token";

// Items carry only the `application` attribute and are matched without the
// schema name, so an item planted or inspected with
// `secret-tool lookup application <identifier>` is the same item.
const SecretSchema* token_schema() {
  static const SecretSchema schema = {
      "ph.fernhold.groupware.SessionToken",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &schema;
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
  std::deque<Call> waiting;
  bool busy = false;
  bool closed = false;
  GObjectPtr<GCancellable> cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());

  void push(Call call) {
    waiting.push_back(std::move(call));
    run_next();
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
    secret_password_lookup(token_schema(), cancellable.get(), on_lookup, flight, "application", identifier.c_str(),
                           nullptr);
  }

  void start(StoreCall call) {
    auto* flight = new InFlight<StoreCall>{shared_from_this(), std::move(call)};
    if (flight->call.token.empty()) {
      // Removing an item that does not exist is not a failure: the store
      // then simply holds no session, which is what was asked for.
      secret_password_clear(token_schema(), cancellable.get(), on_clear, flight, "application", identifier.c_str(),
                            nullptr);
    } else {
      // Storing under the same attributes replaces the existing item, so
      // repeated stores leave exactly one.
      secret_password_store(token_schema(), SECRET_COLLECTION_DEFAULT, kItemLabel, flight->call.token.c_str(),
                            cancellable.get(), on_store, flight, "application", identifier.c_str(), nullptr);
    }
  }

  static void on_lookup(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<InFlight<LoadCall>> flight(static_cast<InFlight<LoadCall>*>(data));
    GErrorPtr error;
    gchar* secret = secret_password_lookup_finish(result, error.out_param());
    // An unreachable store counts as holding no session: the page then
    // starts signed out and the user signs in again.
    std::string token = secret != nullptr ? secret : "";
    if (secret != nullptr) secret_password_free(secret);
    flight->queue->finish([&] { flight->call.done(std::move(token)); });
  }

  static void on_store(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<InFlight<StoreCall>> flight(static_cast<InFlight<StoreCall>*>(data));
    GErrorPtr error;
    bool stored = secret_password_store_finish(result, error.out_param());
    finish_store(*flight, stored, error);
  }

  static void on_clear(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<InFlight<StoreCall>> flight(static_cast<InFlight<StoreCall>*>(data));
    GErrorPtr error;
    secret_password_clear_finish(result, error.out_param());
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
