// What the outbox subscribers hand to the components they feed. Each
// component implements its sink; a subscriber holds only the sink, read from
// the manager's published handle at delivery time.
#pragma once

#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/journal/entry.h"

namespace quirn::service {

// One document change to apply to the working tree.
struct MaterializerEvent {
  std::string Episode;
  std::string DocumentID;
  std::string FilePath;  // relative to the project root
  std::string ChangeType;
  std::string ExchangeID;
  base::Time ChangedAt = base::kZeroTime;
};

class MaterializerSink {
 public:
  virtual ~MaterializerSink() = default;
  // Never blocks. False when the event was not queued (queue full), so the
  // subscriber can have the message offered again instead of dropping it.
  virtual bool HandleEvent(const MaterializerEvent& event) = 0;
};

class FTSIndexSink {
 public:
  virtual ~FTSIndexSink() = default;
  // A returned error makes the outbox offer the message again.
  virtual Status HandleJournalEntry(const base::Context& ctx, const journal::Entry& entry) = 0;
};

class ExchangeWatcherSink {
 public:
  virtual ~ExchangeWatcherSink() = default;
  virtual void OnCorrelationMatch(const std::string& exchange_id, const std::string& session_id,
                                  const std::string& file_path) = 0;
};

}  // namespace quirn::service
