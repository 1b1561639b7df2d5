/*
 * Checks time parsing, the plugin exchange in both directions and the base64 helpers from
 * file_util.h. Most tests walk a table of inputs, with SCOPED_TRACE naming the one that failed.
 * Accepted answers are compared field by field, while refused ones are matched on their message,
 * which must also leave out the marker "secret-tok" that stands in for a credential.
 */
#include "kube/config/exec_credential.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kube/config/file_util.h"

namespace kube {
namespace {

using std::chrono::system_clock;
using ::testing::HasSubstr;
using ::testing::Not;

// The sum is in nanoseconds, and the explicit cast lets it compile for a clock with coarser ticks
// too.
system_clock::time_point unixTime(int64_t secs, int64_t nanos = 0) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

TEST(Rfc3339Test, Forms) {
  struct Case {
    const char* text;
    system_clock::time_point want;
  };
  // The third and fourth cases share the second 1709209845, since 14:30:45 at +02:00 is 12:30:45
  // UTC. In the last, 19:00 at -05:00 crosses midnight into 1970 and gives 0.
  for (const Case& c :
       {Case{"1970-01-01T00:00:00Z", unixTime(0)},
        Case{"2030-01-01T00:00:00Z", unixTime(1893456000)},
        Case{"2024-02-29T12:30:45.5Z", unixTime(1709209845, 500000000)},
        Case{"2024-02-29T14:30:45.123456789+02:00", unixTime(1709209845, 123456789)},
        Case{"1969-12-31T19:00:00-05:00", unixTime(0)}}) {
    SCOPED_TRACE(c.text);
    auto t = ParseRfc3339(c.text);
    // ASSERT stops the test here, because the next line dereferences t.
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(*t, c.want);
  }
  // Beyond the clock's range (about 1678 to 2262) a time stands at the clock's ends.
  EXPECT_EQ(ParseRfc3339("9999-12-31T23:59:59Z"), std::chrono::system_clock::time_point::max());
  // The largest 64-bit count is 9223372036 seconds and 854775807 nanoseconds, which is
  // 23:47:16.854775807 on this day. One whole second later than :16 overflows and is held at the
  // end; the exact last value, next, converts without overflow.
  EXPECT_EQ(ParseRfc3339("2262-04-11T23:47:17Z"), std::chrono::system_clock::time_point::max());
  EXPECT_EQ(ParseRfc3339("2262-04-11T23:47:16.854775807Z"), unixTime(9223372036, 854775807));
  // The offset moves this to 01:00 UTC, still inside year 0, so it is accepted and then held at
  // the clock's lower end. With +01:00 it would fall before year 0 and be refused, as the list
  // below expects.
  EXPECT_EQ(ParseRfc3339("0000-01-01T00:00:00-01:00"),
            std::chrono::system_clock::time_point::min());
  // The clock starts about 0.145 seconds after this second, so the product overflows with secs
  // negative and min() is returned.
  EXPECT_EQ(ParseRfc3339("1677-09-21T00:12:43Z"), std::chrono::system_clock::time_point::min());
  // Offsets that carry the instant outside years 0 to 9999 in UTC are refused, as in the records.
  for (const char* bad :
       {"", "2030-01-01", "2030-01-01 00:00:00Z", "2030-01-01T00:00:00", "2023-02-29T00:00:00Z",
        "2030-13-01T00:00:00Z", "2030-01-01T24:00:00Z", "2030-01-01T00:00:00.Z",
        "2030-01-01T00:00:00+0100", "2030-01-01T00:00:00Zjunk", "0000-01-01T00:00:00+01:00",
        "9999-12-31T23:59:59.999999999-23:59"}) {
    // Among these, 2023 has no 29 February, ".Z" has a point without digits, and "+0100" lacks the
    // colon. The last one, at -23:59, lands in year 10000.
    SCOPED_TRACE(bad);
    auto t = ParseRfc3339(bad);
    ASSERT_FALSE(t);
    EXPECT_THAT(t.error().Message(), HasSubstr("as RFC 3339"));
  }
}

TEST(ExecCredentialTest, AnswersThatAreAccepted) {
  auto token = ParseExecCredential(
      R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential",
          "status":{"token":"abc","expirationTimestamp":"2030-01-01T00:00:00Z"}})",
      kExecApiV1);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(token->token, "abc");
  // The optional is compared with a plain time, so an unset expiration fails here as well.
  EXPECT_EQ(token->expiration, unixTime(1893456000));

  // The "spec" member is never looked at, and a null expirationTimestamp counts as absent.
  auto pair = ParseExecCredential(
      R"({"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","spec":{},
          "status":{"clientCertificateData":"CERT","clientKeyData":"KEY","expirationTimestamp":null}})",
      kExecApiV1beta1);
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_EQ(pair->token, "");
  EXPECT_EQ(pair->client_certificate_data, "CERT");
  EXPECT_EQ(pair->client_key_data, "KEY");
  EXPECT_FALSE(pair->expiration);
}

