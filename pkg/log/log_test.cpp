/*
 * Drives loggers and handlers against an in-memory writer and checks the text lines that come out.
 * A record starts in a Logger, or is built by hand, and goes into a TextHandler, which formats it
 * and passes the line to the CaptureWriter behind it, where the test reads it back. Hand-built
 * records fix the time, so whole lines can be compared; records from a Logger carry the moment of
 * the call, so those tests match a pattern or substring or cut the time off. Tests of the
 * process-wide default share global state, which their fixture saves and puts back.
 */
#include "pkg/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/time.h"
#include "pkg/log/text_handler.h"
#include "pkg/log/writer.h"

namespace quirn::log {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Stores the data of one Write call as one element, so lines.size() counts writes, not newline
// characters. The mutex covers writes from several threads; a test may read lines without it only
// while no other thread is logging.
class CaptureWriter : public Writer {
 public:
  Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu);
    // Fails before storing, so a refused write leaves lines as it was.
    if (fail) return Fail("disk full");
    lines.emplace_back(data);
    return data.size();
  }
  std::mutex mu;
  std::vector<std::string> lines;
  bool fail = false;
};

// The line of a record without its "time=... " part.
std::string WithoutTime(const std::string& line) {
  // rfind with position 0 tests for a prefix only; a line that has no time comes back whole.
  if (line.rfind("time=", 0) != 0) return line;
  return line.substr(line.find(' ') + 1);
}

TEST(TextHandlerTest, WritesTheExactLineForm) {
  auto writer = std::make_shared<CaptureWriter>();
  // With runs before the handler is taken out, so component is held by the derived handler and
  // comes before the record's own attributes.
  Logger logger =
      Logger(std::make_shared<TextHandler>(writer, Level::kInfo)).With("component", "journal");
  // This is 2024-05-01T10:00:00.123 in UTC. The output is in local time, so the pattern below
  // leaves hour, minute and offset open; at +14:00 the day is already May 2.
  const base::Time t = base::FromUnixMillis(1714557600123);
  const Attr attrs[] = {{"fileCount", 3}, {"path", "/tmp/a b"}};
  ASSERT_TRUE(logger.handler()->Handle(Record{t, Level::kWarn, "Replaying journal files", attrs}));

  ASSERT_EQ(writer->lines.size(), 1u);
  EXPECT_EQ(writer->lines[0], "time=" + base::FormatRFC3339MillisLocal(t) +
                                  " level=WARN msg=\"Replaying journal files\" component=journal"
                                  " fileCount=3 path=\"/tmp/a b\"\n");
  EXPECT_THAT(writer->lines[0],
              MatchesRegex("time=2024-05-0[12]T[0-9]{2}:[0-9]{2}:00\\.123(Z|[-+][0-9]{2}:[0-9]{2}) "
                           "level=WARN .*"));
}

TEST(TextHandlerTest, EachRecordGetsItsOwnMilliseconds) {
  auto writer = std::make_shared<CaptureWriter>();
  // One handler takes the whole series, so anything it carried over from one record to the next
  // would show in the later lines.
  TextHandler handler(writer, Level::kInfo);
  // The first three share a second but not their milliseconds, and the third goes back in time.
  // Then comes the next second, a step back again, and a time before the epoch: -1500 is
  // 23:59:58.500 UTC on 1969-12-31.
  const int64_t millis[] = {1714557600123, 1714557600987, 1714557600005,
                            1714557601000, 1714557600999, -1500};
  for (int64_t ms : millis) {
    const base::Time t = base::FromUnixMillis(ms);
    ASSERT_TRUE(handler.Handle(Record{t, Level::kInfo, "m", {}}));
    EXPECT_EQ(writer->lines.back(),
              "time=" + base::FormatRFC3339MillisLocal(t) + " level=INFO msg=m\n");
  }
}

