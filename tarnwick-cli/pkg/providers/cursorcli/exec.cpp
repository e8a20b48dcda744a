/*
 * Runs the agent as a child process, and around it delivers the project's chat sessions to a
 * callback. ExecAgentAndWatch first counts the blobs in the stores, loads the sessions and hands
 * them out, then starts a watcher for later changes, runs the agent through ExecuteCursorCLI and
 * stops the watcher. ExecuteCursorCLI polls three descriptors at once: the end of the agent,
 * posted by a waiting thread, and two ways a signal can arrive. Whichever comes first picks the
 * result, Ended or Interrupted. The signal handling belongs to the whole process, so a mutex lets
 * one run at a time hold it.
 */
#include "tarnwick-cli/pkg/providers/cursorcli/exec.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/base/channel.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/providers/cursorcli/command.h"
#include "tarnwick-cli/pkg/providers/cursorcli/provider.h"
#include "tarnwick-cli/pkg/providers/cursorcli/store.h"
#include "tarnwick-cli/pkg/providers/cursorcli/store_db.h"
#include "tarnwick-cli/pkg/providers/cursorcli/watcher.h"
#include "tarnwick-cli/pkg/spi/agent_run.h"

namespace tarnwick::cursorcli {
namespace {

namespace base = quirn::base;
constexpr std::string_view kComponent = "cursorcli";
// How long an interrupted agent has to end before it is killed.
constexpr std::chrono::milliseconds kInterruptGrace{2000};
// An upper bound: 3 sessions get 3 workers, 25 get 10.
constexpr size_t kMaxDeliveryWorkers = 10;

// The write end of the active subscription's pipe, for the handler.
std::atomic<int> g_signal_pipe{-1};

void OnTerminationSignal(int sig) {
  // The handler can cut in between a failed call and the code that reads its errno, so the value
  // is put back after the write.
  const int saved = errno;
  const int fd = g_signal_pipe.load();
  if (fd >= 0) {
    // SIGINT is 2 and SIGTERM is 15 on Linux, so the number fits in the single byte that Take
    // reads back.
    const unsigned char byte = static_cast<unsigned char>(sig);
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// SIGINT and SIGTERM taken from this process for the subscription's life:
// through a handler where a thread leaves them unblocked, and through a
// signalfd where every thread blocks them (as main does). The previous
// handling is back once it goes away.
class SignalSubscription {
 public:
  // Shared by every subscription, since the signal handlers and g_signal_pipe exist once per
  // process. A second subscription waits here until the first is gone.
  static std::mutex& Lock() {
    static std::mutex mu;
    return mu;
  }

  SignalSubscription() : lock_(Lock()) {
    int fds[2];
    // Non-blocking, so that the handler cannot hang on a full pipe and Take cannot hang on an
    // empty one. The pipe is published before the handlers are installed, so the first signal
    // already finds it.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      read_fd_ = fds[0];
      write_fd_ = fds[1];
      g_signal_pipe.store(write_fd_);
    }
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &old_int_);
    ::sigaction(SIGTERM, &action, &old_term_);
    sigset_t set = TerminationSet();
    // A signalfd yields only signals that are blocked, and an unblocked one goes to the handler
    // instead. Having both covers either state of the threads' masks.
    signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  ~SignalSubscription() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    // By now the old handlers are back. The pipe is withdrawn before its descriptors are closed,
    // so that a signal does not write to a number the system may have given to another file.
    g_signal_pipe.store(-1);
    for (int fd : {read_fd_, write_fd_, signal_fd_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

  int pipe_fd() const { return read_fd_; }
  int signal_fd() const { return signal_fd_; }

  // The signal that arrived, if any; reads what made a descriptor ready.
  std::optional<int> Take(int fd) const {
    if (fd == read_fd_) {
      unsigned char byte = 0;
      if (::read(read_fd_, &byte, 1) == 1) return byte;
    } else if (fd == signal_fd_) {
      signalfd_siginfo info{};
      // Returns nothing when the signal is already gone, as the descriptor is non-blocking. The
      // caller then goes on polling.
      if (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        return static_cast<int>(info.ssi_signo);
      }
    }
    return std::nullopt;
  }

 private:
  // Declared first and so destroyed last: the lock is held from before the handlers change until
  // after the destructor has restored them.
  std::lock_guard<std::mutex> lock_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  int signal_fd_ = -1;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

// "interrupt", "terminated": the signal's description in lower case first.
std::string SignalDescription(int sig) {
  const char* description = ::sigdescr_np(sig);
  std::string name = description != nullptr ? description : fmt::format("signal {}", sig);
  // Only an ASCII capital is changed, by adding 32: "Terminated" becomes "terminated", as 'T' is
  // 84 and 't' is 116.
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] + 32);
  return name;
}

// The agent's wait, in a task of its own so that a signal can be taken
// meanwhile; its end is posted to an eventfd.
class AgentWait {
 public:
  AgentWait(base::Process& agent, const base::Context& ctx)
      : done_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Started in the body, once every member exists. The thread holds the agent by reference, so
    // the agent must outlive this object, but has its own copy of the context.
    task_ = std::thread([this, &agent, ctx] {
      quirn::Result<base::ProcessResult> result = agent.Wait(ctx);
      {
        std::lock_guard lock(mu_);
        result_ = std::move(result);
      }
      // Posted after the result is stored. Nothing reads the counter back, so the descriptor stays
      // readable and both the main loop and EndsWithin can see the same end.
      const uint64_t one = 1;
      (void)!::write(done_fd_, &one, sizeof one);
    });
  }
  ~AgentWait() {
    // The thread writes to done_fd_ as its last step, so it has to finish before the descriptor is
    // closed. Destroying a thread that is still joinable would also end the process.
    Join();
    if (done_fd_ >= 0) ::close(done_fd_);
  }
  AgentWait(const AgentWait&) = delete;
  AgentWait& operator=(const AgentWait&) = delete;

  int done_fd() const { return done_fd_; }
  // Whether the agent ended within `timeout`.
  bool EndsWithin(std::chrono::milliseconds timeout) const {
    pollfd fd{done_fd_, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The time left is worked out anew after each EINTR, so signals cannot stretch the wait. It
      // is held at 0 or above because poll takes a negative timeout as no limit.
      const int rc = ::poll(&fd, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (rc > 0) return true;
      if (rc == 0) return false;
      if (errno != EINTR) return false;
    }
  }
  void Join() {
    if (task_.joinable()) task_.join();
  }
  // Blocks until the agent has ended. After the join result_ is set, and it is copied out, so a
  // second call gets the same answer.
  quirn::Result<base::ProcessResult> Result() {
    Join();
    std::lock_guard lock(mu_);
    return *result_;
  }

 private:
  const int done_fd_;
  std::mutex mu_;
  std::optional<quirn::Result<base::ProcessResult>> result_;
  std::thread task_;
};

// The agent gets SIGINT whichever signal came in, and the text names the one received. The result
// is a failure even if the agent then exits with status 0.
quirn::Status Interrupted(base::Process& agent, AgentWait& wait, int sig) {
  const std::string description = SignalDescription(sig);
  quirn::log::Info("ExecuteCursorCLI: Received signal, terminating Cursor CLI",
                   {{"component", kComponent}, {"signal", description}});
  if (quirn::Status sent = agent.Signal(SIGINT); !sent) {
    quirn::log::Error("ExecuteCursorCLI: Failed to send interrupt signal",
                      {{"component", kComponent}, {"error", sent.error()}});
    // If the interrupt could not be sent there is no point in giving the agent its grace period,
    // so it is killed at once. The wait below still runs, and a kill that failed is tried again
    // after it.
    if (quirn::Status killed = agent.Kill(); !killed) {
      quirn::log::Error("ExecuteCursorCLI: Failed to kill process",
                        {{"component", kComponent}, {"error", killed.error()}});
    }
  }
  // An agent that ignores the interrupt is not left running behind us.
  if (!wait.EndsWithin(kInterruptGrace)) {
    if (quirn::Status killed = agent.Kill(); !killed) {
      quirn::log::Error("ExecuteCursorCLI: Failed to kill process",
                        {{"component", kComponent}, {"error", killed.error()}});
    }
  }
  // Waits for the thread that reaps the agent, so the caller gets control back only when that wait
  // is over.
  wait.Join();
  return quirn::Failf("process interrupted by signal: {}", description);
}

// Two kinds of failure are kept apart: an error from the wait itself is wrapped here, while an
// agent that did end has its status judged by spi::AgentEnded.
quirn::Status Ended(quirn::Result<base::ProcessResult> result) {
  if (!result) {
    quirn::log::Error("ExecuteCursorCLI: Cursor CLI exited with error",
                      {{"component", kComponent}, {"error", result.error()}});
    return quirn::Fail(quirn::Wrap(result.error(), "cursor-agent execution failed"));
  }
  return spi::AgentEnded(*result, {"ExecuteCursorCLI", "Cursor CLI", "cursor-agent", kComponent});
}

// The blob count of every session store of the project now, before its
// sessions are loaded: growth from here on is the poller's to deliver.
std::map<std::string, int64_t> CountExistingBlobs(const std::string& project_path) {
  // Counting is best effort. A folder that cannot be found gives an empty map, and a store that
  // cannot be opened or counted has no entry; ExecAgentAndWatch takes a missing entry as 0.
  std::map<std::string, int64_t> counts;
  quirn::Result<std::string> hash_dir = GetProjectHashDir(project_path);
  if (!hash_dir) return counts;
  quirn::Result<std::vector<std::string>> sessions = GetCursorSessionDirs(*hash_dir);
  if (!sessions) return counts;
  for (const std::string& id : *sessions) {
    const std::string store = base::path::Join(base::path::Join(*hash_dir, id), "store.db");
    quirn::Result<StoreDB> db = StoreDB::OpenReadOnly(store);
    if (!db) continue;
    if (quirn::Result<int64_t> count = CountBlobs(*db)) counts[id] = *count;
    (void)db->Close();
  }
  return counts;
}

// Hands every loaded session to the callback from up to 10 workers.
void DeliverExisting(std::vector<spi::AgentChatSession> sessions,
                     const spi::SessionCallback& callback) {
  const size_t count = sessions.size();
  // Room for every session, filled and closed before a worker starts. Nothing is added later, so a
  // worker that finds the queue empty can simply end.
  base::Channel<spi::AgentChatSession> queue(count);
  for (spi::AgentChatSession& session : sessions) (void)queue.TryPush(std::move(session));
  queue.Close();
  const size_t workers = std::min(count, kMaxDeliveryWorkers);
  std::vector<std::thread> tasks;
  tasks.reserve(workers);
  for (size_t i = 0; i < workers; ++i) {
    tasks.emplace_back([&queue, &callback] {
      while (std::optional<spi::AgentChatSession> session = queue.TryReceive()) {
        const std::string id = session->SessionID;
        // An exception that left a thread's function would end the whole process. Caught here, it
        // costs one session, and the worker goes on to the next.
        try {
          callback(*session);
        } catch (const std::exception& e) {
          quirn::log::Error("Session callback panicked",
                            {{"component", kComponent}, {"panic", e.what()}, {"sessionId", id}});
        } catch (...) {
          quirn::log::Error(
              "Session callback panicked",
              {{"component", kComponent}, {"panic", "unknown exception"}, {"sessionId", id}});
        }
      }
    });
  }
  // The workers use the local queue and the caller's callback by reference, so they must end
  // before this returns. It also means every existing session is handed out before the caller goes
  // on.
  for (std::thread& task : tasks) task.join();
  quirn::log::Info("Processed existing sessions", {{"component", kComponent},
                                                   {"count", static_cast<int64_t>(count)},
                                                   {"workers", static_cast<int64_t>(workers)}});
}

}  // namespace

quirn::Status ExecuteCursorCLI(const base::Context& ctx, const std::string& custom_command,
                               const std::string& resume_session_id) {
  quirn::log::Info("Preparing to execute Cursor CLI", {{"component", kComponent},
                                                       {"command", custom_command},
                                                       {"resumeSessionId", resume_session_id}});
  spi::AgentCommand command = parseCursorCommand(custom_command);
  if (!resume_session_id.empty()) {
    quirn::log::Info("ExecuteCursorCLI: Resuming session",
                     {{"component", kComponent}, {"sessionId", resume_session_id}});
    // Added after the arguments of the custom command: "cursor-agent -p" with the id abc runs with
    // -p --resume abc.
    command.args.push_back("--resume");
    command.args.push_back(resume_session_id);
  }
  quirn::log::Info("ExecuteCursorCLI: Starting Cursor CLI process",
                   {{"component", kComponent},
                    {"command", command.program},
                    {"args", fmt::format("{}", fmt::join(command.args, " "))}});
  // Taken before the start, so that no signal in between ends this process
  // and leaves the agent behind; ended on every return.
  SignalSubscription signals;
  quirn::Result<base::Process> agent =
      spi::StartAgent(command, spi::EnvironWith("FORCE_COLOR", "1"));
  if (!agent) return quirn::Fail(quirn::Wrap(agent.error(), "failed to start cursor-agent"));
  quirn::log::Info("ExecuteCursorCLI: Cursor CLI started",
                   {{"component", kComponent}, {"pid", static_cast<int64_t>(agent->pid())}});

  // Declared after signals and agent, so it is destroyed first: its thread is joined while the
  // agent still exists, and the old signal handling returns last.
  AgentWait wait(*agent, ctx);
  for (;;) {
    // A descriptor that could not be opened is -1. poll skips negative entries and reports 0 for
    // them, so the other sources keep working.
    pollfd fds[3] = {{wait.done_fd(), POLLIN, 0},
                     {signals.pipe_fd(), POLLIN, 0},
                     {signals.signal_fd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      // The handler's own signal lands here, since poll is not restarted even with SA_RESTART. The
      // next round finds the byte in the pipe.
      if (errno == EINTR) continue;
      return Ended(wait.Result());  // cannot watch for signals: the agent's end decides
    }
    // Signals are looked at before the agent's end. Ctrl-C in a terminal often reaches both
    // processes, and when both are ready the run counts as interrupted.
    for (int i : {1, 2}) {
      if (fds[i].revents == 0) continue;
      if (std::optional<int> sig = signals.Take(fds[i].fd)) {
        return Interrupted(*agent, wait, *sig);
      }
    }
    if (fds[0].revents != 0) return Ended(wait.Result());
  }
}

quirn::Status Provider::ExecAgentAndWatch(const base::Context& ctx, const std::string& project_path,
                                          const std::string& custom_command,
                                          const std::string& resume_session_id, bool debug_raw,
                                          spi::SessionCallback callback) {
  quirn::log::Info("ExecAgentAndWatch: Starting Cursor CLI execution and monitoring",
                   {{"component", kComponent},
                    {"projectPath", project_path},
                    {"customCommand", custom_command},
                    {"resumeSessionID", resume_session_id},
                    {"debugRaw", debug_raw}});
  // An id of blanks alone becomes empty, which means no resume.
  const std::string resume_id(base::TrimSpace(resume_session_id));
  if (!resume_id.empty()) {
    quirn::log::Info("Resuming Cursor session",
                     {{"component", kComponent}, {"sessionId", resume_id}});
  }

  quirn::log::Info("Processing existing sessions...", {{"component", kComponent}});
  // The order matters: with 5 blobs counted and a sixth written before the load, the recorded 5
  // still leaves the sixth as growth. Counting after the load could hide a blob that was never
  // loaded.
  std::map<std::string, int64_t> counts = CountExistingBlobs(project_path);
  std::map<std::string, int64_t> known;
  if (auto sessions = GetAgentChatSessions(project_path, debug_raw, nullptr); !sessions) {
    quirn::log::Error("Failed to get existing sessions",
                      {{"component", kComponent}, {"error", sessions.error()}});
  } else {
    for (const spi::AgentChatSession& session : *sessions) {
      auto it = counts.find(session.SessionID);
      // Only sessions that were loaded are recorded. One whose store appeared after the count, or
      // could not be counted, starts from 0.
      known[session.SessionID] = it != counts.end() ? it->second : 0;
    }
    // The sessions are moved away here, so the loop that reads their ids has to come first.
    if (callback && !sessions->empty()) DeliverExisting(std::move(*sessions), callback);
  }

  quirn::log::Info("Initializing database monitoring...", {{"component", kComponent}});
  std::unique_ptr<CursorWatcher> poller;
  // Trouble with the watcher is logged and the agent runs all the same, only without monitoring.
  if (auto watcher = NewCursorWatcher(project_path, debug_raw, callback); !watcher) {
    quirn::log::Error("Failed to create database watcher",
                      {{"component", kComponent}, {"error", watcher.error()}});
  } else {
    (*watcher)->SetInitialState(std::move(known), resume_id);
    if (quirn::Status started = (*watcher)->Start(); !started) {
      quirn::log::Error("Failed to start database watcher",
                        {{"component", kComponent}, {"error", started.error()}});
    } else {
      // Kept only once it has started, so a null poller tells the end of this method that there is
      // nothing to stop.
      poller = std::move(*watcher);
    }
  }

  quirn::log::Info("Executing Cursor CLI",
                   {{"component", kComponent}, {"command", custom_command}});
  quirn::Status ran = ExecuteCursorCLI(ctx, custom_command, resume_id);
  // The watcher is stopped whether the run succeeded or failed, before the result is looked at.
  if (poller) {
    quirn::log::Info("Cursor CLI has exited, stopping watcher", {{"component", kComponent}});
    poller->Stop();
  }
  if (!ran) return quirn::Fail(quirn::Wrap(ran.error(), "cursor CLI execution failed"));
  return quirn::Ok();
}

}  // namespace tarnwick::cursorcli
