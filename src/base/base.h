// Types that every module passes around: the error value and the run's context.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace vorn {

/// A failure, carried up unchanged as a value; only the entry point prints it.
struct Error {
  std::string Text;
};

/// The result of an operation that can fail: no value means success.
using Result = std::optional<Error>;

/// The run's context value: a chain of key/value pairs on top of a
/// background context that is never cancelled and has no deadline.
class Context {
 public:
  /// The background context: no values.
  Context() = default;

  /// A context that carries everything of parent plus value under key.
  Context(const Context& parent, const void* key, const void* value)
      : parent_(&parent), key_(key), value_(value) {}

  /// The value stored under key, or null.
  [[nodiscard]] const void* Value(const void* key) const {
    for (const Context* c = this; c != nullptr; c = c->parent_) {
      if (c->key_ == key && key != nullptr) return c->value_;
    }
    return nullptr;
  }

 private:
  const Context* parent_ = nullptr;
  const void* key_ = nullptr;
  const void* value_ = nullptr;
};

}  // namespace vorn
