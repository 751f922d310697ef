#include "internal/errors/errors.h"

#include <cctype>
#include <cstring>

namespace tervane::errors {

Error Wrap(std::string_view context, const Error& inner) {
  std::string msg;
  msg.reserve(context.size() + 2 + inner.message().size());
  msg.append(context).append(": ").append(inner.message());
  return Error(std::move(msg));
}

std::string errnoText(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // glibc capitalises its descriptions; messages here begin in lower case
  // unless the first word is an acronym ("I/O error" stays as it is).
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error FromErrno(std::string_view op, int errnum) {
  std::string msg(op);
  msg.append(": ").append(errnoText(errnum));
  return Error(std::move(msg), errnum);
}

}  // namespace tervane::errors
