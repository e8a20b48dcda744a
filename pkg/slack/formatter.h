// The Block Kit messages of a session's thread: the header built from the
// session summary and one reply per exchange built from its decision card.
// Pure functions; lengths are counted in code points, as Slack counts them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/time.h"
#include "pkg/enrichment/prompt_builder.h"
#include "pkg/enrichment/records.h"
#include "pkg/slack/client.h"

namespace quirn::slack {

// The bullet between the parts of a line.
inline constexpr std::string_view kBullet = " \u2022 ";

struct FormattedMessage {
  std::string Text;  // the fallback text of notifications
  std::vector<Block> Blocks;
};

// The thread's header. An empty status is derived from the time of the last
// exchange: 🟡 up to five minutes ago, ✅ after.
FormattedMessage FormatSessionEnrichment(const enrichment::SessionEnrichment& summary,
                                         std::string_view status);
// One reply: exchange `number` of the session, with what it changed.
FormattedMessage FormatExchangeEnrichment(const enrichment::DecisionEnrichment& card, int number,
                                          const std::vector<enrichment::FileChange>& changes);

// "" for no changes; each file by name for up to three, counts beyond.
std::string formatFileChanges(const std::vector<enrichment::FileChange>& changes);
// "< 1m", "5m", "2h 3m", "1d 4h"; the span saturates instead of overflowing.
std::string formatDuration(base::Time start, base::Time end);
std::string formatScopeEmoji(std::string_view scope);
// At most `max` code points, cut before the last whole bullet-joined item.
std::string truncateText(std::string_view text, int max);

// A context block of one mrkdwn line.
Block ContextBlock(const std::string& text);

// Unchanged up to `limit` code points; else the first `limit` - 3 and "...".
std::string CutPlain(std::string_view text, size_t limit);

// The number of code points; an invalid byte counts as one.
size_t CodePointCount(std::string_view text);

}  // namespace quirn::slack
