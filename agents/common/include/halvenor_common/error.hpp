// The shared library's single error type.
#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <tl/expected.hpp>

namespace halvenor {

class HalvenorError {
 public:
  enum class Kind : unsigned char {
    ConfigError,
    RabbitMQError,
    WebSocketError,
    SerializationError,
    TomlError,
    IoError,
    AsyncError,
    HealthCheckError,
    ProcessingError,
    ChannelError,
    Other,
  };

  // Text variants.
  static HalvenorError config(std::string text) { return {Kind::ConfigError, std::move(text)}; }
  static HalvenorError rabbitmq(std::string text) { return {Kind::RabbitMQError, std::move(text)}; }
  static HalvenorError websocket(std::string text) { return {Kind::WebSocketError, std::move(text)}; }
  static HalvenorError async(std::string text) { return {Kind::AsyncError, std::move(text)}; }
  static HalvenorError health_check(std::string text) { return {Kind::HealthCheckError, std::move(text)}; }
  static HalvenorError processing(std::string text) { return {Kind::ProcessingError, std::move(text)}; }
  static HalvenorError channel(std::string text) { return {Kind::ChannelError, std::move(text)}; }
  static HalvenorError other(std::string text) { return {Kind::Other, std::move(text)}; }

  // Wrapping variants: they keep the wrapped error's own message, which is also their cause.
  static HalvenorError serialization(std::string json_error_message);
  static HalvenorError toml(std::string toml_error_message);
  static HalvenorError io(std::error_code ec);

  Kind kind() const noexcept { return kind_; }
  // The payload: the text, or the wrapped error's own message.
  const std::string& payload() const noexcept { return payload_; }
  // Human-readable message: "RabbitMQ error: ..." and so on; no trailing newline, no causes.
  std::string display() const;
  // Diagnostic form: the variant name and the payload's diagnostic form in parentheses.
  std::string debug() const;
  // The underlying cause, for the three wrapping variants only.
  std::optional<std::string> source() const;
  std::optional<std::error_code> io_code() const noexcept { return io_code_; }

  static const char* kind_name(Kind kind) noexcept;

 private:
  HalvenorError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::string payload_;
  std::optional<std::error_code> io_code_;
};

template <class T>
using Result = tl::expected<T, HalvenorError>;

}  // namespace halvenor
