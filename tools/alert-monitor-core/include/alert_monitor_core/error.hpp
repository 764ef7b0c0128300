// The application's error with context: an outermost message and the chain of causes beneath.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "halvenor_common/error.hpp"

namespace alert_monitor {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // The shared library's error: its display text, then its wrapped cause if it has one.
  static Error from(const halvenor::HalvenorError& e) {
    Error out{e.display()};
    if (auto src = e.source()) out.chain_.push_back(std::move(*src));
    return out;
  }

  // Wraps this error under a new outermost message.
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

  const std::string& message() const noexcept { return chain_.front(); }
  // [0] is the outermost message, then each cause in turn.
  const std::vector<std::string>& chain() const noexcept { return chain_; }

 private:
  std::vector<std::string> chain_;
};

template <class T>
using Result = tl::expected<T, Error>;

// "Error: <message>" and, when there are causes, an empty line, "Caused by:" and each cause on
// its own indented line (numbered from 0 when there is more than one). Ends with a newline.
std::string format_fatal(const Error& error);

}  // namespace alert_monitor
