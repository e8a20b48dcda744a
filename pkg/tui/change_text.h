// How a history entry's change is told on the detail screens: its one-line
// summary, and the full prompt and reply of its exchange, which the history
// holds only as a short preview (and the reply seldom).
#pragma once

#include <memory>
#include <string>

#include "pkg/client/records.h"
#include "pkg/tui/model.h"

namespace quirn::tui {

// The entry's message when it is words; when it is the raw commit record
// (a JSON object), the prompt's first line (at most 100 characters, "…"
// where cut), else the change type.
std::string describeChange(const client::HistoryEntry& e);

// The exchange of the shown version arrived.
struct exchangeTextMsg {
  std::shared_ptr<const client::Exchange> exchange;
};

// Fetches the agent exchange of the version shown when it is not held yet;
// no command for a version of none (a restore, a manual change).
Cmd fetchShownExchange(Model& m);
Cmd handleExchangeTextMsg(Model& m, const exchangeTextMsg& msg);

// The entry with its exchange's full prompt and reply, when they are held.
client::HistoryEntry withExchangeText(const Model& m, client::HistoryEntry e);

}  // namespace quirn::tui
