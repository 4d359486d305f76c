// One error carrying several: "1 error: <text>" or "<n> errors: <text>; <text>; ...".
#pragma once

#include <cstddef>
#include <vector>

#include "support/error.h"

namespace quillon {

// The individual errors of a joined error, reachable with Error::Find<ErrorListDetail>().
struct ErrorListDetail : ErrorDetail {
  explicit ErrorListDetail(std::vector<Error> list) : errors(std::move(list)) {}
  std::vector<Error> errors;
};

// Joins errors into one whose text counts them and lists all their texts.
Error JoinErrors(std::vector<Error> errors);

// Collects errors while several settings are checked, then reports them together.
class ErrorList {
 public:
  void Add(Error error) { errors_.push_back(std::move(error)); }
  bool Empty() const { return errors_.empty(); }
  std::size_t Size() const { return errors_.size(); }
  const std::vector<Error>& Errors() const { return errors_; }
  // Ok when nothing was added, else the joined error.
  Status ToStatus() const;

 private:
  std::vector<Error> errors_;
};

}  // namespace quillon
