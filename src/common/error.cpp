/*
 * Builds OS errors whose message names the operation, the optional path and strerror's text, with
 * the errno kept as the code and a kind chosen for the errnos callers branch on.
 */
#include "common/error.hpp"

#include <cerrno>
#include <cctype>
#include <cstring>

namespace varnix {

Error sysError(std::string_view op, std::string_view path, int errnum) {
  std::string text = std::strerror(errnum);
  // Lower-case the first letter so the text reads as a clause after a colon.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  ErrorKind kind = ErrorKind::None;
  // Errnos not listed keep kind None; their value stays readable through code().
  switch (errnum) {
    case ENOENT: case ENOTDIR: kind = ErrorKind::NotExist; break;
    case EEXIST: case ENOTEMPTY: kind = ErrorKind::Exist; break;
    case EACCES: case EPERM: kind = ErrorKind::Permission; break;
    case ETIMEDOUT: kind = ErrorKind::Timeout; break;
    default: break;
  }
  std::string msg = path.empty() ? fmt::format("{}: {}", op, text) : fmt::format("{} {}: {}", op, path, text);
  return Error(std::move(msg), kind).withCode(errnum);
}

}  // namespace varnix
