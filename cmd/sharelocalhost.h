// `quirn sharelocalhost`: a local port behind a temporary public URL, the
// visitors' voice memos saved, and the listing and stopping of shares; the
// listening-port picker used without a port.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/cmd.h"
#include "pkg/base/channel.h"
#include "pkg/base/context.h"
#include "pkg/tunnel/tunnel.h"
#include "pkg/web/client.h"

namespace quirn::cmd {

void AddSharelocalhostCommands(cli::Command& root);

// The guard, then the API client ("not authenticated: run 'quirn login'
// first" when it cannot be built, but for a sign-in made with another server).
Result<std::shared_ptr<web::Client>> newSharelocalhostClient();

// What ends a sharing run: a termination signal, or the tunnel client's own
// end with its result.
struct ShareEvent {
  enum class Kind { kSignal, kTunnelEnded } kind = Kind::kSignal;
  Status ended = Ok();
};
using ShareEvents = base::Channel<ShareEvent>;
// Room for a signal and the tunnel client's end; later signals are dropped,
// so a second Ctrl-C does not cut the teardown short.
std::shared_ptr<ShareEvents> NewShareEvents();

struct ShareOptions {
  tunnel::Builder Build{};
  std::shared_ptr<ShareEvents> Events{};
  std::chrono::milliseconds FeedbackInterval = std::chrono::seconds(3);
  std::chrono::seconds TeardownLimit = std::chrono::seconds(5);
};
// The sharing run for `port`: tunnel, its client, the feedback task, then
// the wait for a signal or the client's end; the tunnel is deleted on every
// way out once it exists.
Status runShare(const base::Context& ctx, const web::Client& client, int64_t port,
                const ShareOptions& options);

// Takes SIGINT and SIGTERM (blocked by the caller) into `events` until
// `ctx` ends; `on_signal` runs for each, on the watcher's thread.
void watchTerminationSignals(const base::Context& ctx, std::shared_ptr<ShareEvents> events,
                             std::function<void()> on_signal);

// ---- voice memos

struct feedbackState {
  std::string audioPath;
  bool transcriptSaved = false;
};

// ~/.quirn/feedback/<local date of `now`>/port-<port>-<first 8 bytes of
// the id>/; none without a home or for an id whose prefix holds a "/".
std::optional<std::string> feedbackDir(base::Time now, int64_t port, std::string_view tunnel_id);
// One poll: memos saved and announced once, transcripts saved and shown
// once; `since` moves only as far as every memo before it was saved.
void pollFeedbackOnce(const base::Context& ctx, const web::Client& client,
                      const std::string& tunnel_id, const std::string& dir, int64_t& since,
                      std::map<std::string, feedbackState>& states);
// The feedback task: pollFeedbackOnce every `interval` until `ctx` ends.
void pollFeedback(const base::Context& ctx, const web::Client& client, const std::string& tunnel_id,
                  int64_t port, std::chrono::milliseconds interval);
Result<std::string> saveAudio(const base::Context& ctx, const web::Client& client,
                              const std::string& tunnel_id, const std::string& dir,
                              const web::FeedbackEntry& memo);
Result<std::string> saveTranscript(const std::string& audio_path, const std::string& transcript,
                                   const std::string& label);
std::string extForContentType(std::string_view content_type);
// Controls as blanks, white space runs as one blank, trimmed, at most 200
// code points.
std::string sanitizeTerminalLabel(std::string_view label);

// ---- the listening-port picker

struct listeningPort {
  int64_t Port = 0;
  std::string Process{};
  int64_t PID = 0;
  std::string Cwd{};
};

// A decimal integer, the whole text, with an optional sign.
std::optional<int64_t> parseDecimalInteger(std::string_view text);
bool isNoise(std::string_view command);
// The rows of `lsof -iTCP -sTCP:LISTEN -nP +c0` output, without their
// working directories.
std::vector<listeningPort> parseListeningPorts(std::string_view lsof_output);
std::vector<listeningPort> discoverListeningPorts();
std::map<int64_t, std::string> fetchProcessCwds(const std::vector<int64_t>& pids);
// `lsof -p <pids> -a -d cwd -Fn -O` output as working folder by process id.
std::map<int64_t, std::string> parseProcessCwds(std::string_view lsof_output);
std::string shortenPath(std::string_view path);
// The rows, the prompt and the answer read from `fd`; `ctx` ends the wait.
Result<int64_t> pickListeningPort(const base::Context& ctx, int fd);

}  // namespace quirn::cmd
