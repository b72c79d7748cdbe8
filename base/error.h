// Error values shared by every layer.
//
// An Error is either null (success) or an immutable chain of nodes: each layer wraps the
// cause it received with a short lower-case context, so the text reads
// "failed to lock mailbox row: <cause>". Kinds are node classes derived from ErrorNode;
// callers find a kind anywhere in the chain with As<T>() or Is<T>(). Copying an Error
// copies one shared pointer.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tavro {

class Error;

// One link of an error chain. Derive from it to define a kind of error; override Text()
// to give the node's own text (without the cause).
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string Text() const = 0;
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // A plain error with the given text.
  static Error New(std::string text);
  // Makes an error of kind T (derived from ErrorNode) from its constructor arguments.
  template <class T, class... Args>
  static Error Make(Args&&... args) {
    return Error(std::make_shared<T>(std::forward<Args>(args)...), Error());
  }
  // Makes an error of kind T that wraps a cause: the text is "<T's text>: <cause>".
  template <class T, class... Args>
  static Error MakeWrapping(Error cause, Args&&... args) {
    return Error(std::make_shared<T>(std::forward<Args>(args)...), std::move(cause));
  }

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  // The full text of the chain, "" for success.
  std::string Message() const;
  // The text of this link alone.
  std::string Text() const;
  // The next link of the chain (null at the end).
  const Error& Cause() const;

  // The first node of kind T in the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e->node_ != nullptr; e = &e->cause()) {
      if (auto* p = dynamic_cast<const T*>(e->node_.get())) return p;
    }
    return nullptr;
  }
  template <class T>
  bool Is() const {
    return As<T>() != nullptr;
  }
  // True when `target` (a sentinel error) is one of the links of this chain.
  bool Is(const Error& target) const;

  const ErrorNode* node() const { return node_.get(); }

 private:
  Error(std::shared_ptr<const ErrorNode> node, Error cause);
  const Error& cause() const;

  std::shared_ptr<const ErrorNode> node_;
  std::shared_ptr<const Error> cause_;
};

// A value of type T or the Error that kept it from being made. It is std::expected with
// one addition: a Result that the caller drops draws a warning (an error in this build),
// as a dropped Error does, so no failure goes unseen. Discard one on purpose with a cast to
// void and a note why that is safe.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// Shorthand for returning a failure from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// A plain error with a formatted text.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// Wraps a cause with a context: the text becomes "<context>: <cause>". A null cause stays null.
Error Wrap(Error cause, std::string context);

template <class... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(std::move(cause), fmt::format(format, std::forward<Args>(args)...));
}

// The text of a plain error or context node.
class TextError : public ErrorNode {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// Raised (as an exception) by the "...X" helpers that must not fail.
class FaultError : public std::runtime_error {
 public:
  explicit FaultError(const Error& err) : std::runtime_error(err.Message()), err_(err) {}
  const Error& error() const { return err_; }

 private:
  Error err_;
};

// Returns the value or throws FaultError.
template <class T>
T ValueOrThrow(Result<T> r) {
  if (!r) throw FaultError(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace tavro

template <>
struct fmt::formatter<tavro::Error> : fmt::formatter<std::string> {
  auto format(const tavro::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.ok() ? std::string("<nil>") : e.Message(), ctx);
  }
};
