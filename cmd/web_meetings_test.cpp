// The meeting, topic and transcript commands: the built program against a
// fake of the platform, colours off; text on standard error (meeting notes
// on standard output), --json on standard output alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/platform_fake_for_test.h"
#include "cmd/web.h"
#include "pkg/base/hash.h"
#include "pkg/base/json.h"
#include "tests/support/temp_home.h"

namespace quirn::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using webtest::ChildOutcome;
using webtest::Json;
using webtest::LoopbackHTTPRequest;

// The data is spliced in as raw text, so it must already be valid JSON: Envelope("[]") gives
// {"success":true,"data":[]}.
std::string Envelope(const std::string& data) { return R"({"success":true,"data":)" + data + "}"; }

// Builds a token of three parts joined by dots. The claims go into the middle part as unpadded
// base64url, and the outer parts stay the same whatever the claims say.
std::string AgentToken(const std::string& claims) {
  return "eyJhbGciOiJIUzI1NiJ9." + base::Base64RawUrlEncode(claims) + ".c2ln";
}

// A transcript segment as the platform sends it.
std::string Segment(const std::string& display_name, const std::string& time,
                    const std::string& text, const std::string& speaker = "") {
  // The id is made from the time, so segments with equal times share an id. The filter test below
  // gives four segments one time and expects two of them back, so merging by id would break it.
  return base::json::Encode(base::json::Json{{"id", "seg-" + time},
                                             {"session_id", "s1"},
                                             {"speaker", speaker},
                                             {"display_name", display_name},
                                             {"text", text},
                                             {"is_final", true},
                                             {"timestamp", time},
                                             {"created_at", time}});
}

// The total is a parameter of its own, while the count comes from the list, so a page can claim to
// belong to a longer session: 20 segments with a total of 500.
std::string Page(const std::vector<std::string>& segments, int total) {
  std::string list;
  // The comma goes in front of a segment once the list has text, so one segment gets no comma and
  // no segments leave an empty array.
  for (const std::string& s : segments) list += (list.empty() ? "" : ",") + s;
  return Envelope(R"({"transcripts":[)" + list + R"(],"count":)" +
                  std::to_string(segments.size()) + R"(,"totalCount":)" + std::to_string(total) +
                  "}");
}

// GoogleTest builds a new fixture for each test, so the home directory, the registered replies and
// the recorded requests don't carry over from one test to the next.
class WebMeetingsTest : public ::testing::Test {
 protected:
  // The stored sign-in names the fake's own URL. The one organization, org-1, is what a meeting
  // search without --org ends up using, so the search tests register their replies under org-1.
  void SetUp() override {
    webtest::WriteCredentials(home_, webtest::SignedIn(platform_.URL()));
    platform_.OnJson("GET", "/api/v1/user/organizations", 200,
                     Envelope(R"([{"id":"org-1","display_name":"Acme","role":"member"}])"));
  }
  // Starts the program with empty standard input. The fake goes on recording between runs in one
  // test, so the second run's request to a route is found at index 1.
  ChildOutcome Run(const std::vector<std::string>& args,
                   const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env = {"QUIRN_API_URL=" + platform_.URL()};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return webtest::RunWithInput(args, home_, env, "");
  }

  // Members are initialised in the order they are declared: home_ reads temp_home_.path(), so
  // temp_home_ has to stand before it.
  testsupport::TempHome temp_home_;
  const std::string home_ = temp_home_.path();
  webtest::FakePlatform platform_;
};

// ---- meeting notes

