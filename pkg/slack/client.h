// The one client of the Slack Web API: posting a message, a thread reply, an
// edit, and a file upload into a thread. One attempt per call, every failure
// returned. A Client never changes after it is built, so any number of
// threads may share it.
//
// The token travels only in the Authorization header of requests to the API
// base; it is in no error text and in no log or debug output.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"
#include "pkg/httpclient/client.h"

namespace quirn::slack {

// One Block Kit block: a JSON object.
using Block = base::json::OrderedJson;

// The reply to chat.postMessage and chat.update; other members are ignored.
struct SlackResponse {
  bool OK = false;
  std::string Error;
  std::string TS;
  std::string Channel;
};

// The thread and message timestamps of a new top-level message (the same
// ts twice) and the ID of the channel it went to.
struct PostedMessage {
  std::string ThreadTS;
  std::string MessageTS;
  std::string ChannelID;
};

inline constexpr std::string_view kDefaultAPIBase = "https://slack.com";
inline constexpr std::chrono::seconds kDefaultTimeout{10};
// A new top-level message opens a session's thread: Slack keeps a post it
// answers late, so that call gets longer before it counts as lost.
inline constexpr std::chrono::seconds kDefaultPostTimeout{30};

struct ClientOptions {
  std::string Token;
  std::string Channel;
  // Scheme and host (and port) of the Web API, without a path.
  std::string APIBase = std::string(kDefaultAPIBase);
  // The whole limit of each request, reading the body included.
  std::chrono::nanoseconds Timeout = kDefaultTimeout;
  // The limit of PostMessage.
  std::chrono::nanoseconds PostTimeout = kDefaultPostTimeout;
};

// Whether `base` may carry the token: https anywhere, or http to a loopback
// address (a local test server). Otherwise an error naming why.
Status CheckAPIBase(std::string_view base);

class Client {
 public:
  explicit Client(ClientOptions options);

  Result<PostedMessage> PostMessage(const base::Context& ctx, const std::string& text,
                                    const std::vector<Block>& blocks) const;
  // The newest top-level message of the channel whose text is `text`, posted
  // at or after `oldest` (by Slack's clock), from conversations.history;
  // none when there is no such message.
  Result<std::optional<PostedMessage>> FindPostedMessage(const base::Context& ctx,
                                                         const std::string& text,
                                                         base::Time oldest) const;
  // The reply's own ts.
  Result<std::string> PostReply(const base::Context& ctx, const std::string& thread_ts,
                                const std::string& text, const std::vector<Block>& blocks) const;
  // Edits the message `ts` in the given channel, which need not be the
  // configured one.
  Status EditMessage(const base::Context& ctx, const std::string& channel_id,
                     const std::string& ts, const std::string& text,
                     const std::vector<Block>& blocks) const;
  // Slack's three-step external upload; the new file's ID.
  Result<std::string> UploadFileToThread(const base::Context& ctx, const std::string& channel_id,
                                         const std::string& thread_ts, const std::string& filename,
                                         const std::string& content, const std::string& title,
                                         const std::string& initial_comment) const;

  const std::string& Channel() const { return options_.Channel; }

 private:
  // `limit`: this call's own time limit; zero: the client's.
  Result<SlackResponse> call(const base::Context& ctx, std::string_view method,
                             const base::json::OrderedJson& payload,
                             std::chrono::nanoseconds limit = {}) const;
  Status checkUploadAddress(std::string_view address) const;

  ClientOptions options_;
  httpclient::Client http_;
  // Uploads follow no redirect: the address Slack named is checked, and the
  // content goes there or nowhere.
  httpclient::Client upload_http_;
  bool loopback_http_base_ = false;
  std::string base_host_;
};

}  // namespace quirn::slack
