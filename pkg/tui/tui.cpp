#include "pkg/tui/tui.h"

#include "pkg/base/clock.h"
#include "pkg/term/program.h"
#include "pkg/tui/model.h"

namespace quirn::tui {

Status StartWithOptions(const base::Context& ctx, client::RPCClient& client,
                        const Options& options) {
  // A daemon restarted under the UI is dialled again on the next call.
  client.EnableReconnect(base::RealClock());
  Model model = NewModel(std::make_shared<RPCDaemonClient>(client), ctx, options);
  term::ProgramOptions program;
  program.AltScreen = true;
  program.MouseCellMotion = true;
  auto ran = term::Run(ctx, std::move(model), program);
  if (!ran) return Fail(ran.error());
  return Ok();
}

}  // namespace quirn::tui
