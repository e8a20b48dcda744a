// The daemon registry file under a temporary HOME: its exact text, the
// operations' effects on it, damaged and null files, and changes from two
// processes at once.
#include "pkg/service/daemon_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "pkg/base/time.h"

namespace quirn::service {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Keeps the `name` pointer without copying the text, so it must outlive the object; the tests
  // pass literals. tzset makes the C library take up a changed TZ.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied, because the setenv below may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
    ::tzset();
  }
  // A variable that was unset before is unset again, not left as an empty string.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
    ::tzset();
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class RegistryTest : public ::testing::Test {
 protected:
  // HOME must point at the temporary folder before the first registry call, or the tests would
  // change the real registry of whoever runs them.
  void SetUp() override {
    home_ = base::MakeTempDir("", "registry-test-").value();
    home_env_.emplace("HOME", home_);
  }
  void TearDown() override {
    home_env_.reset();
    (void)base::RemoveAll(home_);
  }
  std::string File() const { return home_ + "/.quirn/daemons.json"; }
  // A failed read gives a marker text, so a comparison fails with a readable message.
  std::string Text() const { return base::ReadFile(File()).value_or("<missing>"); }
  // Goes round the registry code, so a test can plant text that EncodeRegistry would not produce.
  void Write(const std::string& text) {
    ASSERT_TRUE(base::MakeDirs(home_ + "/.quirn", 0755));
    ASSERT_TRUE(base::WriteFileAtomic(File(), text, 0644));
  }

  std::string home_;
  std::optional<ScopedEnv> home_env_;
};

TEST_F(RegistryTest, WithoutAFileLoadingIsEmptyAndCreatesNothing) {
  auto registry = LoadRegistry();
  ASSERT_TRUE(registry) << registry.error().message();
  EXPECT_TRUE(registry->empty());
  // Neither unregister call may create the folder or fail for want of it.
  EXPECT_TRUE(Unregister("/p"));
  EXPECT_TRUE(UnregisterIfPID("/p", 1));
  EXPECT_FALSE(fs::exists(home_ + "/.quirn"));
}

TEST_F(RegistryTest, TheFileTextIsExact) {
  // Fixes the zone so that the expected times end in "Z" on every machine.
  ScopedEnv tz("TZ", "UTC");
  const base::Time t = base::FromUnixNanos(1714557600500000000);  // 2024-05-01T10:00:00.5Z
  // "/srv/b" is registered first but expected second, which shows that the order comes from the
  // roots and not from the calls. The other root's `<&>` checks the escaping in both key and
  // value.
  ASSERT_TRUE(Register("/srv/b", 12, "/srv/b/.quirn/service.pid", "/srv/b/.quirn/service.log", t));
  ASSERT_TRUE(Register("/srv/a<&>", 7, "/srv/a/p", "/srv/a/l", base::FromUnixSeconds(1714557600)));
  EXPECT_EQ(Text(),
            "{\n"
            "  \"/srv/a\\u003c\\u0026\\u003e\": {\n"
            "    \"project_root\": \"/srv/a\\u003c\\u0026\\u003e\",\n"
            "    \"pid\": 7,\n"
            "    \"pid_file\": \"/srv/a/p\",\n"
            "    \"log_file\": \"/srv/a/l\",\n"
            "    \"start_time\": \"2024-05-01T10:00:00Z\"\n"
            "  },\n"
            "  \"/srv/b\": {\n"
            "    \"project_root\": \"/srv/b\",\n"
            "    \"pid\": 12,\n"
            "    \"pid_file\": \"/srv/b/.quirn/service.pid\",\n"
            "    \"log_file\": \"/srv/b/.quirn/service.log\",\n"
            "    \"start_time\": \"2024-05-01T10:00:00.5Z\"\n"
            "  }\n"
            "}");
  // It names every project of the user and its log: the user's own.
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home_ + "/.quirn").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Read back whole.
  auto registry = LoadRegistry();
  ASSERT_TRUE(registry);
  ASSERT_EQ(registry->size(), 2u);
  EXPECT_EQ(registry->at("/srv/b"), (DaemonInfo{.ProjectRoot = "/srv/b",
                                                .PID = 12,
                                                .PIDFile = "/srv/b/.quirn/service.pid",
                                                .LogFile = "/srv/b/.quirn/service.log",
                                                .StartTime = t}));
}

