#include "kube/rest/url.h"

namespace kube {

std::string EscapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~!$&'()*+,;=:@").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string GroupVersionPath(std::string_view group, std::string_view version) {
  std::string path = group.empty() ? "/api" : "/apis/" + EscapePathSegment(group);
  path += '/';
  path += EscapePathSegment(version);
  return path;
}

std::string ResourcePath(std::string_view group, std::string_view version, std::string_view ns,
                         std::string_view resource) {
  std::string path = GroupVersionPath(group, version);
  if (!ns.empty()) {
    path += "/namespaces/";
    path += EscapePathSegment(ns);
  }
  path += '/';
  path += EscapePathSegment(resource);
  return path;
}

}  // namespace kube
