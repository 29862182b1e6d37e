#pragma once

// The one name the rest of the shell needs to hand out a native object without the runtime.
namespace objc {

class Object;
// A borrowed object pointer; nullptr is nil.
using Id = Object*;

}  // namespace objc
