#pragma once

// Ownership helpers for GLib memory and GObject references, so that no
// function has to remember to unref or free on each of its exits.

#include <glib-object.h>

#include <utility>

namespace brightloom {

/// Owns one strong reference to a GObject (or a type with the same
/// ref-counting contract) and drops it when destroyed. Move-only.
template <typename T>
class GObjectPtr {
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

  GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr&& other) noexcept {
    if (this != &other) reset(std::exchange(other.object_, nullptr));
    return *this;
  }
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  ~GObjectPtr() { reset(); }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

  /// Gives up ownership without dropping the reference.
  T* release() { return std::exchange(object_, nullptr); }

  void reset(T* object = nullptr) {
    if (T* old = std::exchange(object_, object)) g_object_unref(old);
  }

 private:
  explicit GObjectPtr(T* object) : object_(object) {}
  T* object_ = nullptr;
};

/// Owns memory that must be released with g_free (strings returned
/// "transfer full" by GLib, GTK and WebKit). Move-only.
template <typename T>
class GFreePtr {
 public:
  GFreePtr() = default;
  explicit GFreePtr(T* memory) : memory_(memory) {}
  GFreePtr(GFreePtr&& other) noexcept : memory_(std::exchange(other.memory_, nullptr)) {}
  GFreePtr& operator=(GFreePtr&& other) noexcept {
    if (this != &other) g_free(std::exchange(memory_, std::exchange(other.memory_, nullptr)));
    return *this;
  }
  GFreePtr(const GFreePtr&) = delete;
  GFreePtr& operator=(const GFreePtr&) = delete;
  ~GFreePtr() { g_free(memory_); }

  T* get() const { return memory_; }
  explicit operator bool() const { return memory_ != nullptr; }

 private:
  T* memory_ = nullptr;
};

using GCharPtr = GFreePtr<gchar>;

/// Owns a GError and frees it when destroyed; pass out_param() to a GLib call.
class GErrorPtr {
 public:
  GErrorPtr() = default;
  GErrorPtr(GErrorPtr&& other) noexcept : error_(std::exchange(other.error_, nullptr)) {}
  GErrorPtr& operator=(GErrorPtr&& other) noexcept {
    if (this != &other) {
      if (error_ != nullptr) g_error_free(error_);
      error_ = std::exchange(other.error_, nullptr);
    }
    return *this;
  }
  GErrorPtr(const GErrorPtr&) = delete;
  GErrorPtr& operator=(const GErrorPtr&) = delete;
  ~GErrorPtr() {
    if (error_ != nullptr) g_error_free(error_);
  }

  GError** out_param() { return &error_; }
  GError* get() const { return error_; }
  GError* operator->() const { return error_; }
  explicit operator bool() const { return error_ != nullptr; }

 private:
  GError* error_ = nullptr;
};

/// Disconnects one signal handler when destroyed, for connections made to
/// objects that may outlive the object holding the handler's data.
class SignalConnection {
 public:
  SignalConnection() = default;
  SignalConnection(gpointer instance, gulong handler_id) : instance_(instance), handler_id_(handler_id) {
    // A weak pointer lets the destructor notice an instance that is already
    // gone and skip the disconnect instead of touching freed memory.
    g_object_add_weak_pointer(G_OBJECT(instance_), &instance_);
  }
  SignalConnection(SignalConnection&& other) noexcept { *this = std::move(other); }
  SignalConnection& operator=(SignalConnection&& other) noexcept {
    if (this != &other) {
      disconnect();
      if (other.instance_ != nullptr) {
        g_object_remove_weak_pointer(G_OBJECT(other.instance_), &other.instance_);
        instance_ = std::exchange(other.instance_, nullptr);
        handler_id_ = std::exchange(other.handler_id_, 0);
        g_object_add_weak_pointer(G_OBJECT(instance_), &instance_);
      }
    }
    return *this;
  }
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;
  ~SignalConnection() { disconnect(); }

  void disconnect() {
    if (instance_ == nullptr) return;
    g_object_remove_weak_pointer(G_OBJECT(instance_), &instance_);
    g_signal_handler_disconnect(instance_, handler_id_);
    instance_ = nullptr;
    handler_id_ = 0;
  }

 private:
  gpointer instance_ = nullptr;
  gulong handler_id_ = 0;
};

/// Connects a handler and returns the connection that undoes it.
template <typename Handler>
SignalConnection connect_signal(gpointer instance, const char* signal, Handler handler, gpointer data) {
  return {instance, g_signal_connect(instance, signal, G_CALLBACK(handler), data)};
}

}  // namespace brightloom