TEST_F(RegistryTest, StartTimesCarryTheLocalOffset) {
  struct Case {
    const char* tz;
    int64_t nanos;
    const char* text;
  };
  // The fractions check that only trailing zeros go. Berlin is on summer time in May, so 10:00 UTC
  // reads 12:00+02:00. St. John's covers a negative offset with a half hour: 10:00 UTC less 3:30
  // is 06:30.
  const Case cases[] = {
      {"UTC", 1714557600123456789, "2024-05-01T10:00:00.123456789Z"},
      {"UTC", 1714557600120000000, "2024-05-01T10:00:00.12Z"},
      {"Europe/Berlin", 1714557600000000000, "2024-05-01T12:00:00+02:00"},
      {"America/St_Johns", 1704103200000000000, "2024-01-01T06:30:00-03:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Scoped to one pass, so the former TZ is back before the next case sets its own.
    ScopedEnv tz("TZ", c.tz);
    ASSERT_TRUE(Register("/p", 1, "f", "l", base::FromUnixNanos(c.nanos)));
    auto parsed = base::json::Parse(Text());
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["/p"]["start_time"], c.text);
    // The same instant must come back to the nanosecond, whatever offset it was written with.
    EXPECT_EQ(LoadRegistry().value().at("/p").StartTime, base::FromUnixNanos(c.nanos));
  }
}

TEST_F(RegistryTest, ChangesTouchOnlyTheirEntry) {
  const base::Time t = base::FromUnixSeconds(1714557600);
  ASSERT_TRUE(Register("/p", 1, "f", "l", t));
  ASSERT_TRUE(Register("/p", 2, "f2", "l2", t));  // replaces
  ASSERT_TRUE(Register("/p/", 3, "f", "l", t));   // another root
  auto registry = LoadRegistry().value();
  ASSERT_EQ(registry.size(), 2u);
  EXPECT_EQ(registry.at("/p").PID, 2);
  EXPECT_EQ(registry.at("/p").PIDFile, "f2");

  // The two calls that follow succeed yet must leave the text byte for byte the same: PID 9 does
  // not match the entry's 2, and "/q" is not listed.
  const std::string before = Text();
  EXPECT_TRUE(UnregisterIfPID("/p", 9));  // another daemon's entry
  EXPECT_TRUE(Unregister("/q"));          // none
  EXPECT_EQ(Text(), before);

  EXPECT_TRUE(UnregisterIfPID("/p", 2));
  EXPECT_TRUE(Unregister("/p/"));
  // Removing the last entry leaves an empty object; the file itself stays.
  EXPECT_EQ(Text(), "{}");
}

TEST_F(RegistryTest, NullLoadsEmptyAndDamageIsReported) {
  Write("null");
  auto registry = LoadRegistry();
  ASSERT_TRUE(registry) << registry.error().message();
  EXPECT_TRUE(registry->empty());
  ASSERT_TRUE(Register("/p", 1, "f", "l", base::FromUnixSeconds(0)));
  EXPECT_EQ(LoadRegistry().value().size(), 1u);

  // One text for each way to fail: JSON cut short, a top level that is not an object, and an entry
  // that is not an object.
  for (const char* damaged : {"{\"/p\": {\"pid\": 1", "[1, 2]", "{\"/p\": 5}"}) {
    SCOPED_TRACE(damaged);
    Write(damaged);
    auto load = LoadRegistry();
    ASSERT_FALSE(load);
    EXPECT_TRUE(load.error().message().starts_with("failed to parse registry: "))
        << load.error().message();
    // The list runs all three operations before the first check. Each must stop at the load, since
    // a save from an empty map would wipe out the damaged text.
    for (Status st :
         {Register("/q", 1, "f", "l", base::Now()), Unregister("/p"), UnregisterIfPID("/p", 1)}) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(
          st.error().message().starts_with("failed to load registry: failed to parse "
                                           "registry: "))
          << st.error().message();
    }
    EXPECT_EQ(Text(), damaged);  // left as it was
  }
}

TEST_F(RegistryTest, TwoProcessesRegisteringAtOnceKeepEveryEntry) {
  auto run = [&](const std::string& prefix) {
    // Real processes, so the file lock itself is tested and not just threads within one program.
    return base::Run(base::Context::Background(), {QUIRN_REGISTRY_WRITER, prefix, "50"});
  };
  // launch::async makes both runs overlap; the default policy may put a run off until get(), and
  // they could then follow one another.
  auto a = std::async(std::launch::async, run, "/a");
  auto b = std::async(std::launch::async, run, "/b");
  for (auto* f : {&a, &b}) {
    auto result = f->get();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->exit_code, 0) << result->stderr_text;
  }
  auto registry = LoadRegistry();
  ASSERT_TRUE(registry) << registry.error().message();
  // Two writers with 50 entries each; an update lost between a load and a save would leave fewer
  // than 100.
  EXPECT_EQ(registry->size(), 100u);
  EXPECT_TRUE(registry->contains("/a/49"));
  EXPECT_TRUE(registry->contains("/b/0"));
}

}  // namespace
}  // namespace quirn::service
