/*
 * Writes the JSON a credential plugin is given and decodes the JSON it prints back.
 * ParseExecCredential checks the outer object first (apiVersion, kind, status), then reads the
 * status strings, tests them against each other, and hands a non-empty expiry to ParseRfc3339,
 * which turns it into a clock time. Decoding stops at the first fault and returns it as an error.
 * Plugin values quoted in messages pass through shown, which escapes and shortens them. No state
 * is kept between calls.
 */
#include "kube/config/exec_credential.h"

#include <chrono>
#include <cstdint>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kube/config/file_util.h"
#include "support/json_text.h"

namespace kube {
namespace {

using config_internal::EncodeBase64;
using config_internal::IsHeaderSafe;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so a leap day falls at its end and cannot shift later months.
  // January and February therefore belong to the year before.
  y -= m <= 2;
  // Integer division truncates toward zero, so negative years are lowered by 399 first to round
  // down. January of year 0 arrives here as y = -1 and gets era -1, yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 gives the days before it: 0 for March, 31 for
  // April, 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 is
  // 719468, so the result is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A short, printable rendering of a value the plugin sent, for messages about its shape.
std::string shown(std::string_view s) {
  std::string out;
  support::AppendJsonString(out, s.substr(0, 64));
  // The appended text ends in a closing quote; inserting one place before the end puts the dots
  // inside it.
  if (s.size() > 64) out.insert(out.size() - 1, "...");
  return out;
}

support::Result<std::string> optionalString(const nlohmann::json& obj, const char* key,
                                            std::string_view where) {
  // A missing member, a null and "" all come back as an empty string, so callers test empty() and
  // cannot tell them apart. Any other type is an error, named by `where` and `key` but without its
  // value.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return support::Errorf("decoding stdout: {}{} is not a string", where, key);
  return it->get<std::string>();
}

}  // namespace

support::Result<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view text) {
  auto fail = [&] { return support::Errorf("parsing time {} as RFC 3339", shown(text)); };
  size_t i = 0;
  // Reads exactly n ASCII digits at the cursor i, which moves only on success. After a failure v
  // may hold a partial number.
  auto digits = [&](size_t n, int64_t& v) {
    if (i + n > text.size()) return false;
    v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = text[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    return true;
  };
  auto expect = [&](char c) {
    if (i >= text.size() || text[i] != c) return false;
    ++i;
    return true;
  };
  int64_t year, month, day, hour, minute, second;
  // The chain runs left to right and each step moves i, so the order of the calls is the format
  // itself. The six numbers are set only when the whole chain succeeds.
  if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day) ||
      !expect('T') || !digits(2, hour) || !expect(':') || !digits(2, minute) || !expect(':') ||
      !digits(2, second)) {
    return fail();
  }
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // This has to precede the table lookup below, which month indexes.
  if (month < 1 || month > 12) return fail();
  int64_t month_days = kMonthDays[month - 1] + (month == 2 && isLeap(year) ? 1 : 0);
  // The upper limits leave out 24:00:00 and a leap second written as :60.
  if (day < 1 || day > month_days || hour > 23 || minute > 59 || second > 59) return fail();
  int64_t nanos = 0;
  if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
    ++i;
    size_t start = i;
    // The weight in nanoseconds of the first fraction digit: ".5" gives 500000000. After nine
    // digits scale reaches 0, so further digits are read but add nothing.
    int64_t scale = 100000000;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      nanos += (text[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return fail();
  }
  int64_t offset = 0;
  // The branch is empty because expect has already stepped over the 'Z' and offset is 0.
  if (expect('Z')) {
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int sign = text[i] == '-' ? -1 : 1;
    ++i;
    int64_t oh, om;
    if (!digits(2, oh) || !expect(':') || !digits(2, om) || oh > 23 || om > 59) return fail();
    // The offset is subtracted below to reach UTC: 14:30:45+02:00 becomes 12:30:45.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return fail();
  }
  if (i != text.size()) return fail();
  int64_t secs = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
                     86400 +
                 hour * 3600 + minute * 60 + second - offset;
  // An offset can carry the instant past year 9999 or before year 0, where the time can no
  // longer be written in this form; such a text is refused as the records' parser refuses it.
  if (secs < daysFromCivil(0, 1, 1) * 86400 || secs > daysFromCivil(9999, 12, 31) * 86400 + 86399) {
    return fail();
  }
  // The clock counts nanoseconds in 64 bits, about 292 years either side of 1970; a plugin may
  // well write "9999-12-31T23:59:59Z" for a credential that never expires. Times beyond the
  // clock's range stand at its ends, which compare the same way against any time we can have.
  using Clock = std::chrono::system_clock;
  // ns is handed to the clock as a raw tick count, which is right only if a tick is one
  // nanosecond.
  static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>);
  int64_t ns = 0;
  if (__builtin_mul_overflow(secs, int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, nanos, &ns)) {
    return secs < 0 ? Clock::time_point::min() : Clock::time_point::max();
  }
  return Clock::time_point(Clock::duration(ns));
}