TEST(TextHandlerTest, LoggerStampsTheTimeOfTheCall) {
  auto writer = std::make_shared<CaptureWriter>();
  Logger logger(std::make_shared<TextHandler>(writer, Level::kInfo));
  logger.Info("started");
  ASSERT_EQ(writer->lines.size(), 1u);
  // The time comes from base::Now() inside the logger, so only its shape can be checked.
  EXPECT_THAT(writer->lines[0],
              MatchesRegex("time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}"
                           "(Z|[-+][0-9]{2}:[0-9]{2}) level=INFO msg=started\n"));
}

TEST(TextHandlerTest, QuotesKeysAndStringsOnlyWhenNeeded) {
  struct Case {
    std::string value;
    std::string want;
  };
  // Spaces, "=", quotes, control characters and the empty string bring quotes; a backslash alone
  // does not. The nul case gives its length, 4, because a plain literal would end at the nul.
  // Printable UTF-8 stays as it is, while the invalid byte ff, the no-break space and the
  // zero-width space are escaped. A genuine U+FFFD is quoted but not escaped, which tells it apart
  // from a broken byte.
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\there", "\"tab\\there\""},
      {"line\n", "\"line\\n\""},
      {std::string("nul\0", 4), "\"nul\\x00\""},
      {"back\\slash", "back\\slash"},
      {"<a&b>:/x,y;z'", "<a&b>:/x,y;z'"},
      {"h\xc3\xa9llo \xe6\x97\xa5", "\"h\xc3\xa9llo \xe6\x97\xa5\""},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
      {"bad\xff", "\"bad\\xff\""},
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},
      {"zero\xe2\x80\x8bwidth", "\"zero\\u200bwidth\""},
      {"repl\xef\xbf\xbd", "\"repl\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    auto writer = std::make_shared<CaptureWriter>();
    TextHandler handler(writer, Level::kInfo);
    // The same text serves as value, as key and, below, as message, so one expected form checks
    // the quoting in all three places.
    const Attr attrs[] = {{"v", c.value}, {c.value, 1}};
    // A record with the zero time gets no time part, so the line starts at level=.
    ASSERT_TRUE(handler.Handle(Record{base::kZeroTime, Level::kInfo, c.value, attrs}));
    ASSERT_EQ(writer->lines.size(), 1u);
    EXPECT_EQ(writer->lines[0], "level=INFO msg=" + c.want + " v=" + c.want + " " + c.want + "=1\n")
        << c.value;
  }
}

TEST(TextHandlerTest, WritesEachKindOfValue) {
  struct Case {
    Value value;
    std::string want;
  };
  const quirn::Error err = Wrap(quirn::Error("no such file"), "open x");
  const base::Time t = base::FromUnixMillis(1714557600123);
  const std::filesystem::path path = "/work/a.txt";
  const std::string owned = "owned text";
  // The unsigned case is the largest uint64_t, which a signed conversion would turn into -1. The
  // error and the owned string are quoted for their spaces, and a null C string is written like an
  // empty one.
  const Case cases[] = {
      {Value(-3), "-3"},
      {Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(1.5), "1.5"},
      {Value(1e6), "1e+06"},
      {Value(0.000015), "1.5e-05"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(1500ms), "1.5s"},
      {Value(err), "\"open x: no such file\""},
      {Value(t), base::FormatRFC3339MillisLocal(t)},
      {Value(path), "/work/a.txt"},
      {Value(owned), "\"owned text\""},
      {Value(static_cast<const char*>(nullptr)), "\"\""},
  };
  for (const Case& c : cases) {
    auto writer = std::make_shared<CaptureWriter>();
    TextHandler handler(writer, Level::kInfo);
    const Attr attrs[] = {{"k", c.value}};
    ASSERT_TRUE(handler.Handle(Record{base::kZeroTime, Level::kInfo, "m", attrs}));
    // at(0) throws if nothing was written, where an index would read past the end.
    EXPECT_EQ(writer->lines.at(0), "level=INFO msg=m k=" + c.want + "\n");
  }
}

