/*
 * Words a change for display and completes its entry with the exchange's full text. The command
 * from fetchShownExchange answers with a message, handleExchangeTextMsg keeps that exchange in the
 * model and redraws, and withExchangeText lays it over entries with the same exchange id.
 */
#include "pkg/tui/change_text.h"

#include <string_view>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/tui/metadata.h"
#include "pkg/tui/show.h"

namespace quirn::tui {

std::string describeChange(const client::HistoryEntry& e) {
  const size_t first = e.Message.find_first_not_of(" \t\r\n");
  // A message like "{wip} fix" opens with a brace but does not parse, so it stays as words.
  const bool record = first != std::string::npos && e.Message[first] == '{' &&
                      base::json::Parse(e.Message).has_value();
  if (!record) return e.Message;
  if (e.UserPrompt.empty()) return e.ChangeType;
  // The prompt's first line, at most 100 characters of it.
  constexpr size_t kMaxChars = 100;
  const size_t nl = e.UserPrompt.find('\n');
  const std::string_view line = std::string_view(e.UserPrompt).substr(0, nl);
  size_t cut = 0;
  for (size_t chars = 0; cut < line.size() && chars < kMaxChars; ++chars) {
    // Moves by whole decoded characters, so the cut never splits one.
    cut += base::DecodeRune(line.substr(cut)).size;
  }
  // Further lines count as cut text too: "Fix login", a newline and more gives "Fix login…".
  if (cut == line.size() && nl == std::string::npos) return std::string(line);
  return std::string(line.substr(0, cut)) + "…";
}

Cmd fetchShownExchange(Model& m) {
  const client::HistoryEntry* e = shownEntry(m);
  if (e == nullptr || e->ExchangeID.empty() || e->ChangeType == "restore") return nullptr;
  // Only an agent's exchange has a prompt and a reply to show.
  if (e->AgentType.empty() && e->UserPrompt.empty()) return nullptr;
  if (m.shownExchange && m.shownExchange->ExchangeID == e->ExchangeID) return nullptr;
  // Captures the client and id, not the model, as the command runs later.
  return [client = m.client, id = e->ExchangeID](const base::Context& ctx) -> Msg {
    auto got = client->GetExchange(ctx, id);
    // The preview stays when the exchange cannot be had: no error for it.
    if (!got || got->Exchange.ExchangeID != id) return Msg();
    return exchangeTextMsg{std::make_shared<const client::Exchange>(std::move(got->Exchange))};
  };
}

client::HistoryEntry withExchangeText(const Model& m, client::HistoryEntry e) {
  const client::Exchange* x = m.shownExchange.get();
  if (x == nullptr || e.ExchangeID.empty() || x->ExchangeID != e.ExchangeID) return e;
  // An empty text leaves the preview in place.
  if (!x->UserPrompt.empty()) e.UserPrompt = x->UserPrompt;
  if (!x->AgentReply.empty()) e.AgentReply = x->AgentReply;
  return e;
}

Cmd handleExchangeTextMsg(Model& m, const exchangeTextMsg& msg) {
  if (!msg.exchange) return nullptr;
  m.shownExchange = msg.exchange;
  if (m.showReady) {
    // Kept so that new content does not lose the reader's place.
    const int offset = m.showViewport.YOffset();
    m.showViewport.SetContent(renderShowContent(m));
    m.showViewport.SetYOffset(offset);
  }
  if (m.view == kMetadataView && m.metadataView.entry.ExchangeID == msg.exchange->ExchangeID) {
    openMetadata(m, withExchangeText(m, m.metadataView.entry));
  }
  return nullptr;
}

}  // namespace quirn::tui
