/*
 * Turns errno values into errors with readable text and an attached ErrnoDetail, and reads whole
 * files on top of that. ReadFile hands errno to PathError, which words it with ErrnoText; ErrnoOf
 * takes the number back out later, so a caller can branch on it without parsing text.
 */
#include "support/os.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace support {

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns the message, in `buf` or in static storage.
  std::string text = strerror_r(err, buf, sizeof buf);
  // tolower is undefined for negative values other than EOF, hence the cast through unsigned char.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)),
               std::make_shared<const ErrnoDetail>(err));
}

int ErrnoOf(const Error& e) {
  const auto* d = e.As<ErrnoDetail>();
  return d == nullptr ? 0 : d->Errno();
}

Result<std::string> ReadFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError("open", path, errno);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read's value is kept first.
      int err = errno;
      ::close(fd);
      return PathError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace support
