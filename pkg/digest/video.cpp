/*
 * Records a digest by sending the user's browser to a web page and then listening to the web app
 * for the result. RecordDigestVideo settles the base address, opens the page and only then calls
 * waitForVideoCompletion. That function cuts the HTTP reply into lines and feeds them to an
 * EventStream, which holds the half-built event and the final outcome. PlayVideo is a separate
 * path that hands a checked address to a local program.
 */
#include "pkg/digest/video.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/json_record.h"
#include "pkg/base/process.h"
#include "pkg/httpclient/client.h"
#include "pkg/httpclient/url.h"

namespace quirn::digest {
namespace {

using base::json::Json;

constexpr size_t kMaxLine = 64 * 1024;

std::string BuiltInWebURL() { return QUIRN_WEB_DEFAULT_URL; }

// Gives -1 for a character that is no hex digit, which QueryUnescape takes as a broken escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A form-encoded query component decoded; none when an escape is broken.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must lie inside the text: "%4" has size 2, so at i = 0 the test 2 >= 2 rejects
      // it. "%41" passes and gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The members of a raw query; pairs that do not decode are left out.
httpclient::QueryValues ParseQuery(std::string_view raw) {
  httpclient::QueryValues values;
  for (std::string_view rest = raw; !rest.empty();) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest.remove_prefix(amp == std::string_view::npos ? rest.size() : amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // Without "=" eq is npos, so the whole pair becomes the name and the value is empty. A
    // repeated name gathers its values in order: "a=1&a=2" gives a the values 1 and 2.
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (key && value) values[*key].push_back(std::move(*value));
  }
  return values;
}

// Type errors are collected by the reader and checked once after all members are read, so a status
// with one bad member is refused as a whole. Absent members keep their defaults.
Result<VideoStatus> DecodeStatus(std::string_view data) {
  QUIRN_ASSIGN_OR_RETURN(Json value, base::json::Parse(data));
  if (!value.is_object()) return Fail("not an object");
  VideoStatus s;
  base::json::RecordReader r(value);
  r.Text("status", s.Status);
  r.Text("videoId", s.VideoID);
  r.Text("digestId", s.DigestID);
  r.Text("videoUrl", s.VideoURL);
  r.Text("storagePath", s.StoragePath);
  r.Int("durationSeconds", s.DurationSeconds);
  r.Number("trimStartSeconds", s.TrimStartSeconds);
  r.Number("trimEndSeconds", s.TrimEndSeconds);
  r.Text("message", s.Message);
  r.Text("error", s.Error);
  if (r.error()) return Fail(*r.error());
  return s;
}

// The event stream's lines: fields gathered until an empty line dispatches
// them.
class EventStream {
 public:
  // True once a terminal status ended the wait (its outcome in Outcome()).
  bool Line(std::string_view line) {
    // The blank after the colon is part of the match. Lines that fit no branch, such as comments,
    // "id:" or "retry:", change nothing, and a repeated field replaces the earlier one.
    if (line.starts_with("event: ")) {
      event_ = std::string(line.substr(7));
    } else if (line.starts_with("data: ")) {
      data_ = std::string(line.substr(6));
    } else if (line.empty() && event_ && data_) {
      const std::string event = std::move(*event_), data = std::move(*data_);
      // Moving the strings out leaves both optionals engaged, so without these resets the next
      // empty line would dispatch again. An empty line that finds only one field leaves it
      // pending.
      event_.reset();
      data_.reset();
      return Dispatch(event, data);
    }
    return false;
  }
  Result<std::string>& Outcome() { return outcome_; }

 private:
  bool Dispatch(const std::string& event, const std::string& data) {
    if (event != "status") return false;
    // An event that does not decode is dropped and the wait goes on; one bad message does not end
    // a recording.
    auto status = DecodeStatus(data);
    if (!status) return false;
    if (status->Status == "saved") {
      outcome_ = status->VideoID;
      return true;
    }
    if (status->Status == "failed") {
      outcome_ = status->Error.empty() ? Fail("video recording failed")
                                       : Failf("video recording failed: {}", status->Error);
      return true;
    }
    if (status->Status == "cancelled") {
      outcome_ = Fail("video recording was cancelled");
      return true;
    }
    return false;  // progress
  }