TEST(LevelTest, NamesLevelsAndOffsets) {
  EXPECT_EQ(LevelName(Level::kDebug), "DEBUG");
  EXPECT_EQ(LevelName(Level::kInfo), "INFO");
  EXPECT_EQ(LevelName(Level::kWarn), "WARN");
  EXPECT_EQ(LevelName(Level::kError), "ERROR");
  // A level between names is written as the nearest name below it plus the distance. Below the
  // lowest name the offset turns negative: -5 is one under DEBUG, which is -4.
  EXPECT_EQ(LevelName(static_cast<Level>(2)), "INFO+2");
  EXPECT_EQ(LevelName(static_cast<Level>(-5)), "DEBUG-1");
  EXPECT_EQ(LevelName(static_cast<Level>(12)), "ERROR+4");
}

TEST(TextHandlerTest, DropsRecordsBelowItsLevel) {
  auto writer = std::make_shared<CaptureWriter>();
  Logger logger(std::make_shared<TextHandler>(writer, Level::kWarn));
  logger.Debug("d");
  logger.Info("i");
  logger.Warn("w");
  logger.Error("e");
  ASSERT_EQ(writer->lines.size(), 2u);
  EXPECT_THAT(writer->lines[0], testing::HasSubstr("level=WARN msg=w\n"));
  EXPECT_THAT(writer->lines[1], testing::HasSubstr("level=ERROR msg=e\n"));
}

TEST(TextHandlerTest, PresetAttrsComeFirstAndGroupsPrefixLaterKeys) {
  auto writer = std::make_shared<CaptureWriter>();
  Logger base_logger(std::make_shared<TextHandler>(writer, Level::kInfo));
  // A group prefixes just the keys added after it: component and worker stay bare, id becomes
  // req.id, the empty group adds nothing, and n becomes req.my key.n, quoted as a whole for its
  // space.
  Logger logger = base_logger.With({{"component", "outbox"}, {"worker", 2}})
                      .WithGroup("req")
                      .With("id", "r1")
                      .WithGroup("")
                      .WithGroup("my key");
  logger.Info("sent", {{"n", 1}});
  // With and WithGroup return new loggers, so the one they started from still writes no
  // attributes.
  base_logger.Info("untouched");
  ASSERT_EQ(writer->lines.size(), 2u);
  EXPECT_EQ(WithoutTime(writer->lines[0]),
            "level=INFO msg=sent component=outbox worker=2 req.id=r1 \"req.my key.n\"=1\n");
  EXPECT_EQ(WithoutTime(writer->lines[1]), "level=INFO msg=untouched\n");
}

TEST(MultiHandlerTest, WritesToEveryHandlerInOrderAndStopsAtTheFirstError) {
  auto first = std::make_shared<CaptureWriter>();
  auto second = std::make_shared<CaptureWriter>();
  auto multi = std::make_shared<MultiHandler>(std::vector<std::shared_ptr<const Handler>>{
      std::make_shared<TextHandler>(first, Level::kWarn),
      std::make_shared<TextHandler>(second, Level::kDebug)});
  // The first handler refuses debug records, but one willing handler is enough to enable the level
  // for the group.
  EXPECT_TRUE(multi->Enabled(Level::kDebug));
  EXPECT_FALSE(
      MultiHandler({std::make_shared<TextHandler>(first, Level::kWarn)}).Enabled(Level::kInfo));

  Logger logger = Logger(multi).With("component", "x");
  logger.Warn("both");
  logger.Debug("second only");
  // The debug record is missing here because each handler's own level still applies within the
  // group.
  EXPECT_THAT(first->lines, ElementsAre(testing::HasSubstr("msg=both component=x\n")));
  EXPECT_THAT(second->lines, ElementsAre(testing::HasSubstr("msg=both component=x\n"),
                                         testing::HasSubstr("msg=\"second only\" component=x\n")));

  first->fail = true;
  const Record record{base::Now(), Level::kError, "lost", {}};
  // Handle is called directly because Logger drops the status of a failed write.
  Status status = multi->Handle(record);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "disk full");
  // Still the two lines from before: the error of the first handler ended the round before the
  // second was reached.
  EXPECT_EQ(second->lines.size(), 2u);
}

