// What the outbox subscribers hand to the components they feed. Each
// component implements its sink, declared beside it so that the component
// needs nothing of the daemon core; a subscriber holds only the sink, read
// from the manager's published handle at delivery time.
#pragma once

#include "pkg/service/exchange_watcher.h"  // ExchangeWatcherSink
#include "pkg/service/fts_indexer.h"       // FTSIndexSink
#include "pkg/service/materializer.h"      // MaterializerEvent, MaterializerSink
