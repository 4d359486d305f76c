/*
 * Builds chains of errors and walks them from the outside in; a wrapped cause sits behind a shared
 * pointer to const, so copies of an error share their causes.
 */
#include "support/error.h"

#include <cctype>
#include <cstring>

namespace quillon {

Error Error::Wrap(std::string context, Error cause) {
  Error wrapped(std::move(context));
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

Error Error::WrapHidden(std::string text, Error cause) {
  Error wrapped = Wrap(std::move(text), std::move(cause));
  wrapped.cause_in_text_ = false;
  return wrapped;
}

Error Error::WithDetail(std::shared_ptr<const ErrorDetail> detail) const& {
  Error copy = *this;
  copy.detail_ = std::move(detail);
  return copy;
}

Error Error::WithDetail(std::shared_ptr<const ErrorDetail> detail) && {
  detail_ = std::move(detail);
  return std::move(*this);
}

std::string Error::Text() const {
  // A hidden cause ends the text here, and everything that cause wraps is left out with it.
  if (!cause_ || !cause_in_text_) return text_;
  if (text_.empty()) return cause_->Text();
  return text_ + ": " + cause_->Text();
}

std::optional<std::uint32_t> Error::FindSystemCode() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->system_code_) return e->system_code_;
  }
  return std::nullopt;
}

// The reference points into the chain, or at this error when it has no cause, so it must not be
// used after this error is gone.
const Error& Error::Root() const {
  const Error* e = this;
  while (e->Cause() != nullptr) e = e->Cause();
  return *e;
}

Error ErrnoError(std::string_view context, int errno_value) {
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += ErrnoText(errno_value);
  return Error(std::move(text), static_cast<std::uint32_t>(errno_value), CodeSpace::kErrno);
}

}  // namespace quillon
