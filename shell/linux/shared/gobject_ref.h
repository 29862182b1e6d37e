#pragma once

#include <glib-object.h>

#include <functional>
#include <string>
#include <utility>

namespace shell::gtk {

// Owns one reference to a GObject (or any type with a matching unref).
template <class T, void (*Unref)(gpointer) = g_object_unref>
class Ref {
 public:
  Ref() = default;
  // Takes over a reference the caller already holds (a "transfer full" result).
  static Ref adopt(T* object) {
    Ref ref;
    ref.object_ = object;
    return ref;
  }
  // Takes a new reference.
  static Ref retain(T* object) {
    if (object) g_object_ref(object);
    return adopt(object);
  }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }

  void reset() {
    if (object_) Unref(std::exchange(object_, nullptr));
  }
  T* get() const { return object_; }
  T* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

// Owns the GError that a GLib call fills in.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() { g_clear_error(&error_); }
  GError** out() {
    g_clear_error(&error_);
    return &error_;
  }
  GError* get() const { return error_; }
  explicit operator bool() const { return error_ != nullptr; }
  std::string message() const { return error_ && error_->message ? error_->message : std::string(); }

 private:
  GError* error_ = nullptr;
};

// Owns a g_malloc'ed string.
class OwnedText {
 public:
  explicit OwnedText(char* text) : text_(text) {}
  OwnedText(const OwnedText&) = delete;
  OwnedText& operator=(const OwnedText&) = delete;
  ~OwnedText() { g_free(text_); }
  const char* get() const { return text_; }
  explicit operator bool() const { return text_ != nullptr; }
  std::string str() const { return text_ ? text_ : std::string(); }

 private:
  char* text_;
};

// Runs `work` in `context`: at once where the calling thread owns that context, else when the
// context's own thread gets to it.
inline void invoke_in(GMainContext* context, std::function<void()> work) {
  g_main_context_invoke_full(
      context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace shell::gtk
