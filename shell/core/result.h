#pragma once

#include <expected>
#include <stdexcept>
#include <string>

namespace shell {

// Every fallible operation carries the exact text its caller must show.
template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

// A programming error (a poisoned lock, a state that was never managed): it stops the
// operation. On the main thread the shell ends the process; in a task it ends the task.
class ProgrammingError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace shell
