// Line times cut off a log stream, and a stream opened again after a break handing on every line
// exactly once, wherever it broke and however the bytes were split.
#include "internal/logs-collector/operations/timestamped_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace operations {
namespace {

TEST(ParseLineTime, KubeletForms) {
  struct Case {
    std::string text;
    TimeParse want;
    int64_t sec = 0;
    int32_t nsec = 0;
    size_t len = 0;
  };
  const Case cases[] = {
      {"2024-01-02T03:04:05.123456789Z x", TimeParse::kFound, 1704164645, 123456789, 31},
      {"2024-01-02T03:04:05.1234Z x", TimeParse::kFound, 1704164645, 123400000, 26},
      {"2024-01-02T03:04:05Z ", TimeParse::kFound, 1704164645, 0, 21},
      {"2024-01-02T03:04:05+01:00 x", TimeParse::kFound, 1704161045, 0, 26},
      {"2024-01-02T05:04:05.5+02:00 x", TimeParse::kFound, 1704164645, 500000000, 28},
      {"2024-01-01T22:04:05-05:00 x", TimeParse::kFound, 1704164645, 0, 26},
      {"1969-12-31T23:59:59.000000001Z x", TimeParse::kFound, -1, 1, 31},
      {"2024-02-29T00:00:00Z x", TimeParse::kFound, 1709164800, 0, 21},
      // Cut anywhere inside the shape: more bytes are needed to tell.
      {"2", TimeParse::kNeedMore},
      {"2024-01-02T03:04", TimeParse::kNeedMore},
      {"2024-01-02T03:04:05", TimeParse::kNeedMore},
      {"2024-01-02T03:04:05.12", TimeParse::kNeedMore},
      {"2024-01-02T03:04:05.12Z", TimeParse::kNeedMore},
      {"2024-01-02T03:04:05+01:0", TimeParse::kNeedMore},
      // Not a time: the line is taken as it is.
      {"", TimeParse::kNeedMore},
      {"hello", TimeParse::kNone},
      {"2024-01-02 03:04:05Z x", TimeParse::kNone},
      {"2024-01-02T03:04:05.Z x", TimeParse::kNone},
      {"2024-01-02T03:04:05.1234567891Z x", TimeParse::kNone},
      {"2024-01-02T03:04:05Zx", TimeParse::kNone},
      {"2024-13-02T03:04:05Z x", TimeParse::kNone},
      {"2024-13-02T03:04:05.5Z x", TimeParse::kNone},
      {"2024-01-02T24:04:05Z x", TimeParse::kNone},
      {"2024-01-02T03:04:05+24:00 x", TimeParse::kNone},
  };
  // Read on their own, and one after the other through one cache, which then holds the date of
  // the case before (most cases share it; some share it and then break the shape after it).
  LineTimeCache cache;
  for (LineTimeCache* through : {static_cast<LineTimeCache*>(nullptr), &cache}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text + (through != nullptr ? " (cached)" : ""));
      LineTime t;
      size_t len = 0;
      ASSERT_EQ(ParseLineTime(c.text, t, len, through), c.want);
      if (c.want != TimeParse::kFound) continue;
      EXPECT_EQ(t.sec, c.sec);
      EXPECT_EQ(t.nsec, c.nsec);
      EXPECT_EQ(len, c.len);
    }
  }
}

// A container's log as the server keeps it: lines with their times.
struct Line {
  std::string time;  // as the server writes it
  std::string text;  // the line's bytes after the time, line feed included (or not, at the end)
};

LineTime timeOf(const Line& l) {
  LineTime t;
  size_t len = 0;
  std::string prefixed = l.time + " ";
  EXPECT_EQ(ParseLineTime(prefixed, t, len), TimeParse::kFound) << l.time;
  return t;
}

// The stream the server sends for lines since `since` (all without it); `whole_seconds` drops
// the fraction of `since` first, as a server that reads the time with whole seconds does.
std::string stream(const std::vector<Line>& log, std::optional<LineTime> since,
                   bool whole_seconds) {
  if (since && whole_seconds) since->nsec = 0;
  std::string out;
  for (const auto& l : log) {
    if (since && timeOf(l) < *since) continue;
    out += l.time + " " + l.text;
  }
  return out;
}

std::string stripped(const std::vector<Line>& log) {
  std::string out;
  for (const auto& l : log) out += l.text;
  return out;
}

