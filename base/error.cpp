/*
 * Builds and walks chains of error links. Each link shares its node and its cause, and a walk ends
 * at a link whose node is null, which cause() supplies from one static null Error.
 */
#include "base/error.h"

namespace tavro {

namespace {
const Error& nullError() {
  static const Error kNull;
  return kNull;
}
}  // namespace

Error::Error(std::shared_ptr<const ErrorNode> node, Error cause) : node_(std::move(node)) {
  // A null cause is not stored, so an empty cause_ marks the last link.
  if (cause) cause_ = std::make_shared<const Error>(std::move(cause));
}

Error Error::New(std::string text) { return Make<TextError>(std::move(text)); }

const Error& Error::cause() const { return cause_ ? *cause_ : nullError(); }
const Error& Error::Cause() const { return cause(); }

std::string Error::Text() const { return node_ ? node_->Text() : std::string(); }

std::string Error::Message() const {
  std::string out;
  for (const Error* e = this; e->node_ != nullptr; e = &e->cause()) {
    std::string text = e->node_->Text();
    // Links with empty text add no separator: "a", "" and "b" give "a: b".
    if (!out.empty() && !text.empty()) out += ": ";
    out += text;
  }
  return out;
}

bool Error::Is(const Error& target) const {
  if (!target.node_) return node_ == nullptr;
  for (const Error* e = this; e->node_ != nullptr; e = &e->cause()) {
    // Compares node identity, not text, so copies and wrapped copies of the target match.
    if (e->node_ == target.node_) return true;
  }
  return false;
}

Error Wrap(Error cause, std::string context) {
  if (!cause) return cause;
  return Error::MakeWrapping<TextError>(std::move(cause), std::move(context));
}

}  // namespace tavro
