// Operating-system failures in the words Go uses for them ("open /x: no such file or
// directory"), and whole-file reads, so that messages built on them read the same everywhere.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace support {

// The C library's message for `err` with a small first letter ("no such file or directory").
std::string ErrnoText(int err);

// The errno behind an error made by PathError, seen through wraps.
class ErrnoDetail : public ErrorDetail {
 public:
  explicit ErrnoDetail(int err) : err_(err) {}
  int Errno() const { return err_; }

 private:
  int err_;
};

// "<op> <path>: <errno text>", carrying the errno.
Error PathError(std::string_view op, std::string_view path, int err);

// The errno carried by `e` (through wraps), or 0.
int ErrnoOf(const Error& e);

// The whole content of a file, as it is. Fails with "open <path>: ..." or "read <path>: ..."
// (reading a directory fails with "read <path>: is a directory").
Result<std::string> ReadFile(const std::string& path);

}  // namespace support