// Feeds `bytes` in pieces of `piece` bytes with `room` bytes of output at a time, keeping what
// Feed leaves for the next piece as a reader does; `end` marks a clean end of the stream.
std::string feed(TimestampedLines& lines, const std::string& bytes, size_t piece, size_t room,
                 bool end) {
  std::string out, held;
  std::vector<char> buf(room);
  size_t pos = 0;
  while (true) {
    const bool last = pos >= bytes.size();
    if (!last) {
      held += bytes.substr(pos, piece);
      pos += piece;
    }
    while (true) {
      auto fed = lines.Feed(held, buf.data(), buf.size(), last && end);
      out.append(buf.data(), fed.out);
      held.erase(0, fed.in);
      if (lines.GapPending()) {
        lines.TakeGap();
        continue;
      }
      if (fed.in == 0 && fed.out == 0) break;
    }
    if (last) break;
  }
  return out;
}

std::vector<Line> fixture() {
  return {
      {"2024-01-02T03:04:05.100000000Z", "one\n"},
      {"2024-01-02T03:04:05.100000000Z", "two, same time\n"},
      {"2024-01-02T03:04:05.1Z", "three, same time trimmed\n"},
      {"2024-01-02T03:04:05.25Z", "crlf\r\n"},
      {"2024-01-02T03:04:05.25Z", "\n"},
      {"2024-01-02T03:04:05.25Z", "a lone \r inside\n"},
      {"2024-01-02T03:04:06Z", "next second\n"},
      {"2024-01-02T03:04:06.000000001Z", "2024-01-02T03:04:06Z looks like a time\n"},
      {"2024-01-02T03:04:06.000000001Z", "unterminated at the end"},
  };
}

TEST(TimestampedLines, TimesAreCutOffHoweverTheBytesAreSplit) {
  const auto log = fixture();
  const std::string bytes = stream(log, std::nullopt, false);
  for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{31}, bytes.size()}) {
    for (size_t room : {size_t{1}, size_t{5}, size_t{4096}}) {
      SCOPED_TRACE(testing::Message() << "piece " << piece << " room " << room);
      TimestampedLines lines;
      EXPECT_EQ(feed(lines, bytes, piece, room, true), stripped(log));
      EXPECT_EQ(lines.Lines(), log.size() - 1);
    }
  }
}

TEST(TimestampedLines, LinesWithoutATimePassAsTheyAre) {
  TimestampedLines lines;
  EXPECT_EQ(feed(lines, "plain\n2024-01-02T03:04:05Z x\n2024\n", 3, 64, true), "plain\nx\n2024\n");
  TimestampedLines end;
  EXPECT_EQ(feed(end, "2024-01-02T03:04:05Z x\n2024-01-0", 5, 64, true), "x\n2024-01-0");
}

// The stream breaks after any byte; opened again from the time Resume gives, the lines come out
// exactly once, whether the server reads the time to the nanosecond or to the second, and a line
// broken in the middle is completed.
TEST(TimestampedLines, AReopenedStreamHandsOnEveryLineOnce) {
  std::vector<Line> log = fixture();
  log.back().text += "\n";
  log.push_back({"2024-01-02T03:04:07Z", std::string(70000, 'L') + "\n"});  // longer than a record
  log.push_back({"2024-01-02T03:04:07Z", "after the long one\n"});
  const std::string first = stream(log, std::nullopt, false);
  for (bool whole_seconds : {false, true}) {
    for (size_t cut = 0; cut <= first.size();
         cut += (cut > 400 && cut < first.size() - 100) ? 997 : 1) {
      SCOPED_TRACE(testing::Message() << "cut after " << cut << " whole seconds " << whole_seconds);
      TimestampedLines lines;
      std::string out = feed(lines, first.substr(0, cut), 509, 4096, false);
      auto since = lines.Resume();
      out += feed(lines, stream(log, since, whole_seconds), 509, 4096, true);
      ASSERT_EQ(out, stripped(log));
      EXPECT_FALSE(lines.GapPending());
    }
  }
}

TEST(TimestampedLines, BrokenTwiceBeforeAnythingNewCame) {
  const auto log = fixture();
  const std::string all = stream(log, std::nullopt, false);
  TimestampedLines lines;
  const size_t cut = all.find("next second") + 4;
  std::string out = feed(lines, all.substr(0, cut), 64, 4096, false);
  auto since = lines.Resume();
  const std::string again = stream(log, since, true);
  out += feed(lines, again.substr(0, 40), 64, 4096, false);  // still among the dropped lines
  since = lines.Resume();
  out += feed(lines, stream(log, since, true), 64, 4096, true);
  EXPECT_EQ(out, stripped(log));
}

