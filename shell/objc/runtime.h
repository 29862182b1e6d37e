#pragma once

// A small object runtime in the manner of Objective-C: classes with a metaclass, methods found
// by selector along the superclass chain, protocols, instance variables with a layout, class
// pairs made at run time, class changes in place, reference counting with dealloc, and
// exceptions that carry an object. Like its model it is one per process.

#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "shell/objc/id.h"

namespace objc {

class Class;
class Protocol;

namespace detail {
struct WeakAnchor;
struct Access;
}  // namespace detail

// Misuse of the runtime: a wrong argument type, an ivar added after registration, an
// over-release. A programming error, never an outcome to handle.
class RuntimeError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// An interned selector: two selectors with the same name are the same selector.
class Sel {
 public:
  Sel() = default;
  const std::string& name() const;
  explicit operator bool() const { return name_ != nullptr; }
  bool operator==(const Sel&) const = default;

 private:
  friend Sel sel(std::string_view name);
  explicit Sel(const std::string* name) : name_(name) {}
  const std::string* name_ = nullptr;
};
Sel sel(std::string_view name);

// An owned (+1) reference; empty is nil.
class Strong {
 public:
  Strong() = default;
  Strong(std::nullptr_t) {}
  // Takes a new reference to the object (nil gives an empty reference).
  static Strong retain(Id object);
  // Takes over a reference the caller already owns.
  static Strong adopt(Id object);

