#pragma once
// Errors as values: a Spanish message plus an optional chain of causes.

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace vostel {

class Error {
public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  // Wraps this error under a context: "creando la conexión: <this>".
  [[nodiscard]] Error context(std::string ctx) const& { return Error(std::move(ctx), *this); }
  [[nodiscard]] Error context(std::string ctx) && { return Error(std::move(ctx), std::move(*this)); }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // The message and every cause joined with ": ".
  std::string to_string() const {
    std::string out = message_;
    for (const Error* c = cause(); c; c = c->cause()) {
      out += ": ";
      out += c->message_;
    }
    return out;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.to_string() == b.to_string(); }

private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace vostel
