// `quirn sharelocalhost [port]`, `list`, `kill` and `kill-all`.
#include "cmd/sharelocalhost.h"

#include <sys/stat.h>
#include <time.h>
#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <thread>

#include "cmd/account.h"
#include "cmd/web.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/path.h"
#include "pkg/base/signals.h"
#include "pkg/base/strings.h"
#include "pkg/base/timer.h"
#include "pkg/ui/recorded_text.h"

namespace quirn::cmd {
namespace {

using ui::kIconArrow;
using ui::RecordedText;

// Counted in code points, not bytes, and the single spaces kept between words count too.
constexpr size_t kLabelLimit = 200;

// Milliseconds are cut to whole seconds, so 1999 becomes second 1. localtime_r fills the caller's
// own struct, whereas localtime would share one buffer between the main thread and the feedback
// thread.
struct tm LocalTime(int64_t unix_millis) {
  const time_t seconds = static_cast<time_t>(unix_millis / 1000);
  struct tm local {};
  ::localtime_r(&seconds, &local);
  return local;
}

// "Tue, 10 Jun 2025 14:05:09 CEST": the RFC 1123 form in the local zone.
std::string LocalRFC1123(int64_t unix_millis) {
  const struct tm local = LocalTime(unix_millis);
  char text[64];
  const size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S %Z", &local);
  // strftime returns 0 when the text does not fit, which makes this an empty string instead of a
  // read of unspecified bytes.
  return std::string(text, n);
}

// The OSC 8 hyperlink of `url`; the platform's text shown, not executed.
// Only a web address is made clickable: a terminal would open any other
// scheme ("javascript:", "file:", a custom handler) just as readily.
std::string Hyperlink(const std::string& url) {
  const std::string shown = RecordedText(url);
  std::string scheme = url.substr(0, url.find(':'));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool web = (scheme == "http" || scheme == "https") && url.size() > scheme.size() + 3 &&
                   url.compare(scheme.size(), 3, "://") == 0;
  if (!web) return shown;
  // The address is written twice, first as the link's target and then as the visible text; the
  // empty link at the end closes it, so later output is not clickable. Both copies are the
  // RecordedText form, not the raw address.
  return "\033]8;;" + shown + "\033\\" + shown + "\033]8;;\033\\";
}

// Runs `fn` when it goes out of scope.
class Finally {
 public:
  explicit Finally(std::function<void()> fn) : fn_(std::move(fn)) {}
  // Runs on early returns and during exception unwinding alike. A destructor is noexcept by
  // default, so an exception leaving `fn_` would end the process.
  ~Finally() { fn_(); }
  // Deleting the copies also suppresses the implicit moves, so one object owns the action and it
  // runs once.
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  std::function<void()> fn_;
};

Status PortError() { return Fail("port must be an integer between 1 and 65535"); }

// Prepares everything that can fail without leaving a tunnel behind: the signed-in client, the
// port, the transport builder and the signal watcher. Only then does it call runShare, which makes
// the tunnel and owns its teardown.
Status runSharelocalhost(const cli::Invocation& inv) {
  // Before any thread starts: a signal from now on is taken by the watcher
  // below, so a Ctrl-C while the tunnel is provisioned still tears it down.
  QUIRN_RETURN_IF_ERROR(base::BlockTerminationSignals());
  QUIRN_ASSIGN_OR_RETURN(const auto client, newSharelocalhostClient());
  std::optional<int64_t> port;
  if (inv.args.size() == 1) {
    port = parseDecimalInteger(inv.args[0]);
    // Text that is not a number and numbers out of range get the same error: 0 and 65536 are
    // refused, 1 and 65535 accepted.
    if (!port || *port < 1 || *port > 65535) return PortError();
  }
  const tunnel::Builder build = tunnel::DefaultBuilder();
  if (!build) {
    return Fail(Wrap(Error(tunnel::ErrTransportNotAvailable), "failed to build tunnel client"));
  }

  auto events = NewShareEvents();
  // Two separate contexts: a signal cancels `interrupted`, which ends the port prompt, while
  // `watching` is cancelled only on the way out, to end the watcher thread.
  auto [interrupted, interrupt] = base::WithCancel(base::Context::Background());
  auto [watching, stop_watching] = base::WithCancel(base::Context::Background());
  std::jthread watcher([watching, events, interrupt] {
    watchTerminationSignals(watching, events, interrupt);
  });
  // The order matters: the watcher sleeps until a signal or a cancelled context, so joining before
  // stop_watching could wait forever. Being declared after the thread and the contexts, this runs
  // while they still exist.
  Finally stop([&] {
    stop_watching();
    watcher.join();
  });
  if (!port) {
    auto picked = pickListeningPort(interrupted, 0);
    if (!picked) {
      // Ctrl-C at the prompt: nothing was made, nothing more to say.
      if (interrupted.Done()) {
        ui::Println();
        return Fail(errSilent);
      }
      return Fail(picked.error());
    }
    port = *picked;
  }
  // runShare gets a context that a signal does not cancel; Ctrl-C reaches it as an event instead.
  // The creation request can then finish and return the id that is needed to delete the tunnel. A
  // signal sent between the pick and the creation is still waiting in `events`.
  return runShare(base::Context::Background(), *client, *port,
                  {.Build = build, .Events = events});
}

Status runSharelocalhostList(const cli::Invocation&) {
  QUIRN_ASSIGN_OR_RETURN(const auto client, newSharelocalhostClient());
  QUIRN_ASSIGN_OR_RETURN(const web::TunnelList list,
                         client->ListTunnels(base::Context::Background()));
  ui::Println();
  ui::Println(ui::SectionHeader("Active Localhost Shares", ui::kIconAction));
  ui::Println();
  // A limit of 0 or less means there is no quota to show, so the line is left out.
  if (list.Usage.Limit > 0) {
    ui::Printf("  {} {}/{}\n", "Active shares:", list.Usage.Total, list.Usage.Limit);
    ui::Println();
  }
  for (const web::TunnelListEntry& t : list.Tunnels) {
    ui::Printf("  {}  {}\n", ui::BoldText(RecordedText(t.TunnelID)), Hyperlink(t.ShareURL()));
    ui::Printf("      {} localhost:{}  {} {}  {} {}\n", ui::Muted("forwarding:"), t.Port,
               ui::Muted("status:"), RecordedText(t.Status), ui::Muted("expires:"),
               t.ExpiresAt > 0 ? LocalRFC1123(t.ExpiresAt) : "-");
  }
  if (list.Tunnels.empty()) ui::Println(ui::Muted("  No active shares."));
  ui::Println();
  return Ok();
}

// The id is trimmed and tested before a client is made, so a blank argument fails without a
// sign-in check or a request.
Status runSharelocalhostKill(const cli::Invocation& inv) {
  const std::string id(inv.args.empty() ? "" : base::TrimSpace(inv.args[0]));
  if (id.empty()) return Fail("tunnel id is required");
  QUIRN_ASSIGN_OR_RETURN(const auto client, newSharelocalhostClient());
  if (Status deleted = client->DeleteTunnel(base::Context::Background(), id); !deleted) {
    return Fail(Wrapf(deleted.error(), "stop share {}", id));
  }
  ui::Printf("  {} Stopped localhost share {}\n", ui::kIconSuccess, id);
  return Ok();
}

// Lists first, even with --force, so that an empty account ends with Ok and no prompt. The count
// in the question comes from that listing; the deletion names no ids.
Status runSharelocalhostKillAll(const cli::Invocation& inv) {
  QUIRN_ASSIGN_OR_RETURN(const auto client, newSharelocalhostClient());
  QUIRN_ASSIGN_OR_RETURN(const web::TunnelList list,
                         client->ListTunnels(base::Context::Background()));
  if (list.Tunnels.empty()) {
    ui::Println();
    ui::Println(ui::Muted("  No active shares."));
    return Ok();
  }
  if (!inv.Bool("force")) {
    ui::Printf("  Stop {} active localhost share(s)? Type 'yes' to confirm: ", list.Tunnels.size());
    auto answer = readInputLine(inv.streams.in);
    if (!answer) return Fail(Wrap(answer.error(), "failed to read confirmation"));
    // Only the exact word counts, apart from surrounding blanks: `y` and `YES` cancel. Cancelling
    // is a normal end and returns Ok.
    if (base::TrimSpace(*answer) != "yes") {
      ui::Println("  Cancelled.");
      return Ok();
    }
  }
  QUIRN_ASSIGN_OR_RETURN(const web::TunnelDeleteAllResult result,
                         client->DeleteAllTunnels(base::Context::Background()));
  // A partial result is a failure even though some shares are gone; with 3 stopped and 1 failed,
  // both numbers are in the error.
  if (result.Failed > 0) {
    return Failf("stopped {} share(s), but {} failed", result.Deleted, result.Failed);
  }
  ui::Printf("  {} Stopped {} localhost share(s)\n", ui::kIconSuccess, result.Deleted);
  return Ok();
}

// The memo's key: the later of its recording and its transcription.
int64_t Key(const web::FeedbackEntry& memo) { return std::max(memo.RecordedAt, memo.TranscribedAt); }

// The tab to carriage return range and U+0085 are tested by value because Unicode files them under
// control characters, not separators. The categories then cover the rest, such as the no-break
// space U+00A0.
bool IsWhiteSpace(utf8proc_int32_t cp) {
  if (cp == ' ' || (cp >= 0x09 && cp <= 0x0d) || cp == 0x85) return true;
  const utf8proc_category_t category = utf8proc_category(cp);
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL ||
         category == UTF8PROC_CATEGORY_ZP;
}

}  // namespace

Result<std::shared_ptr<web::Client>> newSharelocalhostClient() {
  QUIRN_RETURN_IF_ERROR(requireSignedIn("sharelocalhost"));
  return notAuthenticatedUnlessOtherServer(web::NewClient(auth::LoadAuth, auth::SaveAuth));
}

// A run of runShare reads this queue at most twice: once without waiting, right after the tunnel
// is made, and once waiting for the end. The pointer is shared because the watcher and waiter
// threads push into it.
std::shared_ptr<ShareEvents> NewShareEvents() { return std::make_shared<ShareEvents>(2); }

// Keeps taking signals until `ctx` is cancelled, so a second Ctrl-C during teardown is consumed
// here as well and does not cut the deletion short. The event is pushed before `on_signal` runs,
// so whoever that wakes can already find it.
void watchTerminationSignals(const base::Context& ctx, std::shared_ptr<ShareEvents> events,
                             std::function<void()> on_signal) {
  for (;;) {
    auto signal = base::WaitForTerminationSignal(ctx);
    if (!signal) return;
    events->TryPush(ShareEvent{.kind = ShareEvent::Kind::kSignal});
    if (on_signal) on_signal();
  }
}

// Makes the tunnel, connects the local port to it and blocks until a signal, the tunnel's end or a
// cancelled `ctx`. Two helper threads run meanwhile: one polls for voice memos, the other turns
// the end of the transport into an event.
Status runShare(const base::Context& ctx, const web::Client& client, int64_t port,
                const ShareOptions& options) {
  const std::shared_ptr<ShareEvents> events = options.Events ? options.Events : NewShareEvents();
  // A child of `ctx`, cancelled by teardown to end the transport and the feedback polling without
  // touching the caller's context.
  auto [share_ctx, cancel_share] = base::WithCancel(ctx);
  ui::Printf("\n  {} Provisioning tunnel sandbox...\n", kIconArrow);
  auto created = client.CreateTunnel(ctx, port);
  if (!created) {
    cancel_share();
    // The quota case is told apart from other failures so the message can name the commands that
    // free a share. No tunnel was made on this path, so there is nothing to delete.
    if (const auto usage = web::TunnelUsageFromError(created.error())) {
      return Failf(
          "you already have {}/{} active localhost shares; run `quirn sharelocalhost list`, "
          "`quirn sharelocalhost kill <id>`, or `quirn sharelocalhost kill-all`",
          usage->Total, usage->Limit);
    }
    return Fail(Wrap(created.error(), "failed to create tunnel"));
  }
  const web::Tunnel tunnel = *created;

  // From here on the tunnel exists: it is deleted on every way out.
  std::shared_ptr<tunnel::Client> running;
  // Both threads and `running` are declared before `teardown`, so they are destroyed after it and
  // it can still close and join them.
  std::jthread feedback;
  std::jthread waiter;
  Finally teardown([&] {
    // Starts from a fresh context because `ctx` may already be cancelled, and the deletion has to
    // go out even then. The limit keeps an unresponsive server from blocking the exit.
    auto [limit, cancel_limit] =
        base::WithTimeout(base::Context::Background(), options.TeardownLimit);
    if (Status deleted = client.DeleteTunnel(limit, tunnel.TunnelID); !deleted) {
      ui::Printf("  {} Failed to delete tunnel: {}\n", ui::kIconWarning,
                 ui::RecordedLines(deleted.error().message()));
    }
    cancel_limit();
    // Cancelling and closing come before the joins: the first ends pollFeedback, the second lets
    // Wait return in the waiter. Joining earlier could block for as long as the tunnel lives. On
    // an early return `running` is null and the threads are not joinable, hence the tests.
    cancel_share();
    if (running) running->Close();
    if (feedback.joinable()) feedback.join();
    if (waiter.joinable()) waiter.join();
  });
  auto signalled = [&] {
    ui::Println();
    ui::Printf("  {} Tearing down tunnel...\n", kIconArrow);
  };
  // A Ctrl-C while the tunnel was made: nothing is started for it.
  if (auto early = events->TryReceive(); early && early->kind == ShareEvent::Kind::kSignal) {
    signalled();
    return Ok();
  }

  ui::Println();
  ui::Println(ui::SectionHeader("Tunnel Active", ui::kIconAction));
  ui::Println();
  ui::Printf("  {} {}\n", "Public URL:", ui::BoldText(Hyperlink(tunnel.ShareURL())));
  ui::Printf("  {} {}\n", "Forwarding:", fmt::format("localhost:{}", port));
  if (tunnel.Usage.Limit > 0) {
    ui::Printf("  {} {}\n", "Active shares:",
               fmt::format("{}/{}", tunnel.Usage.Total, tunnel.Usage.Limit));
  }
  ui::Printf("  {} {}\n", "Expires:", tunnel.ExpiresAt > 0 ? LocalRFC1123(tunnel.ExpiresAt) : "-");
  ui::Println();
  ui::Println(ui::Muted("  Press Ctrl-C to stop"));
  ui::Println();

  if (!options.Build) {
    return Fail(Wrap(Error(tunnel::ErrTransportNotAvailable), "failed to build tunnel client"));
  }
  // The remote is in chisel's reverse form: with listen port 9000 and local port 3000,
  // `R:9000:localhost:3000` has the server listen on 9000 and carry connections back to port 3000
  // here.
  auto built = options.Build(tunnel::Settings{
      .Server = tunnel.ChiselEndpoint,
      .Auth = "user:" + tunnel.Secret,
      .Remotes = {fmt::format("R:{}:localhost:{}", tunnel.ChiselListenPort, port)},
  });
  if (!built) return Fail(Wrap(built.error(), "failed to build tunnel client"));
  // Shared with the waiter thread, which holds its own reference for as long as it is inside Wait.
  running = std::shared_ptr<tunnel::Client>(std::move(*built));
  if (Status started = running->Start(share_ctx); !started) {
    return Fail(Wrap(started.error(), "failed to start tunnel"));
  }
  // `client` is captured by reference; that holds because teardown joins this thread before
  // runShare returns. The other values are copied.
  feedback = std::jthread([&client, share_ctx = share_ctx, id = tunnel.TunnelID, port,
                           interval = options.FeedbackInterval] {
    pollFeedback(share_ctx, client, id, port, interval);
  });
  waiter = std::jthread([running, events] {
    Status ended = running->Wait();
    events->TryPush(ShareEvent{.kind = ShareEvent::Kind::kTunnelEnded, .ended = ended});
  });

  // The first event decides how the share ends. A tunnel that ends without an error prints
  // nothing, one that ends with an error prints a warning, and both return Ok; only a failed
  // Receive returns an error.
  auto event = events->Receive(ctx);
  if (!event) return Fail(event.error());
  if (event->kind == ShareEvent::Kind::kSignal) {
    signalled();
    // Closes the transport before teardown deletes the tunnel. Teardown calls Close again, so
    // Close has to accept a second call.
    running->Close();
  } else if (!event->ended) {
    ui::Printf("  {} Tunnel disconnected: {}\n", ui::kIconWarning,
               ui::RecordedLines(event->ended.error().message()));
  }
  return Ok();
}

// ---- voice memos

namespace {

// Visitors' voices and words are private, as everything else under ~/.quirn:
// files and the folders that hold them are the owner's alone.
constexpr mode_t kFeedbackFileMode = 0600;
constexpr mode_t kFeedbackDirMode = 0700;

// The share's feedback folder, and its date and "feedback" folders above it
// (made 0755 by earlier versions) closed to others.
bool MakeFeedbackDir(const std::string& dir) {
  if (!base::MakeDirs(dir, kFeedbackDirMode)) return false;
  std::string level = dir;
  // Three levels, counted from the end: for `.quirn/feedback/2025-06-10/port-3000-abcdef12` these
  // are the port folder, the date and `feedback`; `.quirn` itself is left alone. The count depends
  // on the layout feedbackDir builds, so the two must change together. chmod also corrects folders
  // that were there before.
  for (int i = 0; i < 3; ++i) {
    if (::chmod(level.c_str(), kFeedbackDirMode) != 0) return false;
    level = level.substr(0, level.rfind('/'));
  }
  return true;
}

}  // namespace

// Returns nothing when there is no home folder or the id's first 8 characters hold a slash, which
// would add a level to the path. An id shorter than 8 is used whole.
std::optional<std::string> feedbackDir(base::Time now, int64_t port, std::string_view tunnel_id) {
  auto home = base::HomeDir();
  if (!home || home->empty()) return std::nullopt;
  const std::string_view prefix = tunnel_id.substr(0, 8);
  if (prefix.find('/') != std::string_view::npos) return std::nullopt;
  const struct tm local = LocalTime(base::UnixMillis(now));
  // tm_year counts from 1900 and tm_mon from 0, so 125, 5 and 10 give 2025-06-10.
  const std::string date =
      fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  return base::path::Join(*home, fmt::format(".quirn/feedback/{}/port-{}-{}", date, port, prefix));
}

// Looks for a part of the type rather than the whole, so parameters do no harm:
// `audio/webm;codecs=opus` gives `.webm`. The first match wins, and an empty or unknown type gives
// `.bin`.
std::string extForContentType(std::string_view content_type) {
  std::string type(content_type);
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto has = [&](std::string_view part) { return type.find(part) != std::string::npos; };
  if (has("webm")) return ".webm";
  if (has("mp4") || has("m4a") || has("aac")) return ".m4a";
  if (has("ogg")) return ".ogg";
  if (has("wav")) return ".wav";
  return ".bin";
}

// Turns each run of blanks and ASCII control characters into one space and drops it at the start
// and end of the input: a tab, `Ann`, two newlines and `Lee` become `Ann Lee`. An escape character
// counts as a blank, so a colour sequence loses its first byte and the rest stays as plain text.
std::string sanitizeTerminalLabel(std::string_view label) {
  std::string out;
  size_t code_points = 0;
  bool pending_space = false;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(label.data());
  const auto size = static_cast<utf8proc_ssize_t>(label.size());
  for (utf8proc_ssize_t at = 0; at < size && code_points < kLabelLimit;) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(bytes + at, size - at, &cp);
    if (n <= 0) {  // a byte that is not UTF-8 is kept as it is
      // The loop has to move on by at least one byte or it would never end. The code of -1 keeps
      // the byte out of the blank test.
      n = 1;
      cp = -1;
    }
    const bool space = cp >= 0 && (cp < 32 || cp == 127 || IsWhiteSpace(cp));
    if (space) {
      // The space is only noted here and written when a visible character follows. Nothing is
      // noted while the output is empty, which removes leading blanks.
      pending_space = !out.empty();
    } else {
      if (pending_space) {
        out += ' ';
        ++code_points;
        pending_space = false;
        // The space may take the last place: after 199 code points it is the 200th, and the
        // character behind it is left out.
        if (code_points >= kLabelLimit) break;
      }
      out.append(label.substr(static_cast<size_t>(at), static_cast<size_t>(n)));
      ++code_points;
    }
    at += n;
  }
  return out;
}

