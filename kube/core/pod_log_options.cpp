#include "kube/core/pod_log_options.h"

// The codecs of the kinds declared with KUBE_CODEC_EXTERN, compiled here once.
KUBE_CODEC_INSTANTIATE(kube::PodLogOptions);

namespace kube {

QueryParams PodLogOptions::ToQuery() const {
  QueryParams q;
  if (!Container.empty()) q.emplace_back("container", Container);
  if (Follow) q.emplace_back("follow", "true");
  if (InsecureSkipTLSVerifyBackend) q.emplace_back("insecureSkipTLSVerifyBackend", "true");
  if (LimitBytes) q.emplace_back("limitBytes", std::to_string(*LimitBytes));
  if (Previous) q.emplace_back("previous", "true");
  if (SinceSeconds) q.emplace_back("sinceSeconds", std::to_string(*SinceSeconds));
  // A zero time set on purpose still goes out, with an empty value, as the Go client sends it.
  if (SinceTime) q.emplace_back("sinceTime", SinceTime->IsZero() ? "" : FormatRFC3339(*SinceTime));
  if (Stream) q.emplace_back("stream", *Stream);
  if (TailLines) q.emplace_back("tailLines", std::to_string(*TailLines));
  if (Timestamps) q.emplace_back("timestamps", "true");
  return q;
}

namespace {

void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace

std::string EncodeQuery(const QueryParams& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    appendEscaped(out, name);
    out += '=';
    appendEscaped(out, value);
  }
  return out;
}

}  // namespace kube
