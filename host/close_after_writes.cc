#include "close_after_writes.h"

#include <cstdio>
#include <utility>

#include "callback_guard.h"
#include "page_origin.h"

namespace brightloom {
namespace {

// In the page's own world, through the one surface the page offers the host.
constexpr const char* kFinishWrites = "await window.brightloom.whenWritten(); return true;";

}  // namespace

CloseAfterWrites::CloseAfterWrites(GtkWindow* window, WebKitWebView* web_view, std::function<void()> on_closing,
                                   std::chrono::milliseconds limit)
    : window_(window),
      web_view_(web_view),
      on_closing_(std::move(on_closing)),
      limit_(limit),
      cancellable_(GObjectPtr<GCancellable>::adopt(g_cancellable_new())),
      delete_(connect_signal(window, "delete-event", on_delete, this)) {}

CloseAfterWrites::~CloseAfterWrites() {
  // The script's callback still runs once cancelled; it sees the
  // cancellation and leaves this object alone.
  g_cancellable_cancel(cancellable_.get());
  if (limit_source_ != 0) g_source_remove(limit_source_);
}

gboolean CloseAfterWrites::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<CloseAfterWrites*>(data);
  switch (self->stage_) {
    case Stage::kClosing:
      return FALSE;
    case Stage::kWaiting:
      // Asked again while waiting: the close is already on its way.
      return TRUE;
    case Stage::kOpen:
      break;
  }
  if (self->on_closing_) run_guarded("beginning to close", self->on_closing_);
  WebKitWebView* web_view = self->web_view_.get();
  const char* uri = web_view != nullptr ? webkit_web_view_get_uri(web_view) : nullptr;
  if (uri == nullptr || !is_page_origin(uri)) {
    self->stage_ = Stage::kClosing;
    return FALSE;
  }
  self->stage_ = Stage::kWaiting;
  self->limit_source_ = g_timeout_add(static_cast<guint>(self->limit_.count()), on_limit, self);
  webkit_web_view_call_async_javascript_function(web_view, kFinishWrites, -1, nullptr, nullptr, nullptr,
                                                 self->cancellable_.get(), on_written, self);
  return TRUE;
}

void CloseAfterWrites::on_written(GObject* source, GAsyncResult* result, gpointer data) {
  GErrorPtr error;
  auto value = GObjectPtr<JSCValue>::adopt(
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, error.out_param()));
  if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  // Written, or the page could not say (gone, or without the function):
  // either way nothing is gained by waiting longer.
  static_cast<CloseAfterWrites*>(data)->close_now();
}

gboolean CloseAfterWrites::on_limit(gpointer data) {
  auto* self = static_cast<CloseAfterWrites*>(data);
  self->limit_source_ = 0;
  std::fprintf(stderr, "the page had not finished writing after %lld ms; closing anyway\n",
               static_cast<long long>(self->limit_.count()));
  self->close_now();
  return G_SOURCE_REMOVE;
}

void CloseAfterWrites::close_now() {
  if (stage_ != Stage::kWaiting) return;
  stage_ = Stage::kClosing;
  if (limit_source_ != 0) g_source_remove(std::exchange(limit_source_, 0));
  g_cancellable_cancel(cancellable_.get());
  if (GtkWindow* window = window_.get()) gtk_window_close(window);
}

}  // namespace brightloom
