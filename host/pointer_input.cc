#include "pointer_input.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "policy.h"
#include "webkit_compat.h"

namespace brightloom {
namespace {

// The page must not be able to stop or fake what the host does with these
// buttons, so the event is built and dispatched from a script world of the
// host's own: the page's globals (MouseEvent, elementFromPoint) can't be
// replaced there. Listeners in the page still receive the event and may
// cancel it, which is what dispatchEvent reports back.
constexpr const char* kScriptWorld = "brightloom-host";
constexpr const char* kDispatchMouseEvent = R"js(
const target = document.elementFromPoint(x, y) || document.documentElement;
if (!target) return true;
const event = new MouseEvent(type, {
  bubbles: true, cancelable: true, composed: true, view: window, detail: 1,
  screenX: screenX, screenY: screenY, clientX: x, clientY: y,
  button: button, buttons: buttons,
  ctrlKey: ctrlKey === 1, shiftKey: shiftKey === 1, altKey: altKey === 1, metaKey: metaKey === 1,
});
return target.dispatchEvent(event);
)js";

constexpr const char* kUriListTarget = "text/uri-list";

struct HistoryStep {
  GObjectPtr<WebKitWebView> web_view;
  int dom_button = 0;
};

// After a "mouseup" that the page did not cancel, back (3) or forward (4)
// moves the history.
void on_mouseup_dispatched(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<HistoryStep> step(static_cast<HistoryStep*>(data));
  auto* web_view = WEBKIT_WEB_VIEW(source);
  GErrorPtr error;
  auto value = GObjectPtr<JSCValue>::adopt(
      webkit_web_view_call_async_javascript_function_finish(web_view, result, error.out_param()));
  if (!value || !jsc_value_is_boolean(value.get()) || !jsc_value_to_boolean(value.get())) return;
  if (step->dom_button == 3) {
    webkit_web_view_go_back(web_view);
  } else {
    webkit_web_view_go_forward(web_view);
  }
}

void dispatch_mouse_event(WebKitWebView* web_view, const GdkEventButton& event, int dom_button) {
  bool release = event.type == GDK_BUTTON_RELEASE;
  // While a button is down, `buttons` carries its bit: 8 for back, 16 for forward.
  int buttons = release ? 0 : (dom_button == 3 ? 8 : 16);

  // Modifier states travel as 0 or 1: the engine passes numbers and
  // strings to the function but not GVariant booleans.
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "type", "s", release ? "mouseup" : "mousedown");
  g_variant_dict_insert(&arguments, "x", "d", event.x);
  g_variant_dict_insert(&arguments, "y", "d", event.y);
  g_variant_dict_insert(&arguments, "screenX", "d", event.x_root);
  g_variant_dict_insert(&arguments, "screenY", "d", event.y_root);
  g_variant_dict_insert(&arguments, "button", "i", dom_button);
  g_variant_dict_insert(&arguments, "buttons", "i", buttons);
  g_variant_dict_insert(&arguments, "ctrlKey", "i", (event.state & GDK_CONTROL_MASK) != 0 ? 1 : 0);
  g_variant_dict_insert(&arguments, "shiftKey", "i", (event.state & GDK_SHIFT_MASK) != 0 ? 1 : 0);
  g_variant_dict_insert(&arguments, "altKey", "i", (event.state & GDK_MOD1_MASK) != 0 ? 1 : 0);
  g_variant_dict_insert(&arguments, "metaKey", "i", (event.state & GDK_META_MASK) != 0 ? 1 : 0);

  // Only a "mouseup" needs its result; the callback owns the step from here.
  GAsyncReadyCallback callback = nullptr;
  std::unique_ptr<HistoryStep> step;
  if (release) {
    callback = on_mouseup_dispatched;
    step = std::make_unique<HistoryStep>(HistoryStep{GObjectPtr<WebKitWebView>::ref(web_view), dom_button});
  }
  webkit_web_view_call_async_javascript_function(web_view, kDispatchMouseEvent, -1, g_variant_dict_end(&arguments),
                                                 kScriptWorld, nullptr, nullptr, callback, step.release());
}

bool offers_uri_list(GdkDragContext* context) {
  GdkAtom uri_list = gdk_atom_intern_static_string(kUriListTarget);
  for (GList* target = gdk_drag_context_list_targets(context); target != nullptr; target = target->next) {
    if (GDK_POINTER_TO_ATOM(target->data) == uri_list) return true;
  }
  return false;
}

std::vector<std::string> uris_of(GtkSelectionData* selection) {
  std::vector<std::string> uris;
  GStrvPtr list(gtk_selection_data_get_uris(selection));
  for (gchar** uri = list.get(); uri != nullptr && *uri != nullptr; ++uri) uris.emplace_back(*uri);
  return uris;
}

