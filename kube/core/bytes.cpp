/*
 * Converts raw bytes to padded base64 and back, and puts that text in and out of JSON strings for
 * Bytes. One alphabet serves both directions: the encoder indexes it, and a table derived from it
 * at compile time drives the decoder. Decoding stops at the first fault and returns an error with
 * an input position instead of partial output.
 */
#include "kube/core/bytes.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kube {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of the alphabet: 'Z' gives 25, and a byte outside the alphabet gives -1. The loop stops
// at 64, which keeps the literal's closing NUL out.
constexpr std::array<int8_t, 256> kDecodeTable = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Exact size, padding included: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Goes through unsigned char because a signed 0xFF would widen to 0xFFFFFFFF and spoil the
  // neighbouring bits.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = data.size() - i; rest > 0) {
    // Missing bytes count as zero bits: "f" gives 0x660000, whose top two groups are 25 and 32,
    // hence "Zg==".
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

support::Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Quantum of up to four symbols; positions are those of the input, line breaks included, so
  // that the error points where Go's decoder points.
  uint32_t acc = 0;
  int have = 0;
  size_t i = 0;
  auto illegal = [](size_t at) {
    return support::Errorf("illegal base64 data at input byte {}", at);
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '=') {
      // Padding ends the text: "xx==" or "xxx=".
      if (have < 2) return illegal(i);
      ++i;
      auto skipLineBreaks = [&] {
        while (i < text.size() && (text[i] == '\n' || text[i] == '\r')) ++i;
      };
      if (have == 2) {
        skipLineBreaks();
        // A lone '=' after two symbols is reported at the end of the text: "Zm9vZg=" fails at 7.
        if (i == text.size()) return illegal(text.size());
        if (text[i] != '=') return illegal(i - 1);
        ++i;
      }
      skipLineBreaks();
      if (i < text.size()) return illegal(i);
      if (have == 2) {
        // Two symbols hold 12 bits, of which the top 8 are the byte: "Zg" gives 1632, and 1632 >>
        // 4 is 102, 'f'.
        out += static_cast<char>(acc >> 4 & 0xFF);
      } else {
        out += static_cast<char>(acc >> 10 & 0xFF);
        out += static_cast<char>(acc >> 2 & 0xFF);
      }
      return out;
    }
    int8_t v = kDecodeTable[static_cast<unsigned char>(c)];
    if (v < 0) return illegal(i);
    acc = acc << 6 | static_cast<uint32_t>(v);
    ++have;
    ++i;
    if (have == 4) {
      out += static_cast<char>(acc >> 16 & 0xFF);
      out += static_cast<char>(acc >> 8 & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      have = 0;
    }
  }
  // A last quantum cut short is reported where it began.
  if (have != 0) return illegal(text.size() - static_cast<size_t>(have));
  return out;
}

void Bytes::EncodeJson(std::string& out) const {
  // No escaping is needed, as no base64 symbol is special in JSON.
  out += '"';
  out += Base64Encode(Data);
  out += '"';
}

support::Result<void> Bytes::DecodeJson(const nlohmann::json& j) {
  if (!j.is_string()) {
    return support::Errorf("json: cannot unmarshal {} into Go value of type []uint8",
                           j.type_name());
  }
  auto decoded = Base64Decode(j.get_ref<const std::string&>());
  if (!decoded) return decoded.error();
  // Assigned only after a full decode, so a failure leaves the old Data in place.
  Data = std::move(*decoded);
  return support::Ok();
}

}  // namespace kube
