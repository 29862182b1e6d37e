/*
 * Implements the process-wide object runtime: a registry of classes, protocols and interned
 * selectors, reference counting with weak references, method lookup, message sending and
 * exceptions. Each public registry entry point first calls ensure_base, which registers NSObject,
 * NSException and the AppKit classes exactly once. A new class pair waits in `pending` until
 * register_class_pair moves it into `classes` and marks it and its metaclass registered. When a
 * Strong drops the last reference, its destructor marks the object deallocating, clears its weak
 * anchor and sends dealloc. NSObject's dealloc then frees the memory.
 */
#include "shell/objc/runtime.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

namespace objc {

namespace detail {

// Shared by an object and all of its Weak references. The last Strong clears `target` under the
// weak lock, so a Weak that outlives the object reads nil instead of a freed pointer.
struct WeakAnchor {
  Id target = nullptr;
};

// Registers the AppKit-like classes (appkit.cpp).
void register_appkit();

// The single friend of Object, Class and Protocol. It lets this file's helpers build classes, flip
// counters and swap isa without public setters.
struct Access {
  static bool immortal(Id object) { return object->immortal_; }
  static std::atomic<std::int64_t>& refs(Id object) { return object->refs_; }
  static std::atomic<bool>& deallocating(Id object) { return object->deallocating_; }
  static std::shared_ptr<WeakAnchor>& anchor(Id object) { return object->anchor_; }
  static void set_isa(Id object, Class* cls) { object->isa_.store(cls, std::memory_order_release); }
  static void destroy(Id object) { delete object; }
  static Class* new_class(Class* isa, std::string name, Class* superclass, bool is_metaclass) {
    return new Class(isa, std::move(name), superclass, is_metaclass);
  }
  static void set_superclass(Class* cls, Class* superclass) { cls->superclass_ = superclass; }
  static Class::Tables& tables(const Class* cls) { return *cls->tables_; }
  static std::unique_ptr<Protocol> new_protocol(std::string name, std::vector<const Protocol*> adopted) {
    return std::unique_ptr<Protocol>(new Protocol(std::move(name), std::move(adopted)));
  }
};

}  // namespace detail

// Per-class mutable state, guarded by runtime().lock. Methods are keyed by the address of the
// interned selector string, so a lookup compares pointers. Imps are held in shared_ptr, so a found
// method stays callable after the lock is released.
struct Class::Tables {
  std::unordered_map<const std::string*, std::shared_ptr<const Imp>> methods;
  std::vector<const Protocol*> protocols;
  std::vector<Ivar> ivars;
  std::size_t instance_size = 0;
  // Set for both halves of a pair by register_class_pair. After that add_ivar refuses, and
  // create_instance and allocate_pair_unchecked (as superclass) require it.
  bool registered = false;
};

namespace {

using detail::Access;

// The process's one runtime. Classes and protocols are never freed, so the tables are never
// destroyed either (objects may be released during static destruction).
struct Runtime {
  std::shared_mutex lock;  // the class and protocol maps and every class's tables
  std::unordered_map<std::string, Class*> classes;
  // Pairs allocated but not yet registered. A name in either map is taken.
  std::unordered_map<std::string, Class*> pending;
  std::unordered_map<std::string, std::unique_ptr<Protocol>> protocols;

  std::mutex selectors_lock;
  std::unordered_set<std::string> selectors;