TEST_F(WebMeetingsTest, MeetingNotesGoToStandardOutputAsTheyAre) {
  // Markdown marks and the inner line breaks must come through untouched. The text has no final
  // newline, so the one expected below is added by the command.
  const std::string notes = "# Standup\n\n- shipped the parser\n- next: **tunnels**";
  platform_.OnJson("GET", "/api/v1/collab/sessions/s1/meeting-notes", 200,
                   Envelope(base::json::Encode(base::json::Json{{"content", notes}})));
  const ChildOutcome text = Run({"web", "meeting-notes", "get", "--session", "s1"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_EQ(text.stdout_text, notes + "\n");
  EXPECT_EQ(text.stderr_text, "");

  const ChildOutcome json = Run({"web", "meeting-notes", "get", "--session", "s1", "--json"});
  EXPECT_EQ(json.exit_code, 0);
  // The reply has no updated_at, yet the key is printed as null, so a script can count on both
  // keys being there.
  EXPECT_EQ(json.stdout_text,
            "{\n  \"content\": " + base::json::EncodeString(notes) + ",\n  \"updated_at\": null\n}\n");
  EXPECT_EQ(json.stderr_text, "");

  // The same route is registered again. The checks that follow hold only if the later reply takes
  // the place of the earlier one.
  platform_.OnJson("GET", "/api/v1/collab/sessions/s1/meeting-notes", 200,
                   Envelope(R"({"content":"","updated_at":"2025-06-10T16:05:09+02:00"})"));
  const ChildOutcome empty = Run({"web", "meeting-notes", "get", "--session", "s1"});
  EXPECT_EQ(empty.exit_code, 0);
  // The remark about missing notes goes to standard error, so a redirected output file stays empty
  // instead of holding a sentence that isn't part of the notes.
  EXPECT_EQ(empty.stdout_text, "");
  EXPECT_EQ(empty.stderr_text, "\n  No meeting notes available yet\n\n");
  const ChildOutcome empty_json = Run({"web", "meeting-notes", "get", "--session", "s1", "--json"});
  // With --json, empty notes still give a full record, and the time keeps its +02:00 offset
  // instead of being turned into UTC.
  EXPECT_EQ(empty_json.stdout_text,
            "{\n  \"content\": \"\",\n  \"updated_at\": \"2025-06-10T16:05:09+02:00\"\n}\n");
}

TEST_F(WebMeetingsTest, NotesAndSummariesFromOthersAreShownNotExecuted) {
  // The escape byte starts terminal sequences: here a colour in the notes, a window title in the
  // summary and a screen clear in the topic name. All three texts stand for what other people
  // wrote.
  const std::string notes = "# Notes\n- \x1b[31mred\x1b[0m item";
  const std::string summary = "Retitle \x1b]0;pwned\x07 the window";
  platform_.OnJson("GET", "/api/v1/collab/sessions/s1/meeting-notes", 200,
                   Envelope(base::json::Encode(base::json::Json{{"content", notes}})));
  platform_.OnJson("GET", "/api/v1/collab/sessions/s1/topics", 200,
                   Envelope("[" + base::json::Encode(base::json::Json{
                                      {"id", "t1"}, {"name", "N\x1b[2J"}, {"summary", summary}}) +
                            "]"));
  const ChildOutcome text = Run({"web", "meeting-notes", "get", "--session", "s1"});
  // A control byte becomes visible text, so the one byte 0x1b turns into the four characters \x1b.
  // The line break between heading and list item stays a real one.
  EXPECT_EQ(text.stdout_text, "# Notes\n- \\x1b[31mred\\x1b[0m item\n");
  const ChildOutcome topics = Run({"web", "topics", "list", "--session", "s1"});
  // A heading is name, coverage and id with two spaces between them. This topic has no coverage
  // status, so the empty middle leaves four spaces before t1.
  EXPECT_THAT(topics.stderr_text, HasSubstr("  N\\x1b[2J    t1\n"
                                            "    Retitle \\x1b]0;pwned\\x07 the window\n"));
  // Both streams are joined before the search, so a raw escape byte fails the test wherever it was
  // printed.
  for (const ChildOutcome& r : {text, topics}) {
    EXPECT_THAT(r.stdout_text + r.stderr_text, Not(HasSubstr("\x1b")));
  }

  // JSON hands the texts on as they came.
  const ChildOutcome json = Run({"web", "meeting-notes", "get", "--session", "s1", "--json"});
  // Parsing undoes the JSON escaping, so this compares the original bytes, escape byte included.
  EXPECT_EQ(base::json::Parse(json.stdout_text).value()["content"], notes);
}

TEST_F(WebMeetingsTest, ASessionOrQueryOrIdIsNeededBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The error is plain text on standard error even with --json, as the second case shows. Topics
  // accept a session or a space, so their message names both flags.
  const std::vector<Case> cases = {
      {{"web", "meeting-notes", "get"}, "--session is required"},
      {{"web", "transcripts", "get", "--json"}, "--session is required"},
      {{"web", "topics", "list"}, "--session or --space is required"},
      {{"web", "meetings", "search"}, "accepts 1 arg(s), received 0"},
      {{"web", "topics", "get"}, "accepts 1 arg(s), received 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const ChildOutcome r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    // The whole stream is compared: a usage error is the bare line, without the "Error: ✗" lead
    // that a failed request gets further down.
    EXPECT_EQ(r.stderr_text, c.error + "\n");
    EXPECT_EQ(r.stdout_text, "");
  }
  // Checked once after the loop, so it covers all five commands. Not even the organization lookup
  // may run before the arguments are checked.
  EXPECT_TRUE(platform_.Received().empty());
}

// ---- meeting search

TEST_F(WebMeetingsTest, SearchShowsEachMeetingWithItsFacts) {
  // Three meetings that differ in what they carry: the first has all the facts, the second has an
  // empty name and only matched content, the third has neither a narrative nor matched content.
  platform_.OnJson(
      "GET", "/api/v1/organizations/org-1/meetings/search", 200,
      Envelope(R"({"has_more":true,"data":[)"
               R"({"session_id":"s1","name":"Auth review","created_at":"2025-06-10T23:30:00-05:00",)"
               R"("space_name":"Platform","relevance_score":0.873,)"
               R"("participants":{"a":[{"displayName":"Bo"},{"displayName":"Al"},{"displayName":"Bo"}],"n":3},)"
               R"("summary_info":{"topic_names":["tokens","refresh"],"narrative":"We chose\nrotation."},)"
               R"("matched_content":"ignored when a narrative exists"},)"
               R"({"session_id":"s2","name":"","created_at":"2025-06-11T09:00:00Z",)"
               R"("relevance_score":0.5,"matched_content":"the auth \u001b[31mbits"},)"
               R"({"session_id":"s3","name":"Quiet","created_at":"2025-06-12T09:00:00Z","relevance_score":0.5}]})"));
  const ChildOutcome r = Run({"web", "meetings", "search", "auth"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "");
  // The date is the one in the meeting's own offset: 23:30 at -05:00 is already June 11 in UTC but
  // shows as June 10. A score of 0.873 becomes 87%. Names are sorted and shown once, so Bo, Al, Bo
  // gives "Al, Bo". The narrative goes before matched content, which steps in for s2, and facts
  // that are absent drop out together with their separators.
  EXPECT_EQ(r.stderr_text,
            "\n\nMeeting Search Results\n\n\n"
            "  Auth review  2025-06-10\n"
            "    Platform | Al, Bo | 87% match\n"
            "    Topics: tokens, refresh\n"
            "    We chose\nrotation.\n"
            "    Session: s1\n\n"
            "  (unnamed session)  2025-06-11\n"
            "    50% match\n"
            "    the auth \\x1b[31mbits\n"
            "    Session: s2\n\n"
            "  Quiet  2025-06-12\n"
            "    50% match\n"
            "    Session: s3\n\n"
            "  3 results (more available, increase --limit)\n\n");
  const auto sent = platform_.Requests("GET", "/api/v1/organizations/org-1/meetings/search");
  ASSERT_EQ(sent.size(), 1u);
  // Without --limit the command asks for 10, and the parameters stand in alphabetical order.
  EXPECT_EQ(sent[0].Query(), "limit=10&q=auth");
}

TEST_F(WebMeetingsTest, SearchWithoutResultsAndAsJSON) {
  platform_.OnJson("GET", "/api/v1/organizations/org-9/meetings/search", 200,
                   Envelope(R"({"data":[],"has_more":false})"));
  // The query has a space, which must reach the platform as a plus sign. The limit of 70 checks
  // that a larger number isn't cut down on the way.
  const ChildOutcome none =
      Run({"web", "meetings", "search", "nothing here", "--org", "org-9", "--limit", "70"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.stderr_text, "\n\nMeeting Search Results\n\n\n  No meetings found\n\n");
  // The flag's organisation is taken as given and the limit sent unchanged.
  EXPECT_EQ(platform_.Requests("GET", "/api/v1/organizations/org-9/meetings/search")[0].Query(),
            "limit=70&q=nothing+here");
  // With --org there is nothing to look up, so the list of organizations is never asked for.
  EXPECT_TRUE(platform_.Requests("GET", "/api/v1/user/organizations").empty());

  // The reply leaves out several known fields and adds an unknown one. The participants hold a
  // bare number, a shape with no names in it, to show that JSON output doesn't depend on that
  // shape.
  platform_.OnJson("GET", "/api/v1/organizations/org-1/meetings/search", 200,
                   Envelope(R"({"has_more":false,"data":[{"session_id":"s1","name":"A",)"
                            R"("created_at":"2025-06-10T14:05:09.5Z","participants":{"x":[1]},)"
                            R"("relevance_score":1,"transcript_count":4,"extra":"dropped"}]})"));
  const ChildOutcome json = Run({"web", "meetings", "search", "a", "--json"});
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_EQ(json.stderr_text, "");
  // The output has a fixed set of keys in a fixed order: absent texts become "", ended_at and
  // summary_info become null, and "extra" is gone. The time keeps its ".5" and the participants
  // pass through as they came.
  EXPECT_EQ(json.stdout_text,
            "{\n  \"data\": [\n    {\n"
            "      \"session_id\": \"s1\",\n      \"name\": \"A\",\n"
            "      \"created_at\": \"2025-06-10T14:05:09.5Z\",\n      \"ended_at\": null,\n"
            "      \"space_name\": \"\",\n      \"participants\": {\n        \"x\": [\n          1\n"
            "        ]\n      },\n      \"summary_info\": null,\n      \"narrative\": \"\",\n"
            "      \"recording_url\": \"\",\n      \"transcript_count\": 4,\n"
            "      \"relevance_score\": 1,\n      \"matched_content\": \"\"\n    }\n  ],\n"
            "  \"has_more\": false\n}\n");
}

TEST(ParticipantNamesTest, EveryArrayMembersDisplayNamesOnceInByteOrder) {
  // Parses the text and hands the value on, so a case can be written as the JSON a reply would
  // hold.
  const auto names = [](const std::string& json) {
    return extractParticipantNames(base::json::Parse(json).value());
  };
  // The value of "n" is a number and not an array, so it adds no name. Bo is listed twice and
  // comes out once.
  EXPECT_EQ(names(R"({"a":[{"displayName":"Bo"},{"displayName":"Al"},{"displayName":"Bo"}],"n":3})"),
            (std::vector<std::string>{"Al", "Bo"}));
  // Inside an array, a bare string, an empty name and a name that is a number are passed over. Kim
  // sits in an object that isn't in an array and is left out too. Byte order puts "Ann" before
  // "zed" because capitals sort before small letters.
  EXPECT_EQ(names(R"({"x":[{"displayName":"zed"},"Ann",{"displayName":""},{"displayName":7}],)"
                  R"("y":[{"displayName":"Ann"}],"z":{"displayName":"Kim"}})"),
            (std::vector<std::string>{"Ann", "zed"}));
  // A meeting without participants gives an empty list, not an error.
  EXPECT_TRUE(extractParticipantNames(std::nullopt).empty());
}

// ---- the agent token's defaults

TEST_F(WebMeetingsTest, AnAgentTokenAloneChoosesSessionOrganizationAndSpace) {
  ::unlink(webtest::AuthFileIn(home_).c_str());
  // The stored sign-in has just been deleted, so the session, the organization and the
  // authorization can come from this token alone. The claim values S and O turn up again in the
  // routes registered below.
  const std::string token =
      AgentToken(R"({"session_id":"S","org_id":"O","space_slug":"P","identity":"agent"})");
  platform_.OnJson("GET", "/api/v1/collab/sessions/S/transcripts", 200, Page({}, 0));
  platform_.OnJson("GET", "/api/v1/collab/sessions/S/topics", 200, Envelope("[]"));
  platform_.OnJson("GET", "/api/v1/organizations/O/meetings/search", 200, Envelope(R"({"data":[]})"));
  // The first and third command name no session or organization. The second does name a space, and
  // the token's session must still win over it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"web", "transcripts", "get"},
        {"web", "topics", "list", "--space", "s"},
        {"web", "meetings", "search", "auth"}}) {
    SCOPED_TRACE(args[1]);
    const ChildOutcome r = Run(args, {"QUIRN_AGENT_TOKEN=" + token});
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  }
  // Received holds the requests of all three runs, so one loop checks that each carried the token
  // and that none went to a space's route.
  for (const LoopbackHTTPRequest& r : platform_.Received()) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer " + token) << r.Target;
    EXPECT_THAT(r.Path(), Not(HasSubstr("/spaces/")));
  }
  // One request for each command: the search took its organization from the token and made no
  // lookup first.
  EXPECT_EQ(platform_.Received().size(), 3u);
}

// ---- transcripts

TEST(TranscriptBlocksTest, SpeakerChangesAndGapsOfThreeMinutesStartBlocks) {
  // Makes a segment from just the fields that grouping depends on. An empty time leaves At at its
  // default, which stands for a segment that came without a time.
  auto segment = [](std::string name, std::string time, std::string text) {
    web::CollabTranscript s;
    s.DisplayName = std::move(name);
    if (!time.empty()) s.At = web::ParseTimestamp(time).value();
    s.Text = std::move(text);
    return s;
  };
  struct Case {
    std::string name;
    std::vector<web::CollabTranscript> segments;
    std::vector<std::string> blocks;  // "<speaker> <start HH:MM:SS>: <text>"
  };
  // The limit is 180 seconds. From 10:01:30 to 10:04:30 is exactly 180 and splits; to 10:04:29 is
  // 179 and joins. The gap counts from the last segment that had a time, not from the block's
  // start: 10:00:00 to 10:02:59 is 179 seconds and on to 10:05:00 is 121, so "d" still joins
  // though it comes five minutes after "a". Zed's blank segment is passed over before speakers are
  // compared, so Ann's block isn't cut in two.
  const std::vector<Case> cases = {
      {"three minutes exactly start a block",
       {segment("Alice", "2025-06-10T10:00:00Z", "hi"), segment("Alice", "2025-06-10T10:01:00Z", " all "),
        segment("Bob", "2025-06-10T10:01:30Z", "yo"), segment("Bob", "2025-06-10T10:04:30Z", "late")},
       {"Alice 10:00:00: hi all", "Bob 10:01:30: yo", "Bob 10:04:30: late"}},
      {"a second less joins",
       {segment("Bob", "2025-06-10T10:01:30Z", "yo"), segment("Bob", "2025-06-10T10:04:29Z", "soon")},
       {"Bob 10:01:30: yo soon"}},
      {"blank segments neither show nor split",
       {segment("Ann", "2025-06-10T10:00:00Z", "a"), segment("Zed", "2025-06-10T10:00:05Z", "  "),
        segment("Ann", "2025-06-10T10:00:09Z", "b")},
       {"Ann 10:00:00: a b"}},
      {"a segment without a time joins and keeps the last time",
       {segment("Ann", "2025-06-10T10:00:00Z", "a"), segment("Ann", "", "b"),
        segment("Ann", "2025-06-10T10:02:59Z", "c"), segment("Ann", "2025-06-10T10:05:00Z", "d")},
       {"Ann 10:00:00: a b c d"}},
      {"no name at all", {segment("", "2025-06-10T10:00:00Z", "who")},
       {"Unknown speaker 10:00:00: who"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    // Each block is written out as one line, so a failure shows speaker, start and text together.
    // Texts are trimmed and joined by one space: "hi" and " all " give "hi all".
    for (const TranscriptBlock& b : groupTranscriptBlocks(c.segments)) {
      const base::CivilTime t = web::Civil(b.StartTime);
      got.push_back(fmt::format("{} {:02}:{:02}:{:02}: {}", b.Speaker, t.hour, t.minute, t.second,
                                b.Text));
    }
    EXPECT_EQ(got, c.blocks);
  }
}

TEST_F(WebMeetingsTest, TranscriptIsShownInBlocks) {
  // Two segments have no display name and fall back on the speaker, so they join Alice's block.
  // The last text is split into two literals because B is a hex digit: written together, \x07B
  // would be read as one longer escape.
  platform_.OnJson("GET", "/api/v1/collab/sessions/s1/transcripts", 200,
                   Page({Segment("Alice", "2025-06-10T12:00:00+02:00", "Hello"),
                         Segment("", "2025-06-10T12:01:00+02:00", "   ", "Alice"),
                         Segment("", "2025-06-10T12:01:00+02:00", "there", "Alice"),
                         Segment("Bob", "2025-06-10T12:01:30+02:00", "Hi \x1b]0;pwned\x07" "Bob")},
                        4));
  const ChildOutcome r = Run({"web", "transcripts", "get", "--session", "s1"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "");
  // Times are shown in the segment's own offset, 12:00:00 and not 10:00:00 UTC. The blank segment
  // isn't printed but still counts, which makes 4 segments. That equals the total, so no line
  // about filtering follows.
  EXPECT_EQ(r.stderr_text,
            "\n\nSession Transcript\n\n\n"
            "  [12:00:00] Alice\n    Hello there\n"
            "  [12:01:30] Bob\n    Hi \\x1b]0;pwned\\x07Bob\n\n"
            "  4 segments\n\n");
  // A whole fetch: one page of at most 1,000 and no cursor.
  EXPECT_EQ(platform_.Requests("GET", "/api/v1/collab/sessions/s1/transcripts")[0].Query(),
            "limit=1000");
}

TEST_F(WebMeetingsTest, SpeakerFilterLimitAndTotal) {
  std::vector<std::string> segments;
  // Two of these four match "ali": Alice by display name and ALICIA by speaker. Bob has the
  // speaker "alice" but is left out, since the display name decides when there is one. The last
  // has no name to match.
  for (const auto& [name, speaker] :
       {std::pair<std::string, std::string>{"Alice", ""}, {"", "ALICIA"}, {"Bob", "alice"},
        {"", ""}}) {
    segments.push_back(Segment(name, "2025-06-10T10:00:00Z", "words", speaker));
  }
  platform_.OnJson("GET", "/api/v1/collab/sessions/s1/transcripts", 200, Page(segments, 4));
  // The filter looks for a part of the name and ignores letter case, so "ali" finds both "Alice"
  // and "ALICIA".
  const ChildOutcome filtered =
      Run({"web", "transcripts", "get", "--session", "s1", "--speaker", "ali", "--json"});
  ASSERT_EQ(filtered.exit_code, 0);
  const base::json::Json kept = base::json::Parse(filtered.stdout_text).value();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["display_name"], "Alice");
  EXPECT_EQ(kept[1]["speaker"], "ALICIA");
  EXPECT_EQ(filtered.stderr_text, "");
  const ChildOutcome text =
      Run({"web", "transcripts", "get", "--session", "s1", "--speaker", "ALI"});
  // Two segments were kept out of the platform's total of 4. The numbers differ, so the second
  // line appears.
  EXPECT_THAT(text.stderr_text, HasSubstr("\n  2 segments\n  (4 total before filtering)\n\n"));

  // One page of 20 from a session of 500.
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) {
    twenty.push_back(Segment("Alice", fmt::format("2025-06-10T10:{:02}:00Z", i), "w"));
  }
  platform_.OnJson("GET", "/api/v1/collab/sessions/s2/transcripts", 200, Page(twenty, 500));
  const ChildOutcome limited = Run({"web", "transcripts", "get", "--session", "s2", "--limit", "20"});
  ASSERT_EQ(limited.exit_code, 0);
  // No speaker filter was given here. The line about the total still appears, because 20 segments
  // are fewer than 500.
  EXPECT_THAT(limited.stderr_text, HasSubstr("\n  20 segments\n  (500 total before filtering)\n"));
  // With --limit the number goes out as the page size, in place of the 1,000 of a whole fetch.
  EXPECT_EQ(platform_.Requests("GET", "/api/v1/collab/sessions/s2/transcripts")[0].Query(),
            "limit=20");
}

TEST_F(WebMeetingsTest, AWholeFetchPagesBackFromTheFirstSegment) {
  // 1,000 newest segments, then 1 older one, then none.
  std::vector<std::string> newest;
  // Times rise with i, from 11:00:00.250 for 0 to 11:16:39.250 for 999, so the first segment in
  // the page is its oldest and the one to page back from.
  for (int i = 0; i < 1000; ++i) {
    newest.push_back(Segment("Alice", fmt::format("2025-06-10T11:{:02}:{:02}.250Z", i / 60, i % 60),
                             "n" + std::to_string(i)));
  }
  const std::string older = Page({Segment("Bob", "2025-06-10T09:00:00Z", "first")}, 0);
  // The lambda holds references to newest and older, which outlive the run below. A query that is
  // exactly "limit=1000" has no cursor and gets the newest page; anything else gets the older one.
  platform_.On("GET", "/api/v1/collab/sessions/s1/transcripts",
               [&](const LoopbackHTTPRequest& r) {
                 if (r.Query() == "limit=1000") return Json(200, Page(newest, 1001));
                 return Json(200, older);
               });
  const ChildOutcome r = Run({"web", "transcripts", "get", "--session", "s1", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  const base::json::Json all = base::json::Parse(r.stdout_text).value();
  // 1,000 and 1 segments. The older page was fetched second but goes in front, so "first" leads
  // and "n999" ends the list.
  ASSERT_EQ(all.size(), 1001u);
  EXPECT_EQ(all[0]["text"], "first");
  EXPECT_EQ(all[1000]["text"], "n999");
  const auto sent = platform_.Requests("GET", "/api/v1/collab/sessions/s1/transcripts");
  // The second page holds 1 segment, fewer than the 1,000 asked for, and no third request follows
  // it.
  ASSERT_EQ(sent.size(), 2u);
  // The cursor is the time of the first page's first segment. Its fraction .250 is sent as .25,
  // and the colons are percent-encoded.
  EXPECT_EQ(sent[1].Query(), "before=2025-06-10T11%3A00%3A00.25Z&limit=1000");
}

TEST_F(WebMeetingsTest, AFailedRequestPrintsItsLineAndFails) {
  platform_.OnJson("GET", "/api/v1/collab/sessions/s1/transcripts", 500,
                   R"({"error":"database \u001b[2Jdown"})");
  platform_.OnJson("GET", "/api/v1/topics/t1", 404, R"({"error":"Topic not found"})");
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // Nothing is registered for the session "nope" or the organization "o", so the fake answers "no
  // such route". The first two cases differ only in --json and expect the same line.
  const std::vector<Case> cases = {
      {{"web", "transcripts", "get", "--session", "s1", "--json"},
       "Error: ✗ Failed to get transcripts: database \\x1b[2Jdown\n"},
      {{"web", "transcripts", "get", "--session", "s1"},
       "Error: ✗ Failed to get transcripts: database \\x1b[2Jdown\n"},
      {{"web", "topics", "get", "t1", "--json"}, "Error: ✗ Failed to get topic: Topic not found\n"},
      {{"web", "topics", "list", "--session", "nope"},
       "Error: ✗ Failed to get topics: no such route\n"},
      {{"web", "meeting-notes", "get", "--session", "nope"},
       "Error: ✗ Failed to get meeting notes: no such route\n"},
      {{"web", "meetings", "search", "x", "--org", "o"}, "Error: ✗ Search failed: no such route\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const ChildOutcome r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.stderr_text, c.line);
    // A failure leaves standard output empty, so a script reading JSON never gets half a document.
    EXPECT_EQ(r.stdout_text, "");
  }
}

// ---- topics

const std::string kTopicA =
    R"({"id":"t1","session_id":"s1","name":"Auth","summary":"Short.","coverage_status":"no_context",)"
    R"("status":"open","session_name":"Monday sync","created_at":"2025-06-10T16:05:09+02:00"})";

TEST_F(WebMeetingsTest, SpaceTopicsWithTheirStats) {
  // 50 bytes more than the 200 that a list shows of a summary.
  const std::string long_summary(250, 's');
  const std::string topic_b = R"({"id":"t2","name":"Billing","summary":")" + long_summary +
                              R"(","coverage_status":"reviewed_applied"})";
  platform_.OnJson("GET", "/api/v1/spaces/team/topics", 200,
                   Envelope(R"({"events":[)" + kTopicA + "," + topic_b +
                            R"(],"stats":{"total":3,"pending":2,"covered":1,"has_new_info":0}})"));
  const ChildOutcome r = Run({"web", "topics", "list", "--space", "team"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  // Coverage statuses are shown as words: "no_context" as "no context", "reviewed_applied" as
  // "applied". The session line appears for the topic that has a session name. The closing count
  // is the platform's total of 3, though the reply holds two topics.
  EXPECT_EQ(r.stderr_text,
            "\n\nSpace Topics\n\n\n"
            "  Auth  no context  t1\n    Short.\n\n    Session: Monday sync\n"
            "  Billing  applied  t2\n    " + long_summary.substr(0, 200) + "...\n\n"
            "\n  3 topics (2 pending, 1 covered)\n\n");
  EXPECT_EQ(platform_.Requests("GET", "/api/v1/spaces/team/topics")[0].Query(), "sort_order=desc");

  // The flags go to the platform as query parameters, so filtering and sorting are its work. This
  // is the second request to the route, hence index 1 below.
  const ChildOutcome filtered = Run({"web", "topics", "list", "--space", "team", "--coverage-status",
                                     "pending", "--sort-order", "asc", "--json"});
  EXPECT_EQ(filtered.exit_code, 0);
  EXPECT_EQ(platform_.Requests("GET", "/api/v1/spaces/team/topics")[1].Query(),
            "coverage_status=pending&sort_order=asc");
  const base::json::Json json = base::json::Parse(filtered.stdout_text).value();
  EXPECT_EQ(json["stats"]["pending"], 2);
  EXPECT_EQ(json["events"][0]["created_at"], "2025-06-10T16:05:09+02:00");
}

TEST_F(WebMeetingsTest, SessionTopicsWinOverASpace) {
  // 199 bytes and a two-byte character: the cut keeps the character whole.
  const std::string summary = std::string(199, 'x') + "é and more";
  // No reply is registered for the space, so the run can succeed only by asking for the session's
  // topics.
  platform_.OnJson("GET", "/api/v1/collab/sessions/s1/topics", 200,
                   Envelope("[" + base::json::Encode(base::json::Json{
                                      {"id", "t9"}, {"name", "Cut"}, {"summary", summary}}) +
                            "]"));
  const ChildOutcome r = Run({"web", "topics", "list", "--session", "s1", "--space", "team"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  // The é takes bytes 200 and 201, so a cut at 200 would split it. The cut moves back to 199 and
  // drops the character whole.
  EXPECT_EQ(r.stderr_text, "\n\nSession Topics\n\n\n  Cut    t9\n    " + std::string(199, 'x') +
                               "...\n\n  1 topics\n\n");
  EXPECT_TRUE(platform_.Requests("GET", "/api/v1/spaces/team/topics").empty());

  platform_.OnJson("GET", "/api/v1/collab/sessions/s2/topics", 200, Envelope("[]"));
  const ChildOutcome none = Run({"web", "topics", "list", "--session", "s2"});
  // An empty list prints its remark and no count line.
  EXPECT_EQ(none.stderr_text, "\n\nSession Topics\n\n\n  No topics found\n\n");
}

TEST_F(WebMeetingsTest, OneTopicInFull) {
  // 262 bytes with a line break inside, well past the 200 where the list cuts. A single topic is
  // shown uncut.
  const std::string long_summary = std::string(250, 'y') + "\nsecond line";
  platform_.OnJson("GET", "/api/v1/topics/t1", 200,
                   Envelope(base::json::Encode(base::json::Json{
                       {"id", "t1"}, {"name", "Auth"}, {"summary", long_summary},
                       {"status", "open"}, {"coverage_status", "no_context"},
                       {"shareable_url", "https://app.example/t/t1"},
                       {"created_at", "2025-06-10T16:05:09+02:00"}})));
  const ChildOutcome r = Run({"web", "topics", "get", "t1"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  // The summary's second line keeps its break and gets no indent. The creation time is shown to
  // the minute in its own offset, 16:05 and not 14:05 UTC.
  EXPECT_EQ(r.stderr_text,
            "\n\nTopic Detail\n\n\n  Auth  t1\n\n  " + long_summary + "\n\n"
            "  Status: open\n  Coverage: no context\n  Created: 2025-06-10 16:05\n"
            "  Link: https://app.example/t/t1\n\n");
}

}  // namespace
}  // namespace quirn::cmd
