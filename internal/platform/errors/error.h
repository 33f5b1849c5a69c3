// Failures as values.
//
// An Error carries a kind (one of a small closed set declared by the package
// that owns it), the full text and an optional cause. Callers test the kind
// with Is(), which walks the cause chain, so a kind stays testable through any
// number of wrappings; they never test the text. Wrapping with a context
// ("migrate database: %w") prefixes the cause's text and keeps the cause.
//
// Errors are immutable values, cheap to copy and safe to share between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin {

// A kind is compared by identity: declare each as one object with static
// storage duration (e.g. `inline const ErrorKind ErrInvalid{"invalid business request"}`).
// `text` is the message an Error of this kind gets when none is given.
class ErrorKind {
 public:
  explicit constexpr ErrorKind(std::string_view text) : text_(text) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;

  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// The kind of errors that no caller tells apart (I/O, driver, unexpected).
extern const ErrorKind kUnknownError;

class Error {
 public:
  // An error of `kind` with the kind's own text.
  explicit Error(const ErrorKind& kind);
  // An error of `kind` with the given text.
  Error(const ErrorKind& kind, std::string message);
  // An error of kind kUnknownError.
  explicit Error(std::string message);

  // "context: <cause text>", keeping `cause` (and so its kinds) reachable.
  static Error Wrap(std::string_view context, Error cause);
  // An error of `kind` and text `message` whose cause is `cause`.
  static Error WithCause(const ErrorKind& kind, std::string message, Error cause);

  const std::string& message() const { return message_; }
  const ErrorKind& kind() const { return *kind_; }
  // Null when there is no cause.
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error in its cause chain has `kind`.
  bool Is(const ErrorKind& kind) const;

 private:
  const ErrorKind* kind_;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// The texts of the causes in `e`'s chain that its own text leaves out, in
// chain order, joined by ": "; empty when every cause is already spelled out
// (as after Wrap). A fixed message keeps its reason there, such as the file
// and key behind "invalid game configuration at index 1".
std::string Undisclosed(const Error& e);
// The error's text, then ": " and Undisclosed when that is not empty.
std::string Explained(const Error& e);

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status OkStatus() { return {}; }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(const ErrorKind& kind) { return std::unexpected<Error>(Error(kind)); }

}  // namespace tavrin

#define TAVRIN_CONCAT_INNER_(a, b) a##b
#define TAVRIN_CONCAT_(a, b) TAVRIN_CONCAT_INNER_(a, b)

// Returns the error of an expected-valued expression from the enclosing
// function (whose return type must be constructible from std::unexpected<Error>).
#define TAVRIN_TRY(expr)                                                   \
  do {                                                                     \
    auto&& tavrin_try_result_ = (expr);                                    \
    if (!tavrin_try_result_) {                                             \
      return ::std::unexpected<::tavrin::Error>(                           \
          ::std::move(tavrin_try_result_).error());                        \
    }                                                                      \
  } while (false)

// `TAVRIN_ASSIGN_OR_RETURN(auto x, Compute());` declares x from the value, or
// returns the error.
#define TAVRIN_ASSIGN_OR_RETURN(lhs, expr) \
  TAVRIN_ASSIGN_OR_RETURN_IMPL_(TAVRIN_CONCAT_(tavrin_aor_, __LINE__), lhs, expr)
#define TAVRIN_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)                       \
  auto tmp = (expr);                                                        \
  if (!tmp) {                                                               \
    return ::std::unexpected<::tavrin::Error>(::std::move(tmp).error());    \
  }                                                                         \
  lhs = ::std::move(*tmp)
