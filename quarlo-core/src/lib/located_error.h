// An exception that names the place it was thrown from, so that a failure
// report can say where it happened.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace quarlo {

class LocatedError : public std::runtime_error {
 public:
  explicit LocatedError(const std::string& what, std::source_location where = std::source_location::current())
      : std::runtime_error(what), where_(where) {}
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

}  // namespace quarlo
