/*
 * Builds Error values and their cause chains: Wrap and WithCause link a cause through a shared
 * pointer, Is walks that chain comparing kinds by identity, and Undisclosed and Explained recover
 * cause texts that a fixed message leaves out.
 */
#include "internal/platform/errors/error.h"

namespace tavrin {

const ErrorKind kUnknownError{"unknown error"};

Error::Error(const ErrorKind& kind) : kind_(&kind), message_(kind.text()) {}

Error::Error(const ErrorKind& kind, std::string message)
    : kind_(&kind), message_(std::move(message)) {}

Error::Error(std::string message) : kind_(&kUnknownError), message_(std::move(message)) {}

Error Error::Wrap(std::string_view context, Error cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.message_.size());
  text.append(context).append(": ").append(cause.message_);
  return WithCause(kUnknownError, std::move(text), std::move(cause));
}

Error Error::WithCause(const ErrorKind& kind, std::string message, Error cause) {
  Error e(kind, std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Error::Is(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // Pointer comparison: kinds match as objects, never by text.
    if (e->kind_ == &kind) return true;
  }
  return false;
}

std::string Undisclosed(const Error& e) {
  std::string told = e.message();
  std::string out;
  for (const Error* c = e.cause(); c != nullptr; c = c->cause()) {
    // A cause whose text already appears in what has been told is skipped; after Wrap each cause
    // is a substring, so nothing is added.
    if (told.find(c->message()) != std::string::npos) continue;
    if (!out.empty()) out += ": ";
    out += c->message();
    told += ": " + c->message();
  }
  return out;
}

std::string Explained(const Error& e) {
  const std::string hidden = Undisclosed(e);
  return hidden.empty() ? e.message() : e.message() + ": " + hidden;
}

}  // namespace tavrin
