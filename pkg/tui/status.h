// The service status screen (6): what the project's daemon reports about
// itself, in a box that refreshes every 3 s while auto-refresh is on.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/json.h"
#include "pkg/term/msg.h"
#include "pkg/tui/model.h"

namespace quirn::tui {

// The daemon's status map arrived.
struct serviceStatusMsg {
  std::shared_ptr<const base::json::Json> status;
};

// GetStatus: serviceStatusMsg or errMsg.
Cmd fetchServiceStatusCmd(const Model& m);
Cmd updateServiceStatus(Model& m, const term::KeyMsg& key);
std::string viewServiceStatus(const Model& m);

Cmd handleServiceStatusMsg(Model& m, const serviceStatusMsg& msg);

// The daemon's word on its LLM features: its notice when they are off
// ("llm.enabled" false), else empty.
struct llmNoticeMsg {
  std::string notice;
};
std::string llmNoticeOf(const base::json::Json& status);
// GetStatus for the timeline and Ask screens. A failed call is no message:
// those screens' own fetches report an unreachable daemon.
Cmd fetchLLMNoticeCmd(const Model& m);
Cmd handleLLMNoticeMsg(Model& m, const llmNoticeMsg& msg);
// Kept where the timeline and Ask draw it.
void setLLMNotice(Model& m, std::string notice);
// The 3 s tick while the screen is shown.
Cmd serviceStatusTick(Model& m);

}  // namespace quirn::tui
