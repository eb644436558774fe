#include "scheme_handler.h"

#include <libsoup/soup.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gobject_ptr.h"
#include "page_origin.h"

namespace brightloom {
namespace {

// Everything one request needs on its way to a worker and back. It owns a
// reference to the request, so the request outlives the engine's own
// interest in it until it is finished.
struct PendingRequest {
  GObjectPtr<WebKitURISchemeRequest> request;
  std::string uri;
  assets::Table table;
  // A copy: the last answers are finished on the main loop after the context,
  // and with it the handler, may already be gone.
  std::string content_security_policy;
  GMainContextPtr main_context;
  assets::Answer answer;
};

// Lets queued requests run to the end so that each still gets its answer.
void finish_and_free_pool(GThreadPool* pool) { g_thread_pool_free(pool, FALSE, TRUE); }
using ThreadPoolPtr = CPtr<GThreadPool, finish_and_free_pool>;

struct SchemeHandler {
  assets::Table table;
  std::string content_security_policy;
  ThreadPoolPtr workers;
};

// A GDestroyNotify that takes back ownership of a T handed to C code.
template <typename T>
void destroy_owned(gpointer data) {
  std::unique_ptr<T> owned(static_cast<T*>(data));
}

GBytesPtr bytes_from_string(std::string&& text) {
  auto owned = std::make_unique<std::string>(std::move(text));
  const char* data = owned->data();
  std::size_t size = owned->size();
  return GBytesPtr(g_bytes_new_with_free_func(data, size, destroy_owned<std::string>, owned.release()));
}

// Ends a request that could not be answered normally. Used where an
// exception would otherwise cross the engine's C code, which ends the program.
void finish_with_error(WebKitURISchemeRequest* request) {
  GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the request could not be answered"));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

void finish_with_answer(PendingRequest& pending) {
  assets::Answer& answer = pending.answer;
  std::string content_type(answer.content_type);

  GBytesPtr body = bytes_from_string(std::move(answer.body));
  gsize length = g_bytes_get_size(body.get());
  GObjectPtr<GInputStream> stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(body.get()));

  GObjectPtr<WebKitURISchemeResponse> response = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(length)));
  webkit_uri_scheme_response_set_status(response.get(), answer.status, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());

  std::vector<std::pair<std::string, std::string>> fields;
  for (const assets::Header& header : assets::answer_headers(answer, pending.content_security_policy)) {
    fields.emplace_back(header.name, header.value);
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : fields) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers

  webkit_uri_scheme_request_finish_with_response(pending.request.get(), response.get());
}

// Runs on the main thread, from an idle-priority source: builds the engine's
// response objects and finishes the request. Always returns after exactly
// one finish.
gboolean finish_request(gpointer data) {
  auto* pending = static_cast<PendingRequest*>(data);
  try {
    finish_with_answer(*pending);
  } catch (...) {
    // Nothing throws after the request is finished, so it is still open here.
    finish_with_error(pending->request.get());
  }
  return G_SOURCE_REMOVE;
}

// Runs on a worker thread: touches bytes only, then queues the finish on the
// main context. The idle source's destroy notify owns the request from here.
void resolve_request(gpointer data, gpointer) {
  std::unique_ptr<PendingRequest> pending(static_cast<PendingRequest*>(data));
  pending->answer =
      assets::answer_or_failure([&pending] { return assets::answer_for_url(pending->table, pending->uri); });

  GMainContext* main_context = pending->main_context.get();
  GSourcePtr source(g_idle_source_new());
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT_IDLE);
  g_source_set_callback(source.get(), finish_request, pending.release(), destroy_owned<PendingRequest>);
  g_source_attach(source.get(), main_context);
}

void handle_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* handler = static_cast<SchemeHandler*>(data);
  std::unique_ptr<PendingRequest> pending;
  try {
    pending = std::make_unique<PendingRequest>();
    pending->request = GObjectPtr<WebKitURISchemeRequest>::ref(request);
    // Only the URL decides the answer: method, headers and body are ignored,
    // so HEAD and POST get exactly what GET gets. Copying a huge URL is the
    // first thing that can run out of memory.
    pending->uri = webkit_uri_scheme_request_get_uri(request);
    pending->content_security_policy = handler->content_security_policy;
  } catch (...) {
    finish_with_error(request);
    return;
  }
  pending->table = handler->table;
  pending->main_context = GMainContextPtr(g_main_context_ref_thread_default());
  // The pool keeps a job queued even when it cannot start another thread,
  // so the request is answered either way.
  g_thread_pool_push(handler->workers.get(), pending.release(), nullptr);
}

}  // namespace

void register_app_scheme(WebKitWebContext* context, assets::Table table, std::string_view content_security_policy) {
  std::string scheme(kAppScheme);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        scheme.c_str());

  auto handler = std::make_unique<SchemeHandler>();
  handler->table = table;
  handler->content_security_policy = content_security_policy;
  // Shared (non-exclusive) workers, as many as there are processors: the
  // page asks for its eleven files at once and each costs well under a
  // millisecond, so a few threads keep up.
  handler->workers = ThreadPoolPtr(
      g_thread_pool_new(resolve_request, nullptr, static_cast<gint>(g_get_num_processors()), FALSE, nullptr));
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), handle_request, handler.release(),
                                         destroy_owned<SchemeHandler>);
}

}  // namespace brightloom
