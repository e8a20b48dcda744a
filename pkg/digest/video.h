// A digest as a recorded video: the hosted web app's recording page opened
// in the browser, then the app's event stream followed until the recording
// is saved, fails or is cancelled; and playback in a local media player
// (mpv, else ffplay) or, without one, the browser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace quirn::digest {

struct VideoConfig {
  std::string WebURL{};     // base URL of the hosted web app
  std::string AuthToken{};  // bearer token of the event stream; empty: none sent
};

// The data of one "status" event.
struct VideoStatus {
  std::string Status{};  // "saved", "failed" and "cancelled" end the wait
  std::string VideoID{};
  std::string DigestID{};
  std::string VideoURL{};
  std::string StoragePath{};
  int64_t DurationSeconds = 0;
  double TrimStartSeconds = 0;
  double TrimEndSeconds = 0;
  std::string Message{};
  std::string Error{};
};

// WebURL from QUIRN_WEB_URL when set, else the build's built-in address
// (empty unless the build supplies one).
VideoConfig DefaultVideoConfig();
// Opens the recording page and waits for the recording's end: the video's
// id once saved. Fails with "web app not configured: set QUIRN_WEB_URL"
// before opening anything when no address is known.
Result<std::string> RecordDigestVideo(const base::Context& ctx, const std::string& digest_id,
                                      const VideoConfig& config);
// Plays an http or https address (anything else is refused: a player would
// take "--x" as an option, the browser would open any scheme); mpv and
// ffplay are waited for, the browser is not.
Status PlayVideo(const std::string& video_url);

// ---- the parts, for their tests
// The page: the base's scheme and host, the path /digest/record, the base's
// query with digestId set, sorted by name.
Result<std::string> buildRecordingURL(const std::string& base, const std::string& digest_id);
// Starts xdg-open with the address and does not wait for it.
Status openBrowser(const std::string& url);
// Follows "<base>/api/v1/digest/record/events?digestId=<id>".
Result<std::string> waitForVideoCompletion(const base::Context& ctx, const std::string& base,
                                           const std::string& digest_id, const std::string& token);

}  // namespace quirn::digest
