// The daemon's side of the event bus: the tuning read from the environment,
// and the components the outbox subscribers drive that other packages
// provide. Each interface carries only the operations the manager calls.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/outbox/message.h"
#include "pkg/outbox/store.h"

namespace quirn::service {

// The variable's value when, trimmed, it is a decimal integer with an
// optional sign; otherwise (unset, empty, anything else) `fallback`.
int envInt(const char* name, int fallback);

// Writes the decision card of one exchange.
class DecisionEnricher {
 public:
  virtual ~DecisionEnricher() = default;
  // Reports nothing back: failures are the enricher's to log.
  virtual void EnrichDecision(const base::Context& ctx, const std::string& exchange_id) = 0;
  // Hands a matched exchange over for its card, which is written later on
  // the enricher's own threads; an error (ErrCardQueueFull among them)
  // means it was not taken. Unless overridden, the card is written at once
  // on the caller's thread.
  virtual Status ScheduleDecision(const std::string& exchange_id) {
    EnrichDecision(base::Context::Background(), exchange_id);
    return {};
  }
  // Ends the cards being written; those not written yet wait for the next
  // start.
  virtual void Stop() {}
  // Null detaches the store its "enrichment"/"completed" messages go to.
  virtual void SetOutboxStore(std::shared_ptr<outbox::Store> store) = 0;
};

// Writes a new version of a session's summary.
class SessionEnricher {
 public:
  virtual ~SessionEnricher() = default;
  virtual Status EnrichSession(const base::Context& ctx, const std::string& session_id) = 0;
  // Hands a session over for a new summary, written later on the
  // enricher's own threads; an error (ErrCardQueueFull among them) means
  // it was not taken. Unless overridden, the summary is written at once on
  // the caller's thread.
  virtual Status ScheduleSession(const std::string& session_id) {
    return EnrichSession(base::Context::Background(), session_id);
  }
  // Ends the summaries being written; those not written yet wait for the
  // next start.
  virtual void Stop() {}
  virtual void SetOutboxStore(std::shared_ptr<outbox::Store> store) = 0;
};

// A Slack handler of "crdt.session"/"enrichment_updated" messages (the
// session poster and the document-sync handler).
class SlackSessionHandler {
 public:
  virtual ~SlackSessionHandler() = default;
  virtual Status HandleSessionUpdate(const base::Context& ctx, const outbox::Message& message) = 0;
};

}  // namespace quirn::service
