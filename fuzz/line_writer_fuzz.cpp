// The line writer behind every followed container: container bytes, written in pieces of any
// size, become records. Whatever the bytes, each record is one line of output (valid JSON in the
// JSON format), carries the entry's fields, holds at most 65536 bytes of the input, and the
// records are exactly the input's lines: cut at line feeds and at every 65536 bytes without
// one, trailing carriage returns removed, the unterminated rest as a last record.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "support/context.h"
#include "support/json_text.h"
#include "support/line_writer.h"
#include "support/log.h"

namespace {

constexpr size_t kMax = support::LineWriter::kMaxRecordBytes;

// The messages the input must turn into.
std::vector<std::string_view> expectedRecords(std::string_view in) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\n') {
      out.push_back(in.substr(start, i - start));
      start = i + 1;
    } else if (i + 1 - start == kMax) {
      out.push_back(in.substr(start, kMax));
      start = i + 1;
    }
  }
  if (start < in.size()) out.push_back(in.substr(start));
  for (auto& r : out) {
    while (!r.empty() && r.back() == '\r') r.remove_suffix(1);
  }
  return out;
}

// A text as a JSON reader sees it after our writer wrote it (invalid UTF-8 reads as U+FFFD).
std::string asJsonReads(std::string_view s) {
  std::string quoted;
  support::AppendJsonString(quoted, s);
  return nlohmann::json::parse(quoted).get<std::string>();
}

std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const bool json = fdp.ConsumeBool();
  const bool quiet = fdp.ConsumeIntegralInRange(0, 15) == 0;  // level below the writer's
  const support::Fields fields = {{"pod", fdp.ConsumeRandomLengthString(64)},
                                  {"container", fdp.ConsumeRandomLengthString(64)},
                                  {"namespace", fdp.ConsumeRandomLengthString(64)}};

  const int fd = ::memfd_create("line-writer-fuzz", 0);
  FUZZ_CHECK(fd >= 0, "memfd_create");
  auto logger = support::Logger::New(
      fd, quiet ? support::Level::kWarning : support::Level::kInfo,
      json ? support::NewJsonFormatter() : support::NewTextFormatter(support::Colors::kNever));

  std::string input;
  {
    auto writer = logger->WithFields(fields).Writer(support::Level::kInfo);
    const auto ctx = support::Context::Background();
    while (fdp.remaining_bytes() > 0) {
      std::string piece;
      if (fdp.ConsumeIntegralInRange(0, 7) == 0) {
        // A long run of one byte: lines beyond the record limit without long inputs.
        piece.assign(fdp.ConsumeIntegralInRange<size_t>(1, 3 * kMax), fdp.ConsumeIntegral<char>());
      } else {
        piece = fdp.ConsumeBytesAsString(fdp.ConsumeIntegralInRange<size_t>(0, 512));
      }
      FUZZ_CHECK(writer->Write(ctx, piece).has_value(), "a write into an open writer failed");
      input += piece;
    }
  }  // closing the writer emits the rest and waits for its task

  const std::string output = readAll(fd);
  ::close(fd);
  const std::vector<std::string_view> want = expectedRecords(input);
  if (quiet) {
    FUZZ_CHECK(output.empty(), output);
    return 0;
  }

  std::vector<std::string_view> lines;
  for (size_t start = 0; start < output.size();) {
    size_t lf = output.find('\n', start);
    FUZZ_CHECK(lf != std::string::npos, "the output ends inside a record");
    lines.push_back(std::string_view(output).substr(start, lf - start));
    start = lf + 1;
  }
  FUZZ_CHECK(lines.size() == want.size(), std::to_string(lines.size()) + " records for " +
                                              std::to_string(want.size()) + " lines");
  if (!json) return 0;

  for (size_t i = 0; i < lines.size(); ++i) {
    FUZZ_CHECK(want[i].size() <= kMax, "a record longer than the limit");
    auto rec = nlohmann::json::parse(lines[i], nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(rec.is_object(), lines[i]);
    FUZZ_CHECK(rec.value("level", "") == "info", lines[i]);
    FUZZ_CHECK(rec.contains("time") && rec["time"].is_string(), lines[i]);
    FUZZ_CHECK(rec.contains("msg") && rec["msg"].is_string(), lines[i]);
    FUZZ_CHECK(rec["msg"].get<std::string>() == asJsonReads(want[i]), lines[i]);
    for (const auto& [name, value] : fields) {
      FUZZ_CHECK(rec.contains(name) && rec[name] == asJsonReads(value), lines[i]);
    }
  }
  return 0;
}
