// Error values shared by every module: a message, an optional typed payload and a chain of causes.
//
// An Error is an immutable value once built; copies share their causes and payloads, so an
// Error may be copied and read from several threads without synchronisation.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace zunt {

// Payload of the error a pair's sync stops with when a command is waiting.
struct Interrupted {};

// Payload of an operating-system error: the errno value that the call failed with.
struct IoError {
  int code = 0;
};

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error whose own link carries `payload`, so that callers can find it by type.
  template <class T>
  static Error with(T payload, std::string message) {
    Error e(std::move(message));
    e.payload_ = std::make_shared<const T>(std::move(payload));
    e.type_ = &typeid(T);
    return e;
  }
  // The same link over `cause`: an error that wraps another one as its source.
  template <class T>
  static Error with(T payload, std::string message, Error cause) {
    Error e = with(std::move(payload), std::move(message));
    e.source_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // Wraps this error as the cause of a new outer error that says what was being done.
  [[nodiscard]] Error context(std::string message) const&;
  [[nodiscard]] Error context(std::string message) &&;

  const std::string& message() const { return message_; }
  // The next link inward, or null at the innermost link.
  const Error* source() const { return source_.get(); }

  // The payload of this link alone, or null when it holds none of type T.
  template <class T>
  const T* payload() const {
    return type_ != nullptr && *type_ == typeid(T) ? static_cast<const T*>(payload_.get()) : nullptr;
  }
  // The outermost payload of type T anywhere in the chain, or null.
  template <class T>
  const T* find() const {
    for (const Error* e = this; e != nullptr; e = e->source()) {
      if (const T* p = e->payload<T>()) return p;
    }
    return nullptr;
  }

  // Messages of every link, outermost first.
  std::vector<std::string> chain() const;
  // Every link joined by ": ", as notes and "error" activities show it; a link whose text the
  // link before already ends with (after ": ") is shown once, by that link.
  std::string to_string() const;

 private:
  std::string message_;
  std::shared_ptr<const void> payload_;
  const std::type_info* type_ = nullptr;
  std::shared_ptr<const Error> source_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// A failure with just a message.
inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
// A failure that wraps `cause` under a context message.
inline std::unexpected<Error> fail(Error cause, std::string context) {
  return std::unexpected(std::move(cause).context(std::move(context)));
}

// An operating-system error for `errno_value`, with the system's message text
// ("No such file or directory (os error 2)"), carrying IoError.
Error io_error(int errno_value);
// The same under a context naming the object ("opening '/x/y'").
Error io_error(int errno_value, std::string context);

// The error that stops a pair's sync for a waiting command.
Error interrupted();

// True when the chain holds an Interrupted payload.
inline bool is_interrupted(const Error& e) { return e.find<Interrupted>() != nullptr; }

// The text printed when the program ends with `e`: "Error: ..." and, when there are causes, a blank
// line, "Caused by:" and the causes (numbered from 0 when there are several). Ends with a line break.
std::string format_ending_error(const Error& e);

}  // namespace zunt