  std::mutex weak_lock;  // every object's weak anchor
};

Runtime& runtime() {
  static Runtime* instance = new Runtime;
  return *instance;
}

// The concrete type behind every instance, needed because Object's constructor is protected. It is
// never immortal.
class Instance final : public Object {
 public:
  Instance(Class* cls, std::size_t size) : Object(cls, size, false) {}
};

// NSException's name and reason, kept as the object's native part rather than in its ivars.
struct ExceptionPart final : NativePart {
  std::string name;
  std::optional<std::string> reason;
};

// Per-thread guard. register_core and register_appkit call public entry points that call
// ensure_base. Without the guard, that thread would re-enter its own call_once.
thread_local bool registering_base = false;

Class* allocate_pair_unchecked(Class* superclass, std::string_view name);
const Protocol* register_protocol_unchecked(std::string_view name, std::vector<const Protocol*> adopted);

// The root metaclass is its own isa, and its superclass is the root class. The pair is left
// pending, so the caller adds methods before registering it.
Class* create_root_class(std::string_view name) {
  Class* meta = Access::new_class(nullptr, std::string(name), nullptr, true);
  Access::set_isa(meta, meta);
  Class* cls = Access::new_class(meta, std::string(name), nullptr, false);
  Access::set_superclass(meta, cls);  // class methods fall back to the root's instance methods
  std::unique_lock lock(runtime().lock);
  runtime().pending.emplace(std::string(name), cls);
  return cls;
}

Class* as_class(Id object) { return dynamic_cast<Class*>(object); }

void register_core() {
  const Protocol* ns_object_protocol = register_protocol_unchecked("NSObject", {});
  Class* root = create_root_class("NSObject");
  root->add_protocol(ns_object_protocol);
  // Runs with the class object as self. as_class of a non-class gives nullptr, which makes
  // create_instance throw.
  root->metaclass()->add_method("alloc", [](Id self, Sel, Args) -> Value {
    Class* cls = as_class(self);
    return create_instance(cls);
  });
  // Answers self with a fresh +1 reference, because a Strong in the result owns one.
  root->add_method("init", [](Id self, Sel, Args) -> Value { return Strong::retain(self); });
  root->add_method("dealloc", [](Id self, Sel, Args) -> Value {
    free_object(self);
    return {};
  });
  // A class receiver answers itself. An instance, or a metaclass receiver, answers its isa.
  root->add_method("class", [](Id self, Sel, Args) -> Value {
    if (Class* cls = as_class(self); cls && !cls->is_metaclass()) return Strong::retain(cls);
    return Strong::retain(object_get_class(self));
  });
  root->add_method("respondsToSelector:", [](Id self, Sel, Args args) -> Value {
    return object_get_class(self)->responds_to(arg<Sel>(args, 0));
  });
  // A nil or non-class argument answers false, as does a class outside the receiver's chain.
  root->add_method("isKindOfClass:", [](Id self, Sel, Args args) -> Value {
    Class* other = as_class(arg<Strong>(args, 0).get());
    return other != nullptr && object_get_class(self)->inherits_from(other);
  });
  root->add_method("isMemberOfClass:", [](Id self, Sel, Args args) -> Value {
    Class* other = as_class(arg<Strong>(args, 0).get());
    return other != nullptr && object_get_class(self) == other;
  });
  root->add_method("conformsToProtocol:", [](Id self, Sel, Args args) -> Value {
    const Protocol* protocol = arg<const Protocol*>(args, 0);
    // Asked of a class, the class's own adoption counts (not its metaclass's).
    if (Class* cls = as_class(self); cls && !cls->is_metaclass()) return cls->conforms_to(protocol);
    return object_get_class(self)->conforms_to(protocol);
  });
  // Registered before NSException is allocated, because allocate_pair_unchecked refuses an
  // unregistered superclass.
  register_class_pair(root);

  Class* exception = allocate_pair_unchecked(root, "NSException");
  exception->add_method("name", [](Id self, Sel, Args) -> Value {
    auto* part = dynamic_cast<ExceptionPart*>(self->native_part());
    return part ? Value(part->name) : Value();
  });
  exception->add_method("reason", [](Id self, Sel, Args) -> Value {
    auto* part = dynamic_cast<ExceptionPart*>(self->native_part());
    return part && part->reason ? Value(*part->reason) : Value();
  });
  register_class_pair(exception);
}

void ensure_base() {
  // Set only on the thread running the registration below, so nested calls from it return at once
  // while other threads wait in call_once.
  if (registering_base) return;
  static std::once_flag once;
  std::call_once(once, [] {
    registering_base = true;
    register_core();
    detail::register_appkit();
    registering_base = false;
  });
}

// Answers nullptr for a nil or metaclass superclass, an empty or taken name, or an unregistered
// superclass. The new metaclass's isa is the root metaclass, and its superclass is the
// superclass's metaclass, so class methods are inherited too. The instance size starts at the
// superclass's, so new ivars are laid out after the inherited ones.
Class* allocate_pair_unchecked(Class* superclass, std::string_view name) {
  if (!superclass || superclass->is_metaclass() || name.empty()) return nullptr;
  auto& rt = runtime();
  std::unique_lock lock(rt.lock);
  std::string key(name);
  if (rt.classes.contains(key) || rt.pending.contains(key)) return nullptr;
  if (!Access::tables(superclass).registered) return nullptr;
  Class* root_meta = superclass->metaclass()->metaclass();
  Class* meta = Access::new_class(root_meta, key, superclass->metaclass(), true);
  Class* cls = Access::new_class(meta, key, superclass, false);
  Access::tables(meta).instance_size = 0;
  Access::tables(cls).instance_size = Access::tables(superclass).instance_size;
  rt.pending.emplace(key, cls);
  return cls;
}

// A duplicate name answers nullptr. The map owns the protocol, and the raw pointer stays valid
// because entries are never erased.
const Protocol* register_protocol_unchecked(std::string_view name, std::vector<const Protocol*> adopted) {
  auto& rt = runtime();
  std::unique_lock lock(rt.lock);
  std::string key(name);
  if (rt.protocols.contains(key)) return nullptr;
  auto protocol = Access::new_protocol(key, std::move(adopted));
  const Protocol* result = protocol.get();
  rt.protocols.emplace(key, std::move(protocol));
  return result;
}

// Text for Exception::what. An NSException gives "name: reason", with "(no reason)" when the
// reason is absent. Any other object gives its class name.
std::string describe(Id object) {
  if (!object) return "nil";
  Class* cls = object_get_class(object);
  Class* exception_class = get_class("NSException");
  if (exception_class && cls->inherits_from(exception_class)) {
    auto* part = dynamic_cast<ExceptionPart*>(object->native_part());
    if (part) return part->name + ": " + part->reason.value_or("(no reason)");
  }
  return "an object of class " + cls->name();
}

}  // namespace

// ---- Selectors ----

const std::string& Sel::name() const {
  // A default Sel names this shared static string. add_method rejects a default Sel, so no method
  // is ever stored under this address.
  static const std::string none;
  return name_ ? *name_ : none;
}

// Interns the name. Nodes of an unordered_set keep their address across rehashes, and the runtime
// is never destroyed, so equal names always yield the same pointer.
Sel sel(std::string_view name) {
  auto& rt = runtime();
  std::lock_guard lock(rt.selectors_lock);
  auto [position, inserted] = rt.selectors.emplace(name);
  (void)inserted;
  return Sel(&*position);
}

// ---- References ----

namespace {
// Immortal objects (classes) and objects already in dealloc are not counted. A reference taken
// inside dealloc therefore cannot revive the object, and its destructor skips it as well.
void count_up(Id object) {
  if (object && !Access::immortal(object) && !Access::deallocating(object).load(std::memory_order_acquire))
    Access::refs(object).fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

Strong Strong::retain(Id object) {
  count_up(object);
  return adopt(object);
}

Strong Strong::adopt(Id object) {
  Strong reference;
  reference.object_ = object;
  return reference;
}

Strong::Strong(const Strong& other) : object_(other.object_) { count_up(object_); }

// fetch_sub answers the count before the decrement, so `before` of 1 means this was the last
// reference. Example: refs 2 gives before 2, which only decrements. A further release gives before
// 1, which leads to dealloc.
Strong::~Strong() {
  Id object = std::exchange(object_, nullptr);
  if (!object || Access::immortal(object)) return;
  if (Access::deallocating(object).load(std::memory_order_acquire)) return;  // references made inside dealloc
  std::int64_t before = Access::refs(object).fetch_sub(1, std::memory_order_acq_rel);
  if (before > 1) return;
  // Marked before the anchor is cleared. A racing Weak::load therefore either sees nil, sees the
  // flag, or has already won its increment and keeps the count above zero.
  Access::deallocating(object).store(true, std::memory_order_release);
  {
    std::lock_guard lock(runtime().weak_lock);
    if (auto& anchor = Access::anchor(object)) anchor->target = nullptr;
  }
  send(object, sel("dealloc"));
}

// The anchor is created lazily under the weak lock, and every Weak of one object shares it.
Weak::Weak(Id object) {
  if (!object) return;
  std::lock_guard lock(runtime().weak_lock);
  auto& anchor = Access::anchor(object);
  if (!anchor) anchor = std::make_shared<detail::WeakAnchor>(detail::WeakAnchor{object});
  anchor_ = anchor;
}

// The compare-exchange loop adds a reference only while the count is above zero and the object is
// not deallocating. It never resurrects an object whose last reference is gone; on a lost race,
// compare_exchange_weak reloads `count` and retries. Immortal objects are returned without
// counting, because their count is not tracked.
Strong Weak::load() const {
  std::lock_guard lock(runtime().weak_lock);
  if (!anchor_ || !anchor_->target) return Strong();
  Id object = anchor_->target;
  if (Access::immortal(object)) return Strong::adopt(object);
  auto& refs = Access::refs(object);
  std::int64_t count = refs.load(std::memory_order_relaxed);
  while (count > 0 && !Access::deallocating(object).load(std::memory_order_acquire)) {
    if (refs.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) return Strong::adopt(object);
  }
  return Strong();
}

// Compares against the current target, so a Weak of a deallocated object equals nil.
bool Weak::operator==(Id object) const {
  std::lock_guard lock(runtime().weak_lock);
  Id target = anchor_ ? anchor_->target : nullptr;
  return target == object;
}

// ---- Objects and classes ----

Object::Object(Class* isa, std::size_t ivar_size, bool immortal)
    : isa_(isa),
      immortal_(immortal),
      ivars_(ivar_size ? std::make_unique<std::byte[]>(ivar_size) : nullptr),
      ivar_size_(ivar_size) {}

Object::~Object() = default;

// Every class and metaclass is immortal and has no ivar storage of its own.
Class::Class(Class* isa, std::string name, Class* superclass, bool is_metaclass)
    : Object(isa, 0, true),
      name_(std::move(name)),
      superclass_(superclass),
      is_metaclass_(is_metaclass),
      tables_(std::make_unique<Tables>()) {}

bool Class::is_registered() const {
  std::shared_lock lock(runtime().lock);
  return tables_->registered;
}

// emplace never replaces, so a second method for the same selector on the same class answers
// false. A superclass's method is shadowed, not changed.
bool Class::add_method(Sel selector, Imp imp) {
  if (!selector || !imp) return false;
  std::unique_lock lock(runtime().lock);
  return tables_->methods.emplace(&selector.name(), std::make_shared<const Imp>(std::move(imp))).second;
}

bool Class::has_own_method(Sel selector) const {
  std::shared_lock lock(runtime().lock);
  return tables_->methods.contains(&selector.name());
}

// Returns the first match walking up from this class. The caller invokes the shared Imp after the
// shared lock is released, so a method may itself add methods or classes without deadlocking.
std::shared_ptr<const Imp> Class::find_method(Sel selector) const {
  std::shared_lock lock(runtime().lock);
  for (const Class* cls = this; cls; cls = cls->superclass_) {
    auto found = cls->tables_->methods.find(&selector.name());
    if (found != cls->tables_->methods.end()) return found->second;
  }
  return nullptr;
}

bool Class::add_protocol(const Protocol* protocol) {
  if (!protocol) return false;
  std::unique_lock lock(runtime().lock);
  for (const Protocol* existing : tables_->protocols)
    if (existing == protocol) return false;
  tables_->protocols.push_back(protocol);
  return true;
}

// Protocol::includes recurses into adopted protocols. For example, a class adopting
// NSWindowDelegate also conforms to NSObject when that protocol adopts it.
bool Class::conforms_to(const Protocol* protocol) const {
  if (!protocol) return false;
  std::shared_lock lock(runtime().lock);
  for (const Class* cls = this; cls; cls = cls->superclass_)
    for (const Protocol* adopted : cls->tables_->protocols)
      if (adopted->includes(protocol)) return true;
  return false;
}

// Alignment must be a power of two from 1 to 16, and the name must be unused along the whole
// chain.
bool Class::add_ivar(std::string_view name, std::size_t size, std::size_t alignment) {
  if (is_metaclass_ || name.empty() || alignment == 0 || alignment > 16 || (alignment & (alignment - 1)) != 0)
    return false;
  std::unique_lock lock(runtime().lock);
  if (tables_->registered) return false;
  for (const Class* cls = this; cls; cls = cls->superclass_)
    for (const Ivar& existing : cls->tables_->ivars)
      if (existing.name == name) return false;
  // Rounds up to the alignment. With instance_size 12, size 8 and alignment 8, the offset is
  // (12+7)/8*8 = 16 and instance_size becomes 24.
  std::size_t offset = (tables_->instance_size + alignment - 1) / alignment * alignment;
  tables_->ivars.push_back(Ivar{std::string(name), size, alignment, offset});
  tables_->instance_size = offset + size;
  return true;
}

std::optional<Ivar> Class::ivar(std::string_view name) const {
  std::shared_lock lock(runtime().lock);
  for (const Class* cls = this; cls; cls = cls->superclass_)
    for (const Ivar& existing : cls->tables_->ivars)
      if (existing.name == name) return existing;
  return std::nullopt;
}

std::size_t Class::instance_size() const {
  std::shared_lock lock(runtime().lock);
  return tables_->instance_size;
}

bool Class::inherits_from(const Class* other) const {
  for (const Class* cls = this; cls; cls = cls->superclass_)
    if (cls == other) return true;
  return false;
}

bool Protocol::includes(const Protocol* other) const {
  if (other == this) return true;
  for (const Protocol* adopted : adopted_)
    if (adopted->includes(other)) return true;
  return false;
}

// ---- The registry ----

Class* get_class(std::string_view name) {
  // Runs first so the base classes exist before the first lookup.
  ensure_base();
  auto& rt = runtime();
  std::shared_lock lock(rt.lock);
  auto found = rt.classes.find(std::string(name));
  return found == rt.classes.end() ? nullptr : found->second;
}

Class* allocate_class_pair(Class* superclass, std::string_view name) {
  ensure_base();
  return allocate_pair_unchecked(superclass, name);
}

// Throws RuntimeError for a metaclass, or for a class that is not the same object pending under
// its name. That includes registering the same pair twice.
void register_class_pair(Class* cls) {
  ensure_base();
  if (!cls || cls->is_metaclass()) throw RuntimeError("only a class pair can be registered");
  auto& rt = runtime();
  std::unique_lock lock(rt.lock);
  auto found = rt.pending.find(cls->name());
  if (found == rt.pending.end() || found->second != cls)
    throw RuntimeError("class " + cls->name() + " is not a pair in the making");
  rt.pending.erase(found);
  Access::tables(cls).registered = true;
  Access::tables(cls->metaclass()).registered = true;
  rt.classes.emplace(cls->name(), cls);
}

const Protocol* get_protocol(std::string_view name) {
  ensure_base();
  auto& rt = runtime();
  std::shared_lock lock(rt.lock);
  auto found = rt.protocols.find(std::string(name));
  return found == rt.protocols.end() ? nullptr : found->second.get();
}

const Protocol* register_protocol(std::string_view name, std::vector<const Protocol*> adopted) {
  ensure_base();
  return register_protocol_unchecked(name, std::move(adopted));
}

Class* object_get_class(Id object) { return object ? object->isa() : nullptr; }

Class* object_set_class(Id object, Class* cls) {
  if (!object || !cls) return nullptr;
  // Only instances may change class. The ivar storage sized at creation must hold the new layout,
  // and the native part is left in place.
  if (cls->is_metaclass() || as_class(object)) throw RuntimeError("only an instance can change its class");
  if (cls->instance_size() > object->ivar_capacity())
    throw RuntimeError("class " + cls->name() + " needs more instance variables than the object has");
  Class* previous = object->isa();
  Access::set_isa(object, cls);
  return previous;
}

Strong create_instance(Class* cls) {
  if (!cls || cls->is_metaclass() || !cls->is_registered())
    throw RuntimeError("only a registered class has instances");
  // An object's count starts at 1, so the new reference is adopted, not retained.
  return Strong::adopt(new Instance(cls, cls->instance_size()));
}

void free_object(Id object) {
  // Classes are immortal, so this never deletes one.
  if (!object || Access::immortal(object)) return;
  Access::destroy(object);
}

// ---- Messages ----

namespace {

[[noreturn]] void unrecognized(Id receiver, Sel selector) {
  // A class receiver's isa is its metaclass, which carries the class's name, giving "+[Name sel]"
  // rather than "-[Name sel]".
  bool to_class = receiver->isa()->is_metaclass();
  raise("NSInvalidArgumentException", std::string(to_class ? "+[" : "-[") + receiver->isa()->name() + " " +
                                          selector.name() + "]: unrecognized selector sent to " +
                                          (to_class ? "class" : "instance"));
}

}  // namespace

// A nil receiver answers an empty Value, which from_value reads as zero or nil. The method runs
// outside the runtime lock.
Value send(Id receiver, Sel selector, Args args) {
  if (!receiver) return {};
  auto imp = receiver->isa()->find_method(selector);
  if (!imp) unrecognized(receiver, selector);
  return (*imp)(receiver, selector, args);
}

Value send_super(Id receiver, const Class* current, Sel selector, Args args) {
  if (!receiver || !current) return {};
  const Class* base = current;
  // For a class receiver whose `current` is given as the plain class, the search moves to the
  // metaclass side. Example: a class method of Sub calling super looks in Sub's metaclass's
  // superclass, the superclass's metaclass.
  if (receiver->isa()->is_metaclass() && !current->is_metaclass()) base = current->metaclass();
  const Class* start = base->superclass();
  auto imp = start ? start->find_method(selector) : nullptr;
  if (!imp) unrecognized(receiver, selector);
  return (*imp)(receiver, selector, args);
}

void bad_value(std::string_view what, std::string_view expected) {
  throw RuntimeError(std::string(what) + ": expected " + std::string(expected));
}

// ---- Exceptions ----

Exception::Exception(Strong object) : object_(std::move(object)), what_("exception: " + describe(object_.get())) {}

// get_class makes sure NSException is registered before create_instance is called.
Strong make_exception(std::string name, std::optional<std::string> reason) {
  Strong exception = create_instance(get_class("NSException"));
  auto part = std::make_unique<ExceptionPart>();
  part->name = std::move(name);
  part->reason = std::move(reason);
  exception.get()->set_native_part(std::move(part));
  return exception;
}

// Takes its own reference, so the Exception keeps the object alive while unwinding. A nil object
// is allowed and describes as "nil".
void throw_object(Id object) { throw Exception(Strong::retain(object)); }

void raise(std::string name, std::optional<std::string> reason) {
  throw Exception(make_exception(std::move(name), std::move(reason)));
}

}  // namespace objc