// Checks the id, downloads the audio and writes it in the share's folder, returning the path. The
// caller records the memo only on success, so a failure at any step is tried again when the memo
// is next listed.
Result<std::string> saveAudio(const base::Context& ctx, const web::Client& client,
                              const std::string& tunnel_id, const std::string& dir,
                              const web::FeedbackEntry& memo) {
  // The id becomes part of a file name: it must stay one name in the folder.
  if (memo.ID.empty() || memo.ID == "." || memo.ID == ".." ||
      memo.ID.find('/') != std::string::npos) {
    return Failf("invalid memo id {}", base::Quote(memo.ID));
  }
  QUIRN_ASSIGN_OR_RETURN(const web::Client::Audio audio,
                         client.DownloadFeedbackAudio(ctx, tunnel_id, memo.ID));
  const struct tm local = LocalTime(memo.RecordedAt);
  // The id keeps memos of the same second apart; one recorded at 14:05:09 with id `m42` becomes
  // `14-05-09-m42.webm`.
  const std::string name = fmt::format("{:02}-{:02}-{:02}-{}{}", local.tm_hour, local.tm_min,
                                       local.tm_sec, memo.ID, extForContentType(audio.ContentType));
  const std::string path = base::path::Join(dir, name);
  QUIRN_RETURN_IF_ERROR(base::WriteFileAtomic(path, audio.Bytes, kFeedbackFileMode));
  return path;
}