// The server no longer has the lines the new stream should start with: the span is reported,
// a line handed on in part is ended, and the rest goes on, whether the same stream is read on or
// is closed at the gap's first line and the log opened again from there.
TEST(TimestampedLines, LinesTheServerNoLongerHasAreAGap) {
  const std::vector<Line> log = {
      {"2024-01-02T03:04:05Z", "kept\n"},
      {"2024-01-02T03:04:06Z", "handed on in part\n"},
      {"2024-01-02T03:04:07Z", "lost\n"},
      {"2024-01-02T03:04:08.5Z", "later\n"},
      {"2024-01-02T03:04:08.5Z", "later, same time\n"},
      {"2024-01-02T03:04:09Z", "last\n"},
  };
  const std::string all = stream(log, std::nullopt, false);
  const std::vector<Line> rest(log.begin() + 3, log.end());  // the server dropped the first three
  const std::string after = "later\nlater, same time\nlast\n";
  struct Case {
    const char* name;
    size_t cut;  // bytes of the first stream read
    std::string before;  // what was handed on before the gap
  };
  const Case cases[] = {
      {"whole lines", all.find("handed"), "kept\n"},
      {"a line in part", all.find("in part"), "kept\nhanded on \n"},
  };
  for (const auto& c : cases) {
    for (bool reopen : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (reopen ? ", opened again" : ", read on"));
      TimestampedLines lines;
      std::vector<char> buf(4096);
      std::string out = feed(lines, all.substr(0, c.cut), 4096, 4096, false);
      auto since = lines.Resume();
      ASSERT_TRUE(since);
      EXPECT_EQ(since->sec % 60, 5);
      const std::string again = stream(rest, since, false);
      auto fed = lines.Feed(again, buf.data(), buf.size(), true);
      EXPECT_EQ(fed.in, 0u);
      auto gap = lines.TakeGap();
      ASSERT_TRUE(gap);
      EXPECT_EQ(gap->first.sec % 60, 5);
      EXPECT_EQ(gap->second.sec % 60, 8);
      if (reopen) {
        const LineTime from = lines.ResumeAfterGap();
        EXPECT_EQ(from.sec % 60, 8);
        EXPECT_EQ(from.nsec, 500000000);
        out += feed(lines, stream(rest, from, true), 7, 4096, true);
      } else {
        out += feed(lines, again, 4096, 4096, true);
      }
      EXPECT_EQ(out, c.before + after);
      EXPECT_FALSE(lines.GapPending());
    }
  }
}

// The stream opened again after a break brought another instance's log (the container restarted
// meanwhile): the gap it showed is taken back, and the old instance's log opened once more from
// the same point brings the rest of its lines exactly once.
TEST(TimestampedLines, AGapFromAnotherInstancesLogIsTakenBack) {
  const std::vector<Line> old_log = {
      {"2024-01-02T03:04:05Z", "one\n"},
      {"2024-01-02T03:04:06Z", "two\n"},
      {"2024-01-02T03:04:06Z", "two, same time\n"},
      {"2024-01-02T03:04:06.5Z", "three, cut in part\n"},
      {"2024-01-02T03:04:07Z", "four\n"},
  };
  const std::vector<Line> new_log = {{"2024-01-02T03:04:09Z", "new one\n"}};
  const std::string all = stream(old_log, std::nullopt, false);
  for (size_t cut : {all.find("two, same"), all.find("cut in part")}) {
    SCOPED_TRACE(testing::Message() << "cut after " << cut);
    TimestampedLines lines;
    std::vector<char> buf(4096);
    std::string out = feed(lines, all.substr(0, cut), 4096, 4096, false);
    const auto since = lines.Resume();
    auto fed = lines.Feed(stream(new_log, since, true), buf.data(), buf.size());
    EXPECT_EQ(fed.out, 0u);
    ASSERT_TRUE(lines.GapPending());
    lines.RetractGap();
    EXPECT_FALSE(lines.GapPending());
    const auto again = lines.Resume();
    ASSERT_TRUE(again);
    ASSERT_TRUE(since);
    EXPECT_EQ(*again, *since);
    out += feed(lines, stream(old_log, again, true), 5, 4096, true);
    EXPECT_EQ(out, stripped(old_log));
    EXPECT_FALSE(lines.GapPending());
    lines.Reset();
    EXPECT_EQ(feed(lines, stream(new_log, std::nullopt, false), 64, 4096, true), "new one\n");
  }
}

TEST(TimestampedLines, NothingHandedOnMeansTheWholeLogAgain) {
  TimestampedLines lines;
  EXPECT_EQ(feed(lines, "2024-01-02T03:04:0", 64, 64, false), "");
  EXPECT_FALSE(lines.Resume());
  EXPECT_EQ(feed(lines, "2024-01-02T03:04:05Z a\n", 64, 64, true), "a\n");
}

}  // namespace
}  // namespace operations
