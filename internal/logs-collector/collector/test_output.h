// Test helper: a logger writing JSON records into a temporary file, and ways to wait for them.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/context.h"
#include "support/log.h"

namespace collector::testing {

class LogCapture {
 public:
  LogCapture() {
    char tmpl[] = "/tmp/lc-log-XXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    logger_ = support::Logger::New(fd_, support::Level::kInfo, support::NewJsonFormatter());
  }
  ~LogCapture() {
    close(fd_);
    unlink(path_.c_str());
  }
  const std::shared_ptr<support::Logger>& Logger() const { return logger_; }

  // Every record written so far. The file is read while the logger may be writing to it, so
  // a last line without its line feed is a record still being written and is left for later.
  std::vector<nlohmann::json> Records() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    std::vector<nlohmann::json> out;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      if (end == start) continue;
      out.push_back(nlohmann::json::parse(text.begin() + static_cast<std::ptrdiff_t>(start),
                                          text.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    return out;
  }

  // Records whose message equals `msg`.
  std::vector<nlohmann::json> WithMessage(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    for (auto& r : Records()) {
      if (r.value("msg", "") == msg) out.push_back(r);
    }
    return out;
  }

  // Waits until `pred` holds for the records, checking as they arrive; false after `limit`.
  bool WaitFor(const std::function<bool(const std::vector<nlohmann::json>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    auto deadline = support::Clock::now() + limit;
    while (support::Clock::now() < deadline) {
      if (pred(Records())) return true;
      support::Context::Background().WaitFor(std::chrono::milliseconds(10));
    }
    return pred(Records());
  }

  // Container lines of one pod/container, in order.
  std::vector<std::string> Lines(const std::string& pod, const std::string& container) const {
    std::vector<std::string> out;
    for (auto& r : Records()) {
      if (r.value("pod", "") == pod && r.value("container", "") == container) {
        out.push_back(r.value("msg", ""));
      }
    }
    return out;
  }

 private:
  int fd_ = -1;
  std::string path_;
  std::shared_ptr<support::Logger> logger_;
};

}  // namespace collector::testing
