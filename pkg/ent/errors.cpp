#include "pkg/ent/errors.h"

#include "pkg/pg/conn.h"

namespace tavro::ent {

Error MakeNotFound(std::string label) { return Error::Make<NotFoundError>(std::move(label)); }
Error MakeNotSingular(std::string label) { return Error::Make<NotSingularError>(std::move(label)); }
Error MakeNotLoaded(std::string edge) { return Error::Make<NotLoadedError>(std::move(edge)); }

Error MakeConstraintError(Error db_error) {
  std::string msg = db_error.Message();
  return Error::MakeWrapping<ConstraintError>(std::move(db_error), std::move(msg));
}

Error MakeValidationError(std::string name, Error cause) {
  return Error::MakeWrapping<ValidationError>(std::move(cause), std::move(name));
}

bool IsNotFound(const Error& err) { return err.Is<NotFoundError>(); }
bool IsNotSingular(const Error& err) { return err.Is<NotSingularError>(); }
bool IsNotLoaded(const Error& err) { return err.Is<NotLoadedError>(); }
bool IsConstraintError(const Error& err) { return err.Is<ConstraintError>(); }
bool IsValidationError(const Error& err) { return err.Is<ValidationError>(); }

bool IsConstraintViolation(const Error& err) {
  return err.Is<ConstraintError>() || pg::IsConstraintViolation(err);
}

Error AsConstraintError(Error err) {
  if (!err || err.Is<ConstraintError>() || !pg::IsConstraintViolation(err)) return err;
  return MakeConstraintError(std::move(err));
}

}  // namespace tavro::ent
