/*
 * Cuts a byte stream at line feeds and appends one formatted record per line to the caller's
 * string. An unfinished line waits in `partial_` for the next Feed or for Finish. The records of
 * one call share a time text, fetched when the first is made.
 */
#include "support/line_framer.h"

#include <algorithm>

namespace support {

// The view points into `text_` and holds until a later call rebuilds it.
std::string_view TimeText::Get(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  if (text_.empty() || secs != secs_) {
    text_.clear();
    AppendRfc3339Local(text_, t);
    secs_ = secs;
  }
  return text_;
}

std::string_view TrimCarriageReturns(std::string_view s) {
  while (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

void LineFramer::emit(std::string_view line, std::string& out) {
  const Logger& logger = *entry_.GetLogger();
  if (!logger.Enabled(level_)) return;
  if (now_.empty()) now_ = time_.Get(logger.Now());
  const size_t before = out.size();
  auto formatted = logger.GetFormatter().Format(
      entry_.Prepared(), Record{now_, level_, TrimCarriageReturns(line)}, logger.Fd(), out);
  if (!formatted) {
    // Drops whatever the failed Format appended, keeping the earlier records.
    out.resize(before);
    Logger::ReportFormatFailure(formatted.error());
  }
}

size_t LineFramer::Feed(std::string_view bytes, std::string& out, size_t limit) {
  constexpr size_t kMax = LineWriter::kMaxRecordBytes;
  now_ = {};
  size_t used = 0;
  // The limit is checked between records, so the last one may overshoot it.
  while (used < bytes.size() && out.size() < limit) {
    const std::string_view rest = bytes.substr(used);
    // `partial_` is shorter than kMax here, so the window is at least one byte.
    const size_t window = std::min(rest.size(), kMax - partial_.size());
    const size_t lf = rest.substr(0, window).find('\n');
    if (partial_.empty()) {
      if (lf != std::string_view::npos) {
        emit(rest.substr(0, lf), out);
        used += lf + 1;
      } else if (window == kMax) {
        emit(rest.substr(0, kMax), out);
        used += kMax;
      } else {
        // The window was all of `rest`, so nothing is left unsearched.
        partial_.assign(rest);
        used += rest.size();
      }
      continue;
    }
    const bool ended = lf != std::string_view::npos;
    const size_t take = ended ? lf : window;
    partial_.append(rest.data(), take);
    used += take + (ended ? 1 : 0);
    if (ended || partial_.size() == kMax) {
      emit(partial_, out);
      partial_.clear();
      // A long line's memory goes back; a short partial line's stays for the next one.
      if (partial_.capacity() > 16 * 1024) std::string().swap(partial_);
    }
  }
  return used;
}

void LineFramer::Finish(std::string& out) {
  if (partial_.empty()) return;
  now_ = {};
  emit(partial_, out);
  partial_.clear();
  if (partial_.capacity() > 16 * 1024) std::string().swap(partial_);
}

}  // namespace support