// The window shell takes dropped files and does nothing with them; the page
// never sees the drop.
void take_files(GdkDragContext* context, guint time) { gtk_drag_finish(context, TRUE, FALSE, time); }

// A drop held back until its URI list arrived, which showed a link (or
// anything but files). The engine has seen nothing of this drag, since every
// motion was held back, so it is given the drag's entry and its drop now, as
// it would have had them without the host in between.
void hand_drop_to_engine(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint time) {
  if (!compat::replay_drop(view, context, x, y, time)) gtk_drag_finish(context, FALSE, FALSE, time);
}

}  // namespace

PointerInput::PointerInput(WebKitWebView* web_view, bool take_file_drops)
    : button_press_(connect_signal(web_view, "button-press-event", on_button, this)),
      button_release_(connect_signal(web_view, "button-release-event", on_button, this)) {
  if (!take_file_drops) return;
  drag_motion_ = connect_signal(web_view, "drag-motion", on_drag_motion, this);
  drag_leave_ = connect_signal(web_view, "drag-leave", on_drag_leave, this);
  drag_drop_ = connect_signal(web_view, "drag-drop", on_drag_drop, this);
  drag_data_received_ = connect_signal(web_view, "drag-data-received", on_drag_data_received, this);
}

gboolean PointerInput::on_button(GtkWidget* widget, GdkEventButton* event, gpointer) {
  std::optional<int> dom_button = policy::dom_button_for_mouse_button(event->button);
  if (!dom_button) return FALSE;
  // Double and triple presses repeat a press already handled; they are
  // swallowed like the rest so the engine never acts on these buttons itself.
  if (event->type == GDK_BUTTON_PRESS || event->type == GDK_BUTTON_RELEASE) {
    dispatch_mouse_event(WEBKIT_WEB_VIEW(widget), *event, *dom_button);
  }
  return TRUE;
}

// A drag that offers a URI list may carry files or just a link, which the
// targets alone can't tell apart. The first motion asks for the list and
// holds the drag back from the page until it is known: files stay with the
// window shell, anything else is handed to the engine from the next motion.
gboolean PointerInput::on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                                      gpointer data) {
  auto* self = static_cast<PointerInput*>(data);
  if (!self->tracking(context)) {
    bool from_page = gtk_drag_get_source_widget(context) == widget;
    if (from_page || !offers_uri_list(context)) return FALSE;
    self->drag_context_ = GWeakPtr<GdkDragContext>(context);
    self->drag_kind_ = policy::DragKind::kUnknown;
    self->drop_pending_ = false;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriListTarget), time);
  }
  switch (self->drag_kind_) {
    case policy::DragKind::kOther:
      return FALSE;
    case policy::DragKind::kFiles:
      gdk_drag_status(context, GDK_ACTION_COPY, time);
      return TRUE;
    case policy::DragKind::kUnknown:
      gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
      return TRUE;
  }
  return FALSE;
}

void PointerInput::on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  auto* self = static_cast<PointerInput*>(data);
  // GTK sends "drag-leave" just before "drag-drop" too, so the drag stays
  // tracked here; only the engine is kept from seeing a leave for a drag
  // whose enter it never saw.
  if (self->tracking(context) && self->drag_kind_ != policy::DragKind::kOther) {
    g_signal_stop_emission_by_name(widget, "drag-leave");
  }
}

gboolean PointerInput::on_drag_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* self = static_cast<PointerInput*>(data);
  switch (policy::decide_drop(self->tracking(context), self->drag_kind_)) {
    case policy::DropDecision::kEngine:
      return FALSE;
    case policy::DropDecision::kWait:
      self->drop_pending_ = true;
      self->drop_x_ = x;
      self->drop_y_ = y;
      return TRUE;
    case policy::DropDecision::kTakeFiles:
      take_files(context, time);
      self->drag_context_.reset();
      return TRUE;
  }
  return FALSE;
}

void PointerInput::on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                         GtkSelectionData* selection, guint, guint time, gpointer data) {
  auto* self = static_cast<PointerInput*>(data);
  if (!self->tracking(context) || self->drag_kind_ != policy::DragKind::kUnknown) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");

  self->drag_kind_ = policy::drag_kind_for(uris_of(selection));
  if (!self->drop_pending_) {
    gdk_drag_status(
        context, self->drag_kind_ == policy::DragKind::kFiles ? GDK_ACTION_COPY : static_cast<GdkDragAction>(0), time);
    return;
  }
  self->drop_pending_ = false;
  switch (policy::decide_drop(true, self->drag_kind_)) {
    case policy::DropDecision::kTakeFiles:
      take_files(context, time);
      self->drag_context_.reset();
      break;
    case policy::DropDecision::kEngine:
      hand_drop_to_engine(widget, context, self->drop_x_, self->drop_y_, time);
      break;
    case policy::DropDecision::kWait:
      break;
  }
}

}  // namespace brightloom
