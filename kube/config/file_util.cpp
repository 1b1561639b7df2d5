/*
 * Reads files up to a size limit, trims text, converts base64 in both directions and tests text
 * for use in a header. The functions are independent of one another and keep no state, but the two
 * base64 directions must agree: encoding looks characters up in kAlphabet, while decoding finds
 * the same values by character ranges in sextet.
 */
#include "kube/config/file_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "support/os.h"

namespace kube::config_internal {

support::Result<std::string> ReadWholeFile(const std::string& path, size_t limit) {
  // O_CLOEXEC keeps the descriptor from leaking into programs this process starts.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return support::PathError("open", path, errno);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return support::PathError("read", path, err);
    }
    if (n == 0) break;
    // Tested before appending, so data never grows past the limit; a file of exactly `limit` bytes
    // is accepted.
    if (data.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return support::Errorf("read {}: file is larger than {} bytes", path, limit);
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  // The result is a view into the caller's text and is valid only as long as that text.
  return s;
}

namespace {
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

support::Result<std::string> DecodeBase64(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;     // sextets in the current quantum
  int padding = 0;  // '=' seen in the current quantum
  size_t quantum_start = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\r' || c == '\n') continue;
    // Remembered so that input ending mid-quantum is reported at its first character: "YWJ" fails
    // at byte 0. Positions count skipped line breaks too.
    if (have == 0 && padding == 0) quantum_start = i;
    if (c == '=') {
      // Padding only completes a quantum of two or three sextets, and nothing may follow it.
      if (have < 2) return support::Errorf("illegal base64 data at input byte {}", i);
      ++padding;
      if (have + padding > 4) return support::Errorf("illegal base64 data at input byte {}", i);
      if (have + padding == 4) {
        for (size_t j = i + 1; j < in.size(); ++j) {
          if (in[j] != '\r' && in[j] != '\n') {
            return support::Errorf("illegal base64 data at input byte {}", j);
          }
        }
        // Two sextets carry 12 bits, of which the low 4 are dropped: "ZA==" gives acc 1600, and
        // 1600 >> 4 is 100, 'd'. Three carry 18 bits, giving two bytes and dropping 2 bits.
        if (have == 2) {
          out.push_back(static_cast<char>((acc >> 4) & 0xff));
        } else {
          out.push_back(static_cast<char>((acc >> 10) & 0xff));
          out.push_back(static_cast<char>((acc >> 2) & 0xff));
        }
        return out;
      }
      continue;
    }
    if (padding > 0) return support::Errorf("illegal base64 data at input byte {}", i);
    int v = sextet(c);
    if (v < 0) return support::Errorf("illegal base64 data at input byte {}", i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<char>((acc >> 16) & 0xff));
      out.push_back(static_cast<char>((acc >> 8) & 0xff));
      out.push_back(static_cast<char>(acc & 0xff));
      acc = 0;
      have = 0;
    }
  }
  if (have != 0 || padding != 0) {
    return support::Errorf("illegal base64 data at input byte {}", quantum_start);
  }
  return out;
}

std::string EncodeBase64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The casts matter where char is signed: 0xff would otherwise widen to -1 and overwrite the
    // neighbouring bytes.
    uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8) |
                 static_cast<uint8_t>(in[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One leftover byte gives two characters and "==", two give three and "=": "a" becomes "YQ==".
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

bool IsHeaderSafe(std::string_view s) {
  for (unsigned char c : s) {
    // c is unsigned, so bytes from 0x80 up, as in UTF-8 text, pass instead of comparing as
    // negative.
    if (c < 0x20 || c == 0x7f) {
      if (c != '\t') return false;
    }
  }
  return true;
}

}  // namespace kube::config_internal
