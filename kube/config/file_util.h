// Small file and text helpers shared by the configuration loaders and the authenticators.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/error.h"

namespace kube::config_internal {

// The whole file, failing as support::ReadFile does (the errno stays reachable through
// support::ErrnoOf), and with "read <path>: file is larger than <limit> bytes" past `limit`, so
// that a path naming a device cannot make us read without end.
support::Result<std::string> ReadWholeFile(const std::string& path, size_t limit = 16u << 20);

// Without leading and trailing white space (blank, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);

// Standard base64 with padding; CR and LF are skipped, as Go's decoder for JSON byte fields does.
// Fails with "illegal base64 data at input byte <n>".
support::Result<std::string> DecodeBase64(std::string_view in);
std::string EncodeBase64(std::string_view in);

// True when `s` is fit for an Authorization header: no control characters (CR, LF, NUL, ...).
bool IsHeaderSafe(std::string_view s);

}  // namespace kube::config_internal
