/*
 * Builds commands as closures that start nothing themselves: batches and ticks return request
 * messages, which the loop's Dispatch carries out on a worker.
 */
#include "pkg/term/msg.h"

namespace quirn::term {

Cmd Batch(std::vector<Cmd> cmds) {
  std::erase_if(cmds, [](const Cmd& cmd) { return !cmd; });
  if (cmds.empty()) return nullptr;
  if (cmds.size() == 1) return std::move(cmds.front());
  // Copies the list on each call, so the command can run again.
  return [cmds = std::move(cmds)](const base::Context&) { return Msg(BatchMsg{cmds}); };
}

Cmd Quit() {
  return [](const base::Context&) { return Msg(QuitMsg{}); };
}

Cmd Tick(base::Clock::Duration after, std::function<Msg(base::Time)> fire) {
  return [after, fire = std::move(fire)](const base::Context&) {
    return Msg(TickRequest{after, fire});
  };
}

Cmd Emit(Msg msg) {
  return [msg = std::move(msg)](const base::Context&) { return msg; };
}

}  // namespace quirn::term