std::string ExecInfoJson(const ExecConfig& exec, const RestConfig& cluster, bool interactive) {
  // The fragments are joined by hand, so their commas matter: the cluster object ends in "},"
  // because "interactive" always follows it, and that last fragment closes both spec and the
  // document. Variable strings go through AppendJsonString for quoting.
  std::string out = R"({"kind":"ExecCredential","apiVersion":)";
  support::AppendJsonString(out, exec.api_version);
  out += R"(,"spec":{)";
  if (exec.provide_cluster_info) {
    out += R"("cluster":{"server":)";
    support::AppendJsonString(out, cluster.host);
    if (!cluster.tls_server_name.empty()) {
      out += R"(,"tls-server-name":)";
      support::AppendJsonString(out, cluster.tls_server_name);
    }
    if (cluster.insecure) out += R"(,"insecure-skip-tls-verify":true)";
    if (!cluster.ca_data.empty()) {
      out += R"(,"certificate-authority-data":)";
      support::AppendJsonString(out, EncodeBase64(cluster.ca_data));
    }
    if (!cluster.proxy_url.empty()) {
      out += R"(,"proxy-url":)";
      support::AppendJsonString(out, cluster.proxy_url);
    }
    out += "},";
  }
  out += interactive ? R"("interactive":true}})" : R"("interactive":false}})";
  return out;
}

support::Result<ExecCredentialStatus> ParseExecCredential(std::string_view out,
                                                          std::string_view api_version) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(out);
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's own message quotes the text around the fault: the credentials, maybe.
    return support::Errorf("decoding stdout: invalid JSON at byte {}", e.byte);
  }
  if (!doc.is_object()) return support::Error("decoding stdout: not a JSON object");

  auto version = optionalString(doc, "apiVersion", "");
  if (!version) return version.error();
  if (version->empty()) return support::Error("decoding stdout: apiVersion is missing");
  // The match is exact: a v1beta1 answer is refused when v1 is configured, even though both
  // versions are known here.
  if (*version != api_version) {
    return support::Errorf(
        "exec plugin is configured to use API version {}, plugin returned version {}", api_version,
        shown(*version));
  }
  auto kind = optionalString(doc, "kind", "");
  if (!kind) return kind.error();
  if (kind->empty()) return support::Error("decoding stdout: kind is missing");
  if (*kind != "ExecCredential") {
    return support::Errorf("decoding stdout: unexpected kind {}, expected \"ExecCredential\"",
                           shown(*kind));
  }

  auto status_it = doc.find("status");
  if (status_it == doc.end() || status_it->is_null()) {
    return support::Error("exec plugin didn't return a status field");
  }
  if (!status_it->is_object()) return support::Error("decoding stdout: status is not an object");
  // A reference into doc, which must stay alive and unchanged while status is read.
  const auto& status = *status_it;

  ExecCredentialStatus result;
  auto token = optionalString(status, "token", "status.");
  if (!token) return token.error();
  auto cert = optionalString(status, "clientCertificateData", "status.");
  if (!cert) return cert.error();
  auto key = optionalString(status, "clientKeyData", "status.");
  if (!key) return key.error();
  auto expiry = optionalString(status, "expirationTimestamp", "status.");
  if (!expiry) return expiry.error();

  // A token alone, a complete pair, or both together are accepted; the next test refuses half a
  // pair, even beside a token.
  if (token->empty() && cert->empty() && key->empty()) {
    return support::Error("exec plugin didn't return a token or cert/key pair");
  }
  if (cert->empty() != key->empty()) {
    return support::Error("exec plugin returned only certificate or key, not both");
  }
  // A CR or LF in the token could end the header line early and begin another. An empty token
  // passes, as a certificate pair needs none.
  if (!IsHeaderSafe(*token)) {
    return support::Error("exec plugin returned a token with characters not allowed in a header");
  }
  // A missing, null or empty timestamp leaves expiration unset rather than failing.
  if (!expiry->empty()) {
    auto tp = ParseRfc3339(*expiry);
    if (!tp) return support::Wrap(tp.error(), "decoding stdout: status.expirationTimestamp");
    result.expiration = *tp;
  }
  result.token = std::move(*token);
  result.client_certificate_data = std::move(*cert);
  result.client_key_data = std::move(*key);
  return result;
}

}  // namespace kube
