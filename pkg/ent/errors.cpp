/*
 * Makes the layer's errors and tells which kind an error carries. The kind checks share one
 * template that searches the chain and then the first failure behind a failed roll-back; the
 * constraint checks also put that first failure to the PostgreSQL layer.
 */
#include "pkg/ent/errors.h"

#include "pkg/pg/conn.h"
#include "pkg/sql/driver.h"

namespace tavro::ent {

Error MakeNotFound(std::string label) { return Error::Make<NotFoundError>(std::move(label)); }
Error MakeNotSingular(std::string label) { return Error::Make<NotSingularError>(std::move(label)); }
Error MakeNotLoaded(std::string edge) { return Error::Make<NotLoadedError>(std::move(edge)); }

Error MakeConstraintError(Error db_error) {
  // Read the text first: the next line moves db_error away.
  std::string msg = db_error.Message();
  return Error::MakeWrapping<ConstraintError>(std::move(db_error), std::move(msg));
}

Error MakeValidationError(std::string name, Error cause) {
  return Error::MakeWrapping<ValidationError>(std::move(cause), std::move(name));
}

// The kinds are those of the chain, and, when a transaction's roll-back failed after the
// work failed, those of the work's failure.
template <class T>
bool isKind(const Error& err) {
  if (err.Is<T>()) return true;
  const auto* rb = err.As<sql::RollbackError>();
  // Recursion also reaches a failure that is itself a failed roll-back.
  return rb && isKind<T>(rb->First());
}

bool IsNotFound(const Error& err) { return isKind<NotFoundError>(err); }
bool IsNotSingular(const Error& err) { return isKind<NotSingularError>(err); }
bool IsNotLoaded(const Error& err) { return isKind<NotLoadedError>(err); }
bool IsConstraintError(const Error& err) { return isKind<ConstraintError>(err); }
bool IsValidationError(const Error& err) { return isKind<ValidationError>(err); }

bool IsConstraintViolation(const Error& err) {
  return isKind<ConstraintError>(err) || pg::IsConstraintViolation(sql::FirstFailure(err));
}

Error AsConstraintError(Error err) {
  // An empty error passes through, and one that already carries a ConstraintError is not wrapped
  // twice.
  if (!err || isKind<ConstraintError>(err) || !pg::IsConstraintViolation(sql::FirstFailure(err)))
    return err;
  return MakeConstraintError(std::move(err));
}

}  // namespace tavro::ent