Result<std::string> saveTranscript(const std::string& audio_path, const std::string& transcript,
                                   const std::string& label) {
  std::string path = audio_path;
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // Only a dot after the last slash starts an extension, so the one in `.quirn` is left alone.
  // `14-05-09-m42.webm` becomes `14-05-09-m42.txt`, next to the audio.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.resize(dot);
  path += ".txt";
  std::string contents;
  if (!label.empty()) contents = "From: " + label + "\n\n";
  contents += transcript + "\n";
  QUIRN_RETURN_IF_ERROR(base::WriteFileAtomic(path, contents, kFeedbackFileMode));
  return path;
}

// `since` and `states` carry the progress from one poll to the next. A memo is usually met twice,
// first with its audio and later with its transcript; `states` remembers which parts are on disk,
// so a memo listed again is neither downloaded nor announced twice.
void pollFeedbackOnce(const base::Context& ctx, const web::Client& client,
                      const std::string& tunnel_id, const std::string& dir, int64_t& since,
                      std::map<std::string, feedbackState>& states) {
  auto listed = client.ListFeedback(ctx, tunnel_id, since);
  if (!listed) return;  // the next tick asks again
  std::vector<web::FeedbackEntry> memos = std::move(*listed);
  std::stable_sort(memos.begin(), memos.end(),
                   [](const web::FeedbackEntry& a, const web::FeedbackEntry& b) {
                     return Key(a) < Key(b);
                   });
  // Turns false at the first failure and stays so for this poll. The memos must be in key order
  // for that: if those at 1000 and 3000 are saved but the one at 2000 fails, `since` stops at 1000
  // and the next poll asks from there.
  bool advancing = true;
  for (const web::FeedbackEntry& memo : memos) {
    const std::string label = sanitizeTerminalLabel(memo.SenderLabel);
    auto state = states.find(memo.ID);
    if (state == states.end()) {
      auto saved = saveAudio(ctx, client, tunnel_id, dir, memo);
      if (!saved) {
        ui::Printf("  {} Failed to save memo {}: {}\n", ui::kIconWarning, RecordedText(memo.ID),
                   ui::RecordedLines(saved.error().message()));
        advancing = false;
        continue;
      }
      // Added only after the audio is on disk, so a missing entry means the download is still to
      // be done.
      state = states.emplace(memo.ID, feedbackState{.audioPath = *saved}).first;
      if (!label.empty()) {
        ui::Printf("\n  {} New voice memo from {}  {}\n", ui::kIconAction,
                   ui::BoldText(RecordedText(label)), ui::BoldText(RecordedText(*saved)));
      } else {
        ui::Printf("\n  {} New voice memo  {}\n", ui::kIconAction,
                   ui::BoldText(RecordedText(*saved)));
      }
    }
    // A transcript may come in a later poll than the audio. The flag is set only after the file is
    // written, so a failed write is repeated without fetching the audio again.
    if (!memo.Transcript.empty() && !state->second.transcriptSaved) {
      auto written = saveTranscript(state->second.audioPath, memo.Transcript, label);
      if (!written) {
        ui::Printf("  {} Failed to save transcript: {}\n", ui::kIconWarning,
                   ui::RecordedLines(written.error().message()));
        advancing = false;
        continue;
      }
      state->second.transcriptSaved = true;
      // A stranger's words: shown, never executed; the file keeps them as said.
      ui::Printf("     {}\n", ui::Muted("\"" + RecordedText(memo.Transcript) + "\""));
      ui::Printf("     {} {}\n", ui::Muted("transcript:"), ui::Muted(RecordedText(*written)));
    }
    // The maximum keeps `since` from moving back when a listed memo has a key older than the
    // starting point.
    if (advancing) since = std::max(since, Key(memo));
  }
}