// Bad answers fail with a message that names the fault and never repeats the credentials.
TEST(ExecCredentialTest, BadAnswers) {
  struct Case {
    std::string out;
    std::string want;
  };
  // Shared by the cases that must get past the version check; each adds its own braces and
  // remaining members.
  const std::string v1 = R"("apiVersion":"client.authentication.k8s.io/v1")";
  // Each answer is good enough to pass the checks ahead of the one it aims at; the token with a
  // line break, for instance, has a valid version, kind and status. Its \r\n stands in a raw
  // string, so it is a JSON escape that becomes real CR and LF only when parsed.
  const std::vector<Case> cases = {
      {R"({"status":{"token":"secret-tok)", "decoding stdout: invalid JSON at byte"},
      {"secret-tok", "decoding stdout: invalid JSON at byte"},
      {R"(["secret-tok"])", "decoding stdout: not a JSON object"},
      {R"({"kind":"ExecCredential","status":{"token":"secret-tok"}})",
       "decoding stdout: apiVersion is missing"},
      {R"({"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential",
           "status":{"token":"secret-tok"}})",
       "exec plugin is configured to use API version client.authentication.k8s.io/v1, plugin "
       "returned version \"client.authentication.k8s.io/v1beta1\""},
      {"{" + v1 + R"(,"status":{"token":"secret-tok"}})", "decoding stdout: kind is missing"},
      {"{" + v1 + R"(,"kind":"Secret","status":{"token":"secret-tok"}})",
       "decoding stdout: unexpected kind \"Secret\", expected \"ExecCredential\""},
      {"{" + v1 + R"(,"kind":"ExecCredential"})", "exec plugin didn't return a status field"},
      {"{" + v1 + R"(,"kind":"ExecCredential","status":{}})",
       "exec plugin didn't return a token or cert/key pair"},
      {"{" + v1 + R"(,"kind":"ExecCredential","status":{"clientKeyData":"secret-tok"}})",
       "exec plugin returned only certificate or key, not both"},
      {"{" + v1 + R"(,"kind":"ExecCredential","status":{"token":12}})",
       "decoding stdout: status.token is not a string"},
      {"{" + v1 + R"(,"kind":"ExecCredential","status":{"token":"secret-tok\r\nX-Evil: 1"}})",
       "exec plugin returned a token with characters not allowed in a header"},
      {"{" + v1 +
           R"(,"kind":"ExecCredential","status":{"token":"secret-tok","expirationTimestamp":"soon"}})",
       "decoding stdout: status.expirationTimestamp: parsing time \"soon\" as RFC 3339"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    auto r = ParseExecCredential(c.out, kExecApiV1);
    ASSERT_FALSE(r);
    // A substring match leaves the byte position of a JSON fault unpinned.
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want));
    EXPECT_THAT(r.error().Message(), Not(HasSubstr("secret-tok")));
  }
}

TEST(ExecCredentialTest, ExecInfo) {
  ExecConfig exec;
  exec.api_version = std::string(kExecApiV1);
  RestConfig cluster;
  cluster.host = "https://k.example:6443";
  cluster.ca_data = "PEM <CA>";
  cluster.tls_server_name = "api.example";
  cluster.proxy_url = "http://proxy:3128";
  // Set only so that the last check can show it does not reach the plugin's input.
  cluster.bearer_token = "never-sent";

  // The cluster is filled in but provide_cluster_info has not been set yet, so none of it may
  // appear. Comparing the whole text also fixes the order of the members.
  EXPECT_EQ(ExecInfoJson(exec, cluster, false),
            R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1",)"
            R"("spec":{"interactive":false}})");

  exec.provide_cluster_info = true;
  // Parsing the result proves the joined fragments form valid JSON with the cluster object
  // present.
  auto info = nlohmann::json::parse(ExecInfoJson(exec, cluster, false));
  EXPECT_EQ(info["spec"]["interactive"], false);
  const auto& c = info["spec"]["cluster"];
  EXPECT_EQ(c["server"], "https://k.example:6443");
  EXPECT_EQ(c["tls-server-name"], "api.example");
  EXPECT_EQ(c["proxy-url"], "http://proxy:3128");
  // When insecure is not set, the member is left out rather than written as false.
  EXPECT_FALSE(c.contains("insecure-skip-tls-verify"));
  EXPECT_EQ(config_internal::DecodeBase64(c["certificate-authority-data"].get<std::string>()),
            "PEM <CA>");
  EXPECT_THAT(info.dump(), Not(HasSubstr("never-sent")));
}

TEST(Base64Test, RoundTripAndFaults) {
  // Lengths 0 to 4 cover every remainder modulo 3. The last string needs its explicit length
  // because it starts with a NUL, and its 0xff byte would expose sign extension in the encoder.
  for (const std::string& s :
       std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    auto back = config_internal::DecodeBase64(config_internal::EncodeBase64(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
  // Line breaks are skipped between quanta and after the padding: "YWJj" gives "abc" and "ZA=="
  // gives "d".
  EXPECT_EQ(config_internal::DecodeBase64("YWJj\nZA==\r\n").value(), "abcd");
  // In order: an unfinished quantum, padding after a single sextet, data after complete padding, a
  // sextet after '=', and a blank, which is not skipped as line breaks are.
  for (const char* bad : {"YWJ", "Y===", "YQ==YQ==", "YW=j", "YW Jj"}) {
    SCOPED_TRACE(bad);
    auto r = config_internal::DecodeBase64(bad);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr("illegal base64 data at input byte"));
  }
}

}  // namespace
}  // namespace kube
