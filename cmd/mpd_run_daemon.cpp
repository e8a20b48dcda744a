#include "cmd/mpd_run_daemon.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "cmd/daemon_stdin.h"
#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/base/signals.h"
#include "pkg/log/log.h"
#include "pkg/log/setup.h"
#include "pkg/mpd/config.h"
#include "pkg/mpd/controller.h"

namespace quirn::cmd {
namespace {

std::string_view SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

}  // namespace

Status RunMPDDaemon(bool debug) {
  DetachStandardInput();
  QUIRN_ASSIGN_OR_RETURN(std::string root, mpd::QuirnRoot());
  if (Status st = log::SetupLogger(false, true, debug, base::path::Join(root, ".service.log"));
      !st) {
    return Fail(Wrap(st.error(), "setup MPD logger"));
  }
  log::Info("=== MPD Starting ===", {{"quirnRoot", root}, {"debug", debug}});
  auto controller = mpd::NewController(root);
  if (!controller) {
    log::CloseLogger();
    return Fail(controller.error());
  }

  // SIGINT and SIGTERM are blocked in every thread (the command did that
  // before any thread started);
  // this one takes the first and stops the controller. Later ones stay
  // blocked, so a second signal cannot cut the stop short.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread signals([ctx = ctx, c = *controller] {
    auto sig = base::WaitForTerminationSignal(ctx);
    if (!sig) return;
    log::Info("MPD received signal", {{"signal", SignalName(*sig)}});
    c->Stop();
  });
  Status started = (*controller)->Start();
  cancel();
  signals.join();
  controller->reset();
  if (!started) {
    log::Error("MPD exiting with error", {{"error", started.error()}});
    log::CloseLogger();
    return Fail(started.error());
  }
  log::Info("=== MPD Exiting ===");
  log::CloseLogger();
  return Ok();
}

}  // namespace quirn::cmd