void pollFeedback(const base::Context& ctx, const web::Client& client, const std::string& tunnel_id,
                  int64_t port, std::chrono::milliseconds interval) {
  // The folder is chosen once, so a share that runs past midnight keeps the date it started with.
  const std::optional<std::string> dir = feedbackDir(base::Now(), port, tunnel_id);
  if (!dir || !MakeFeedbackDir(*dir)) return;  // the share goes on without saving
  // Starts at the present, so the first request asks only for feedback from this moment on.
  int64_t since = base::UnixMillis(base::Now());
  std::map<std::string, feedbackState> states;
  // Declared before the ticker that uses it, so it is destroyed after it.
  base::TimerService timers;
  base::Ticker ticker(timers, interval);
  // Receive stops yielding once `ctx` is cancelled, which is how teardown ends this thread. The
  // same context goes to the requests inside a poll.
  while (ticker.C().Receive(ctx)) {
    pollFeedbackOnce(ctx, client, tunnel_id, *dir, since, states);
  }
}

// The parent command has an action of its own besides its three subcommands. All four actions go
// through withShownErrors.
void AddSharelocalhostCommands(cli::Command& root) {
  cli::Command& share = root.AddCommand({
      .use = "sharelocalhost [port]",
      .short_help = "Share a local port through a public HTTPS URL",
      .long_help =
          "Provision a temporary E2B sandbox that fronts your local app with a public\n"
          "HTTPS URL. The sandbox runs a chisel reverse-tunnel server; this command runs\n"
          "the matching client. Stop with Ctrl-C.\n\n"
          "If no port is given, scans for listening ports on this machine (via lsof) and\n"
          "prompts you to pick one.\n\n"
          "The URL is unguessable but ungated — anyone with the link can hit your app.\n"
          "Tunnels are torn down automatically after one hour.",
      .example = "  quirn sharelocalhost 3000\n  quirn sharelocalhost 5173\n"
                 "  quirn sharelocalhost          # interactive port picker",
      .args = cli::MaximumArgs(1),
      .run = withShownErrors(runSharelocalhost),
  });
  share.AddCommand({
      .use = "kill <tunnel-id>",
      .short_help = "Stop an active localhost share",
      .args = cli::ExactArgs(1),
      .run = withShownErrors(runSharelocalhostKill),
  });
  cli::Command& kill_all = share.AddCommand({
      .use = "kill-all",
      .short_help = "Stop all active localhost shares",
      .run = withShownErrors(runSharelocalhostKillAll),
  });
  kill_all.Flags().Bool("force", 'f', false, "skip confirmation prompt");
  share.AddCommand({
      .use = "list",
      .short_help = "List active localhost shares",
      .run = withShownErrors(runSharelocalhostList),
  });
}

}  // namespace quirn::cmd
