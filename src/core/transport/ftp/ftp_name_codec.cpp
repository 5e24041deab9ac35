/*
 * Converts text between UTF-8 and one fixed charset by way of UTF-16, with ICU doing both halves.
 * The constructor opens a single converter and tests it on printable ASCII; encode() and decode()
 * then share it, resetting it and setting their own error callback. These const methods change
 * that shared converter, so two threads must not use one codec at once. Conversions measure first
 * and convert second, into a buffer of exactly the measured size.
 */
#include "core/transport/ftp/ftp_name_codec.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include "core/base/errors.h"

namespace tavrin::ftp {
namespace {

bool to_utf16(std::string_view utf8, std::u16string& out) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  const auto length = static_cast<int32_t>(utf8.size());
  u_strFromUTF8(nullptr, 0, &needed, utf8.data(), length, &status);
  // The measuring call has no room for output, so an overflow status is its normal outcome for
  // non-empty text; another failure means the input is not valid UTF-8.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    return false;
  }
  out.assign(static_cast<std::size_t>(needed), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(out.data(), needed, nullptr, utf8.data(), length, &status);
  return U_SUCCESS(status);
}

std::string from_utf16(const std::u16string& wide) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  const auto length = static_cast<int32_t>(wide.size());
  u_strToUTF8(nullptr, 0, &needed, wide.data(), length, &status);
  std::string out(static_cast<std::size_t>(needed), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), needed, nullptr, wide.data(), length, &status);
  return out;
}

}  // namespace

NameCodec::NameCodec(const std::string& name) : name_(name) {
  UErrorCode status = U_ZERO_ERROR;
  if (!name.empty()) {
    converter_ = ucnv_open(name.c_str(), &status);
  }
  if (name.empty() || U_FAILURE(status) || converter_ == nullptr) {
    throw ValueError("Unbekannte Zeichenkodierung: " + name);
  }
  // Commands and reply codes are ASCII: an encoding that maps ASCII to
  // other bytes (UTF-16, EBCDIC) cannot speak FTP.
  std::string ascii;
  for (char c = ' '; c <= '~'; ++c) {
    ascii += c;
  }
  // encode() gives nullopt when the charset lacks one of these characters, and nullopt differs
  // from any string, so that case is refused here too.
  if (encode(ascii) != ascii) {
    // The destructor does not run for an object whose constructor throws, so the converter has to
    // be closed here.
    ucnv_close(converter_);
    throw ValueError("Zeichenkodierung eignet sich nicht für FTP: " + name);
  }
}

NameCodec::~NameCodec() {
  ucnv_close(converter_);
}

std::optional<std::string> NameCodec::encode(std::string_view utf8) const {
  std::u16string wide;
  if (!to_utf16(utf8, wide)) {
    return std::nullopt;
  }
  UErrorCode status = U_ZERO_ERROR;
  ucnv_reset(converter_);
  // ICU would otherwise write a substitution character; stopping makes an unmappable character an
  // error instead of an altered name.
  ucnv_setFromUCallBack(converter_, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  const auto length = static_cast<int32_t>(wide.size());
  const int32_t needed = ucnv_fromUChars(converter_, nullptr, 0, wide.data(), length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    return std::nullopt;
  }
  std::string out(static_cast<std::size_t>(needed), '\0');
  status = U_ZERO_ERROR;
  ucnv_reset(converter_);
  // The buffer leaves no room for a terminating NUL; ICU reports that as a warning, which
  // U_FAILURE does not count.
  ucnv_fromUChars(converter_, out.data(), needed, wide.data(), length, &status);
  if (U_FAILURE(status)) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> NameCodec::decode(std::string_view bytes, bool strict) const {
  UErrorCode status = U_ZERO_ERROR;
  ucnv_reset(converter_);
  // Set on each call, because the choice of the previous call is still in the shared converter.
  ucnv_setToUCallBack(converter_, strict ? UCNV_TO_U_CALLBACK_STOP : UCNV_TO_U_CALLBACK_SUBSTITUTE,
                      nullptr, nullptr, nullptr, &status);
  const auto length = static_cast<int32_t>(bytes.size());
  const int32_t needed = ucnv_toUChars(converter_, nullptr, 0, bytes.data(), length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    return std::nullopt;
  }
  std::u16string wide(static_cast<std::size_t>(needed), u'\0');
  status = U_ZERO_ERROR;
  ucnv_reset(converter_);
  ucnv_toUChars(converter_, wide.data(), needed, bytes.data(), length, &status);
  if (U_FAILURE(status)) {
    return std::nullopt;
  }
  return from_utf16(wide);
}

}  // namespace tavrin::ftp
