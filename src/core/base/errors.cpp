/*
 * Joins the caller's text and the system's wording for errnum into one OsError.
 */
#include "core/base/errors.h"

namespace tavrin {

OsError os_error(int errnum, const std::string& what, std::source_location where) {
  return OsError(what + ": " + std::generic_category().message(errnum),
                 std::error_code(errnum, std::generic_category()), where);
}

}  // namespace tavrin
