#include "platform/oserror.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace qm::platform {

std::string ErrorText(int code) {
  char buf[256];
  // GNU strerror_r returns its text, which may or may not live in buf.
  std::string text = ::strerror_r(code, buf, sizeof buf);
  // Go spells the same texts with a lower-case first letter.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error NewOSError(std::string op, std::string path, int code) {
  std::string message =
      path.empty() ? fmt::format("{}: {}", op, ErrorText(code)) : fmt::format("{} {}: {}", op, path, ErrorText(code));
  return Error::Typed(OSError{std::move(op), std::move(path), code}, std::move(message));
}

WriteBlock WriteBlockOf(const Error& err) {
  const auto* os = As<OSError>(err);
  if (!os) return WriteBlock::None;
  switch (os->code) {
    case EROFS:
    case EACCES:
    case EPERM:
      return WriteBlock::ReadOnly;
    case ENOSPC:
    case EDQUOT:
      return WriteBlock::Full;
    default:
      return WriteBlock::None;
  }
}

}  // namespace qm::platform
