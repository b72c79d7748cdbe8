// Error kinds of the data-access layer.
//
// Each kind is an ErrorNode found anywhere in a wrapped chain (err.As<NotFoundError>());
// the Is... helpers answer the same question. Texts begin "ent: ":
//   NotFoundError     "ent: <label> not found"
//   NotSingularError  "ent: <label> not singular"
//   NotLoadedError    "ent: <edge> edge was not loaded"
//   ConstraintError   "ent: constraint failed: <database error>" (cause: the database error)
//   ValidationError   the text of its cause alone; Name() is the field, edge or column
// A database error counts as a constraint violation by its SQLSTATE: 23505 (unique),
// 23503 (foreign key), 23514 (check). A NOT NULL violation (23502) is not one. When a
// write's own transaction fails to roll back after a failure (sql::RollbackError), the
// Is... helpers answer for the failure of the write.
#pragma once

#include <string>

#include "base/error.h"

namespace tavro::ent {

class NotFoundError : public ErrorNode {
 public:
  explicit NotFoundError(std::string label) : label_(std::move(label)) {}
  std::string Text() const override { return "ent: " + label_ + " not found"; }
  const std::string& label() const { return label_; }

 private:
  std::string label_;
};

class NotSingularError : public ErrorNode {
 public:
  explicit NotSingularError(std::string label) : label_(std::move(label)) {}
  std::string Text() const override { return "ent: " + label_ + " not singular"; }
  const std::string& label() const { return label_; }

 private:
  std::string label_;
};

class NotLoadedError : public ErrorNode {
 public:
  explicit NotLoadedError(std::string edge) : edge_(std::move(edge)) {}
  std::string Text() const override { return "ent: " + edge_ + " edge was not loaded"; }
  const std::string& edge() const { return edge_; }

 private:
  std::string edge_;
};

// Made with MakeConstraintError(db_error): the database error is the cause, so the chain
// reads "ent: constraint failed: <database error>"; msg() is the database error's text.
class ConstraintError : public ErrorNode {
 public:
  explicit ConstraintError(std::string msg) : msg_(std::move(msg)) {}
  std::string Text() const override { return "ent: constraint failed"; }
  const std::string& msg() const { return msg_; }

 private:
  std::string msg_;
};

// Made with MakeValidationError(name, cause): the text is the cause's text.
class ValidationError : public ErrorNode {
 public:
  explicit ValidationError(std::string name) : name_(std::move(name)) {}
  std::string Text() const override { return ""; }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

Error MakeNotFound(std::string label);
Error MakeNotSingular(std::string label);
Error MakeNotLoaded(std::string edge);
// A ConstraintError whose cause is the database error.
Error MakeConstraintError(Error db_error);
// A ValidationError whose text is the cause's text.
Error MakeValidationError(std::string name, Error cause);

bool IsNotFound(const Error& err);
bool IsNotSingular(const Error& err);
bool IsNotLoaded(const Error& err);
bool IsConstraintError(const Error& err);
bool IsValidationError(const Error& err);

// A database error that the layer reports as ConstraintError.
bool IsConstraintViolation(const Error& err);
// err as a ConstraintError when it is a constraint violation, unchanged otherwise.
Error AsConstraintError(Error err);

}  // namespace tavro::ent
