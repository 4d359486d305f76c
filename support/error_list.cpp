/*
 * Folds several errors into one that carries both their joined text and the errors themselves.
 */
#include "support/error_list.h"

#include <memory>
#include <string>

namespace quillon {

Error JoinErrors(std::vector<Error> errors) {
  std::string text = errors.size() == 1 ? "1 error: " : std::to_string(errors.size()) + " errors: ";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text += "; ";
    text += errors[i].Text();
  }
  return Error(std::move(text)).WithDetail(std::make_shared<const ErrorListDetail>(std::move(errors)));
}

Status ErrorList::ToStatus() const {
  // Without this check an empty list would become the failure "0 errors: ".
  if (errors_.empty()) return Ok();
  return Fail(JoinErrors(errors_));
}

}  // namespace quillon