  Strong(const Strong& other);
  Strong(Strong&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Strong& operator=(Strong other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Strong();

  Id get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  void reset() { Strong().swap(*this); }
  void swap(Strong& other) noexcept { std::swap(object_, other.object_); }
  bool operator==(const Strong& other) const { return object_ == other.object_; }

 private:
  Id object_ = nullptr;
};

// A reference that does not keep its object alive and reads nil once the object is gone.
class Weak {
 public:
  Weak() = default;
  explicit Weak(Id object);
  Strong load() const;
  bool operator==(Id object) const;

 private:
  std::shared_ptr<detail::WeakAnchor> anchor_;
};

struct Size {
  double width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

// One argument or result of a message.
using Value = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, Size, Strong, std::string,
                           Sel, const Protocol*, std::vector<Strong>>;
using Args = std::span<const Value>;
using Imp = std::function<Value(Id self, Sel cmd, Args args)>;

// State that a backend-facing base class keeps beside the ivars (a window's backend, a view's
// subviews). It belongs to the object, so it survives a change of class.
class NativePart {
 public:
  virtual ~NativePart() = default;
};

class Object {
 public:
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  Class* isa() const { return isa_.load(std::memory_order_acquire); }
  std::byte* ivar_storage() { return ivars_.get(); }
  std::size_t ivar_capacity() const { return ivar_size_; }
  NativePart* native_part() const { return native_.get(); }
  void set_native_part(std::unique_ptr<NativePart> part) { native_ = std::move(part); }
  std::int64_t retain_count() const { return refs_.load(std::memory_order_relaxed); }

 protected:
  Object(Class* isa, std::size_t ivar_size, bool immortal);
  virtual ~Object();

 private:
  friend class Strong;
  friend class Weak;
  friend struct detail::Access;

  std::atomic<Class*> isa_;
  std::atomic<std::int64_t> refs_{1};
  std::atomic<bool> deallocating_{false};
  const bool immortal_;
  std::unique_ptr<std::byte[]> ivars_;
  std::size_t ivar_size_;
  std::unique_ptr<NativePart> native_;
  std::shared_ptr<detail::WeakAnchor> anchor_;  // under the runtime's weak lock
};

struct Ivar {
  std::string name;
  std::size_t size = 0;
  std::size_t alignment = 1;
  std::size_t offset = 0;
};

class Protocol {
 public:
  const std::string& name() const { return name_; }
  // True for this protocol and every protocol it adopts.
  bool includes(const Protocol* other) const;

 private:
  friend struct detail::Access;
  Protocol(std::string name, std::vector<const Protocol*> adopted)
      : name_(std::move(name)), adopted_(std::move(adopted)) {}
  std::string name_;
  std::vector<const Protocol*> adopted_;
};

// A class or a metaclass. Classes are objects too (messages to a class go to its metaclass)
// and live until the process ends.
class Class final : public Object {
 public:
  const std::string& name() const { return name_; }
  Class* superclass() const { return superclass_; }
  Class* metaclass() const { return isa(); }
  bool is_metaclass() const { return is_metaclass_; }
  bool is_registered() const;

  // False when this class already has its own method for the selector.
  bool add_method(Sel selector, Imp imp);
  bool add_method(std::string_view selector, Imp imp) { return add_method(sel(selector), std::move(imp)); }
  bool has_own_method(Sel selector) const;
  // The method an instance runs for the selector, searched up the superclass chain.
  std::shared_ptr<const Imp> find_method(Sel selector) const;
  bool responds_to(Sel selector) const { return find_method(selector) != nullptr; }

  bool add_protocol(const Protocol* protocol);
  bool conforms_to(const Protocol* protocol) const;

  // Only before registration; false after it, for a taken name, or for an alignment over 16.
  bool add_ivar(std::string_view name, std::size_t size, std::size_t alignment);
  std::optional<Ivar> ivar(std::string_view name) const;
  std::size_t instance_size() const;

  // This class or one of its ancestors is `other`.
  bool inherits_from(const Class* other) const;

 private:
  friend struct detail::Access;
  Class(Class* isa, std::string name, Class* superclass, bool is_metaclass);
  std::string name_;
  Class* superclass_;
  bool is_metaclass_;
  struct Tables;
  std::unique_ptr<Tables> tables_;
};

// Registered classes only.
Class* get_class(std::string_view name);
// A new class and its metaclass, not yet registered; nullptr when the name is taken (by a
// registered class or a pair in the making) or the superclass is nil.
Class* allocate_class_pair(Class* superclass, std::string_view name);
void register_class_pair(Class* cls);

const Protocol* get_protocol(std::string_view name);
// Nullptr when the name is taken.
const Protocol* register_protocol(std::string_view name, std::vector<const Protocol*> adopted = {});

// Nil answers nullptr.
Class* object_get_class(Id object);
// Changes the object's class in place and answers the previous one; nil answers nullptr. The
// new class's instance variables must fit the object's storage.
Class* object_set_class(Id object, Class* cls);

// A new instance with zeroed instance variables and one reference, as `alloc` makes it.
Strong create_instance(Class* cls);

// Sends a message. Nil receivers answer nothing (an empty value); a selector that no class in
// the chain answers raises NSInvalidArgumentException.
Value send(Id receiver, Sel selector, Args args = {});
// Starts the method search at the superclass of `current` (for the receiver's kind: class or
// instance).
Value send_super(Id receiver, const Class* current, Sel selector, Args args = {});

// Frees the object's memory; only NSObject's dealloc calls it.
void free_object(Id object);

template <class T>
T* ivar_pointer(Id object, const Ivar& ivar) {
  if (!object || sizeof(T) > ivar.size || ivar.offset + ivar.size > object->ivar_capacity())
    throw RuntimeError("instance variable " + ivar.name + " outside the object");
  return reinterpret_cast<T*>(object->ivar_storage() + ivar.offset);
}

// ---- Values ----

inline Value to_value(Value value) { return value; }
inline Value to_value(bool value) { return value; }
template <std::integral T>
  requires(!std::same_as<T, bool>)
Value to_value(T value) {
  if constexpr (std::is_signed_v<T>)
    return static_cast<std::int64_t>(value);
  else
    return static_cast<std::uint64_t>(value);
}
template <std::floating_point T>
Value to_value(T value) {
  return static_cast<double>(value);
}
inline Value to_value(Size value) { return value; }
inline Value to_value(Strong value) { return value; }
inline Value to_value(Object* value) { return Strong::retain(value); }
inline Value to_value(std::nullptr_t) { return std::monostate{}; }
inline Value to_value(const char* value) { return std::string(value); }
inline Value to_value(std::string value) { return value; }
inline Value to_value(std::string_view value) { return std::string(value); }
inline Value to_value(Sel value) { return value; }
inline Value to_value(const Protocol* value) { return value; }
inline Value to_value(std::vector<Strong> value) { return value; }

[[noreturn]] void bad_value(std::string_view what, std::string_view expected);

// Reads a value as T; an empty value reads as T's zero (nil messaging), another kind is a
// programming error.
template <class T>
T from_value(Value value, std::string_view what = "value") {
  if constexpr (std::is_void_v<T>) {
    return;
  } else if constexpr (std::same_as<T, Value>) {
    return value;
  } else if constexpr (std::same_as<T, std::optional<std::string>>) {
    if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
    if (auto* text = std::get_if<std::string>(&value)) return std::move(*text);
    bad_value(what, "text");
  } else if constexpr (std::same_as<T, std::int64_t> || std::same_as<T, std::uint64_t>) {
    if (std::holds_alternative<std::monostate>(value)) return 0;
    if (auto* s = std::get_if<std::int64_t>(&value)) return static_cast<T>(*s);
    if (auto* u = std::get_if<std::uint64_t>(&value)) return static_cast<T>(*u);
    bad_value(what, "integer");
  } else if constexpr (std::same_as<T, Strong>) {
    if (std::holds_alternative<std::monostate>(value)) return Strong();
    if (auto* object = std::get_if<Strong>(&value)) return std::move(*object);
    bad_value(what, "object");
  } else {
    if (std::holds_alternative<std::monostate>(value)) return T{};
    if (auto* typed = std::get_if<T>(&value)) return std::move(*typed);
    bad_value(what, "another kind of value");
  }
}

// The argument at `index` of a method, as T.
template <class T>
T arg(Args args, std::size_t index) {
  if (index >= args.size()) bad_value("argument " + std::to_string(index), "an argument");
  return from_value<T>(args[index], "argument " + std::to_string(index));
}

// `msg<bool>(window, "isVisible")`, `msg(window, "setLevel:", 25)`.
template <class R = void, class... A>
R msg(Id receiver, std::string_view selector, A&&... args) {
  std::array<Value, sizeof...(A)> values{to_value(std::forward<A>(args))...};
  return from_value<R>(send(receiver, sel(selector), Args(values.data(), values.size())), selector);
}
template <class R = void, class... A>
R msg_super(Id receiver, const Class* current, std::string_view selector, A&&... args) {
  std::array<Value, sizeof...(A)> values{to_value(std::forward<A>(args))...};
  return from_value<R>(send_super(receiver, current, sel(selector), Args(values.data(), values.size())), selector);
}

// ---- Exceptions ----

// A thrown object, which may be nil (`@throw nil`). It unwinds through message sends like any
// C++ exception.
class Exception : public std::exception {
 public:
  explicit Exception(Strong object);
  const Strong& object() const { return object_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  Strong object_;
  std::string what_;
};

// An NSException with a name and an optional reason.
Strong make_exception(std::string name, std::optional<std::string> reason);
[[noreturn]] void throw_object(Id object);
[[noreturn]] void raise(std::string name, std::optional<std::string> reason);

// Runs `body`; answers the thrown object's exception when one was thrown, none otherwise.
template <class F>
std::optional<Exception> catch_exception(F&& body) {
  try {
    std::forward<F>(body)();
  } catch (const Exception& thrown) {
    return thrown;
  }
  return std::nullopt;
}

}  // namespace objc