// Restores the handler of the process-wide default around a test.
class DefaultLoggerTest : public testing::Test {
 protected:
  void SetUp() override { saved_ = DefaultHandler(); }
  void TearDown() override { SetDefault(saved_); }

 private:
  std::shared_ptr<const Handler> saved_;
};

TEST_F(DefaultLoggerTest, DerivedLoggersFollowEachNewDefault) {
  // Built before either handler below is installed. The logger keeps its attributes and group as a
  // list and applies them again to whichever handler is the default when a record arrives.
  Logger component = Default().With("component", "journal").WithGroup("g");
  auto first = std::make_shared<CaptureWriter>();
  SetDefault(std::make_shared<TextHandler>(first, Level::kInfo));
  component.Info("one", {{"k", "v"}});
  Info("package level", {{"n", 1}});

  auto second = std::make_shared<CaptureWriter>();
  SetDefault(std::make_shared<TextHandler>(second, Level::kDebug));
  component.Debug("two");

  ASSERT_EQ(first->lines.size(), 2u);
  EXPECT_EQ(WithoutTime(first->lines[0]), "level=INFO msg=one component=journal g.k=v\n");
  EXPECT_EQ(WithoutTime(first->lines[1]), "level=INFO msg=\"package level\" n=1\n");
  ASSERT_EQ(second->lines.size(), 1u);
  // The group leaves no trace here, since it only prefixes keys and this record has none of its
  // own.
  EXPECT_EQ(WithoutTime(second->lines[0]), "level=DEBUG msg=two component=journal\n");
}

TEST_F(DefaultLoggerTest, LevelsBelowTheDefaultAreOffEverywhere) {
  auto writer = std::make_shared<CaptureWriter>();
  SetDefault(std::make_shared<TextHandler>(writer, Level::kInfo));
  EXPECT_FALSE(Enabled(Level::kDebug));
  EXPECT_TRUE(Enabled(Level::kInfo));
  // The free function, the default logger and a logger derived from it must agree on the level.
  Debug("hidden");
  Default().Debug("hidden");
  Default().With("component", "c").Debug("hidden");
  Error("shown");
  ASSERT_EQ(writer->lines.size(), 1u);

  SetDefault(nullptr);  // discards everything
  EXPECT_FALSE(Enabled(Level::kError));
  Error("dropped");
  Default().With("component", "c").Error("dropped");
  EXPECT_EQ(writer->lines.size(), 1u);
}

// Threads log while a test's capture installs and restores the default: each
// record reaches a handler installed at some moment, and none is lost.
TEST_F(DefaultLoggerTest, LoggingWhileTheDefaultIsReplaced) {
  auto a = std::make_shared<CaptureWriter>();
  auto b = std::make_shared<CaptureWriter>();
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> loggers;
  SetDefault(std::make_shared<TextHandler>(a, Level::kInfo));
  for (int t = 0; t < 3; ++t) {
    loggers.emplace_back([&] {
      // Derived once per thread and kept across the replacements, so it has to pick up new
      // defaults while the loop runs.
      Logger component = Default().With("component", "c");
      while (!stop.load()) {
        Info("plain");
        component.Info("derived");
        // Counts both records after they were handed over. A thread checks stop only between
        // rounds, so after the joins sent matches the finished calls exactly.
        sent.fetch_add(2);
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    // The slot starts with a, so even rounds switch to b and odd ones back to a. Handlers are new
    // each time but share the two writers, so an old and a new handler may write to one writer at
    // once; its mutex keeps lines intact.
    SetDefault(std::make_shared<TextHandler>(i % 2 == 0 ? b : a, Level::kInfo));
  }
  stop.store(true);
  for (auto& t : loggers) t.join();
  std::scoped_lock lock(a->mu, b->mu);
  EXPECT_EQ(a->lines.size() + b->lines.size(), static_cast<size_t>(sent.load()));
}

}  // namespace
}  // namespace quirn::log
