#pragma once

// Ownership helpers for GLib memory and GObject references, so that no
// function has to remember to unref or free on each of its exits.

#include <glib-object.h>

#include <utility>

namespace brightloom {

/// Owns one reference (or allocation) of a C type and gives it back with
/// `Release` when destroyed: `CPtr<GHashTable, g_hash_table_unref>`,
/// `CPtr<gchar, g_free>`. Move-only.
template <typename T, auto Release>
class CPtr {
 public:
  CPtr() = default;
  /// Adopts a reference the caller already owns.
  explicit CPtr(T* object) : object_(object) {}
  CPtr(CPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  CPtr& operator=(CPtr&& other) noexcept {
    if (this != &other) reset(std::exchange(other.object_, nullptr));
    return *this;
  }
  CPtr(const CPtr&) = delete;
  CPtr& operator=(const CPtr&) = delete;
  ~CPtr() { reset(); }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

  void reset(T* object = nullptr) {
    if (T* old = std::exchange(object_, object)) Release(old);
  }

  /// The slot for a C call that hands back an owned pointer through an
  /// argument (a GError**, say); whatever was held before is released.
  T** out_param() {
    reset();
    return &object_;
  }

 private:
  T* object_ = nullptr;
};

/// Owns one strong reference to a GObject (or a type with the same
/// ref-counting contract) and drops it when destroyed. Move-only.
template <typename T>
class GObjectPtr : public CPtr<T, g_object_unref> {
 public:
  GObjectPtr() = default;

  /// Adopts a reference the caller already owns (a "transfer full" return).
  static GObjectPtr adopt(T* object) { return GObjectPtr(object); }

  /// Takes a new reference of its own to an object borrowed from elsewhere
  /// (a "transfer none" return or a signal argument).
  static GObjectPtr ref(T* object) {
    if (object != nullptr) g_object_ref(object);
    return GObjectPtr(object);
  }

  /// Adopts a newly made object whose reference may be floating (GTK
  /// widgets, some WebKit objects), sinking it so the pointer owns it.
  static GObjectPtr adopt_sink(T* object) {
    if (object != nullptr) g_object_ref_sink(object);
    return GObjectPtr(object);
  }

 private:
  explicit GObjectPtr(T* object) : CPtr<T, g_object_unref>(object) {}
};

/// Owns memory that must be released with g_free (strings returned
/// "transfer full" by GLib, GTK and WebKit).
template <typename T>
using GFreePtr = CPtr<T, g_free>;

using GCharPtr = GFreePtr<gchar>;
/// Owns a NULL-terminated array of strings (g_strfreev).
using GStrvPtr = CPtr<gchar*, g_strfreev>;

/// Owns a GError; pass out_param() to a GLib call.
using GErrorPtr = CPtr<GError, g_error_free>;
using GBytesPtr = CPtr<GBytes, g_bytes_unref>;
using GHashTablePtr = CPtr<GHashTable, g_hash_table_unref>;
using GMainContextPtr = CPtr<GMainContext, g_main_context_unref>;
using GSourcePtr = CPtr<GSource, g_source_unref>;
using GUriPtr = CPtr<GUri, g_uri_unref>;

/// A pointer to a GObject owned elsewhere that turns null when the object
/// is finalized, so holding it never keeps the object alive and never
/// leaves a dangling pointer. Main thread only, like the objects it watches.
template <typename T>
class GWeakPtr {
 public:
  GWeakPtr() = default;
  explicit GWeakPtr(T* object) { watch(object); }
  GWeakPtr(GWeakPtr&& other) noexcept { watch(other.take()); }
  GWeakPtr& operator=(GWeakPtr&& other) noexcept {
    if (this != &other) {
      unwatch();
      watch(other.take());
    }
    return *this;
  }
  GWeakPtr(const GWeakPtr&) = delete;
  GWeakPtr& operator=(const GWeakPtr&) = delete;
  ~GWeakPtr() { unwatch(); }

  /// The object, or nullptr once it is gone.
  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

  /// Stops watching; the object itself is left alone.
  void reset() { unwatch(); }

 private:
  void watch(T* object) {
    object_ = object;
    if (object_ != nullptr) g_object_add_weak_pointer(G_OBJECT(object_), weak_location());
  }
  void unwatch() {
    if (object_ != nullptr) g_object_remove_weak_pointer(G_OBJECT(object_), weak_location());
    object_ = nullptr;
  }
  T* take() {
    T* object = object_;
    unwatch();
    return object;
  }
  gpointer* weak_location() { return reinterpret_cast<gpointer*>(&object_); }

  T* object_ = nullptr;
};

/// Disconnects one signal handler when destroyed, for connections made to
/// objects that may outlive the object holding the handler's data.
class SignalConnection {
 public:
  SignalConnection() = default;
  // The instance is watched weakly, so that the destructor notices an
  // instance that is already gone and skips the disconnect instead of
  // touching freed memory.
  SignalConnection(gpointer instance, gulong handler_id) : instance_(G_OBJECT(instance)), handler_id_(handler_id) {}
  SignalConnection(SignalConnection&& other) noexcept { *this = std::move(other); }
  SignalConnection& operator=(SignalConnection&& other) noexcept {
    if (this != &other) {
      disconnect();
      instance_ = std::move(other.instance_);
      handler_id_ = std::exchange(other.handler_id_, 0);
    }
    return *this;
  }
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;
  ~SignalConnection() { disconnect(); }

  void disconnect() {
    if (GObject* instance = instance_.get()) g_signal_handler_disconnect(instance, handler_id_);
    instance_.reset();
    handler_id_ = 0;
  }

 private:
  GWeakPtr<GObject> instance_;
  gulong handler_id_ = 0;
};

/// Connects a handler and returns the connection that undoes it.
template <typename Handler>
SignalConnection connect_signal(gpointer instance, const char* signal, Handler handler, gpointer data) {
  return {instance, g_signal_connect(instance, signal, G_CALLBACK(handler), data)};
}

}  // namespace brightloom