  std::optional<std::string> event_, data_;
  // Holds a failure until a terminal status or a cancellation replaces it; the caller reads it
  // only after one of these.
  Result<std::string> outcome_ = Fail("no outcome");
};

bool IsHTTPURL(const std::string& text) {
  auto url = httpclient::ParseURL(text);
  if (!url || url->Host.empty()) return false;
  std::string scheme = url->Scheme;
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https";
}

// Blocks until the player exits, and no caller's context can cut it short. Errors begin with the
// program's name, as in "mpv: exit status 3".
Status RunPlayer(const std::vector<std::string>& argv) {
  auto run = base::Run(base::Context::Background(), argv);
  if (!run) return Fail(Wrap(run.error(), argv.front()));
  if (Status st = run->ExitStatus(); !st) return Fail(Wrap(st.error(), argv.front()));
  return Ok();
}

}  // namespace

VideoConfig DefaultVideoConfig() {
  VideoConfig config;
  const char* env = std::getenv("QUIRN_WEB_URL");
  // A variable that is set but empty counts as unset.
  config.WebURL = env != nullptr && *env != '\0' ? std::string(env) : BuiltInWebURL();
  return config;
}

Result<std::string> buildRecordingURL(const std::string& base, const std::string& digest_id) {
  auto url = httpclient::ParseURL(base);
  if (!url) return Fail(Wrap(url.error(), "failed to build recording URL"));
  // Replaces whatever path the base had, and the raw form is cleared with it so that no encoding
  // of the old path remains beside the new one.
  url->Path = "/digest/record";
  url->RawPath.clear();
  httpclient::QueryValues query = ParseQuery(url->RawQuery);
  // Assignment, not an append: a digestId already in the base's query is replaced rather than sent
  // twice.
  query["digestId"] = {digest_id};
  url->RawQuery = httpclient::EncodeQuery(query);
  return url->String();
}

Status openBrowser(const std::string& url) {
  QUIRN_RETURN_IF_ERROR(base::StartDetached({"xdg-open", url}));
  return Ok();
}

Result<std::string> waitForVideoCompletion(const base::Context& ctx, const std::string& base,
                                           const std::string& digest_id, const std::string& token) {
  // Joined as text, so a path in the base is kept here, while buildRecordingURL drops it.
  const std::string address =
      base + "/api/v1/digest/record/events?digestId=" + httpclient::QueryEscape(digest_id);
  // Parsed only to report a malformed address under its own message before connecting; the request
  // uses the text itself.
  if (auto parsed = httpclient::ParseURL(address); !parsed) {
    return Fail(Wrap(parsed.error(), "failed to create SSE request"));
  }
  httpclient::Request request{.Method = "GET", .URL = address};
  request.Headers.Set("Accept", "text/event-stream");
  request.Headers.Set("Cache-Control", "no-cache");
  if (!token.empty()) request.Headers.Set("Authorization", "Bearer " + token);
  // Only the caller's context bounds the wait.
  request.Timeout = std::chrono::nanoseconds(-1);

  EventStream events;
  bool ended = false;      // a terminal status, or the context, ended the read
  bool streaming = false;  // the reply's head arrived
  std::string pending;     // a line not ended yet
  std::string refused;     // the body of a reply other than 200
  // Returns true to go on reading, false to stop because the outcome is known, and an error to
  // break off the stream. Pieces need not match lines: "event: sta" may arrive before "tus\n", so
  // the rest waits in pending.
  auto on_data = [&](const httpclient::Response& head, std::string_view piece) -> Result<bool> {
    streaming = true;
    if (head.StatusCode != 200) {
      refused.append(piece);
      return true;
    }
    pending.append(piece);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      // This view points into pending, which must stay unchanged until the loop is done; consumed
      // lines are therefore erased together after it.
      std::string_view line(pending.data() + start, nl - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.size() > kMaxLine) return Failf("line longer than {} bytes", kMaxLine);
      // Checked before each line, so a "saved" that arrives after the cancellation does not turn
      // the wait into a success.
      if (ctx.Done()) {
        events.Outcome() = Fail("cancelled waiting for video recording");
        ended = true;
        return false;
      }
      if (events.Line(line)) {
        ended = true;
        return false;
      }
    }
    pending.erase(0, start);
    // The unfinished rest is bounded too; otherwise a line that never ends would make pending grow
    // without limit.
    if (pending.size() > kMaxLine) return Failf("line longer than {} bytes", kMaxLine);
    return true;
  };
  httpclient::Client client;
  auto response = client.Stream(ctx, request, on_data);
  // Comes first because a deliberate stop has already set the outcome, whatever Stream returned
  // for it.
  if (ended) return std::move(events.Outcome());
  // Our client ends a read at once when the context does, so a cancelled
  // wait is reported as such rather than as a failed read.
  if (ctx.Done()) return Fail("cancelled waiting for video recording");
  if (!response) {
    if (!streaming) return Fail(Wrap(response.error(), "failed to connect to SSE endpoint"));
    return Fail(Wrap(response.error(), "SSE stream error"));
  }
  // A refused request ends with its own body as the message; a 200 stream that ends without a
  // terminal status is an error as well.
  if (response->StatusCode != 200) return Failf("SSE connection failed: {}", refused);
  return Fail("SSE connection closed unexpectedly");
}

Result<std::string> RecordDigestVideo(const base::Context& ctx, const std::string& digest_id,
                                      const VideoConfig& config) {
  std::string base = config.WebURL;
  if (base.empty()) base = DefaultVideoConfig().WebURL;
  // No address to guess: a placeholder would send the user's browser and
  // token to a host nobody configured.
  if (base.empty()) return Fail("web app not configured: set QUIRN_WEB_URL");
  QUIRN_ASSIGN_OR_RETURN(std::string page, buildRecordingURL(base, digest_id));
  // Without a browser nobody can start the recording, so the wait is not begun. The token goes
  // only to the event stream, not into the page's address.
  if (Status st = openBrowser(page); !st) return Fail(Wrap(st.error(), "failed to open browser"));
  return waitForVideoCompletion(ctx, base, digest_id, config.AuthToken);
}

Status PlayVideo(const std::string& video_url) {
  if (!IsHTTPURL(video_url)) {
    return Failf("video address is not http(s): {}", base::Quote(video_url));
  }
  // The first player found is final: if it fails, its error is returned and neither ffplay nor the
  // browser is tried. "--keep-open=no" and "-autoexit" make the players quit at the end of the
  // video, which RunPlayer waits for.
  if (base::LookPath("mpv")) {
    return RunPlayer({"mpv", "--no-terminal", "--force-window=yes", "--keep-open=no", video_url});
  }
  if (base::LookPath("ffplay")) {
    return RunPlayer({"ffplay", "-autoexit", "-loglevel", "quiet", video_url});
  }
  return openBrowser(video_url);
}

}  // namespace quirn::digest
