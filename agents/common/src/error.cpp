/*
 * Builds error values and renders them as text. An error is a kind with a payload string, and I/O
 * errors also keep their std::error_code. display() puts a prefix chosen by kind before the
 * payload, debug() names the kind and quotes the payload, and source() returns the payload for the
 * kinds that wrap an underlying error.
 */
#include "halvenor_common/error.hpp"

#include <fmt/format.h>

namespace halvenor {

HalvenorError HalvenorError::serialization(std::string json_error_message) {
  return {Kind::SerializationError, std::move(json_error_message)};
}

HalvenorError HalvenorError::toml(std::string toml_error_message) {
  return {Kind::TomlError, std::move(toml_error_message)};
}

HalvenorError HalvenorError::io(std::error_code ec) {
  // The message text is fixed here as the payload; the code is kept beside it so that callers can
  // still compare it.
  HalvenorError e{Kind::IoError, ec.message()};
  e.io_code_ = ec;
  return e;
}

const char* HalvenorError::kind_name(Kind kind) noexcept {
  // There is no default case, so compilers can warn when a new kind is not handled. The return
  // after the switch serves values outside the enumeration.
  switch (kind) {
    case Kind::ConfigError: return "ConfigError";
    case Kind::RabbitMQError: return "RabbitMQError";
    case Kind::WebSocketError: return "WebSocketError";
    case Kind::SerializationError: return "SerializationError";
    case Kind::TomlError: return "TomlError";
    case Kind::IoError: return "IoError";
    case Kind::AsyncError: return "AsyncError";
    case Kind::HealthCheckError: return "HealthCheckError";
    case Kind::ProcessingError: return "ProcessingError";
    case Kind::ChannelError: return "ChannelError";
    case Kind::Other: return "Other";
  }
  return "Other";
}

std::string HalvenorError::display() const {
  const char* prefix = "";
  switch (kind_) {
    case Kind::ConfigError: prefix = "Configuration error: "; break;
    case Kind::RabbitMQError: prefix = "RabbitMQ error: "; break;
    case Kind::WebSocketError: prefix = "WebSocket error: "; break;
    case Kind::SerializationError: prefix = "Serialization error: "; break;
    case Kind::TomlError: prefix = "TOML parse error: "; break;
    case Kind::IoError: prefix = "IO error: "; break;
    case Kind::AsyncError: prefix = "Async error: "; break;
    case Kind::HealthCheckError: prefix = "Health check failed: "; break;
    case Kind::ProcessingError: prefix = "Message processing error: "; break;
    case Kind::ChannelError: prefix = "Channel error: "; break;
    case Kind::Other: prefix = "Unknown error: "; break;
  }
  return prefix + payload_;
}

std::string HalvenorError::debug() const {
  // {:?} quotes and escapes the payload, and doubled braces print as single ones. On Linux ENOENT
  // gives IoError(Os { code: 2, message: "No such file or directory" }).
  if (io_code_) {
    return fmt::format("{}(Os {{ code: {}, message: {:?} }})", kind_name(kind_), io_code_->value(),
                       payload_);
  }
  return fmt::format("{}({:?})", kind_name(kind_), payload_);
}

// The cause is the bare payload without display()'s prefix; the other kinds give nullopt even when
// their payload is not empty.
std::optional<std::string> HalvenorError::source() const {
  switch (kind_) {
    case Kind::SerializationError:
    case Kind::TomlError:
    case Kind::IoError:
      return payload_;
    default:
      return std::nullopt;
  }
}

}  // namespace halvenor
