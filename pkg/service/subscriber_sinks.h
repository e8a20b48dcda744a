// What the outbox subscribers hand to the components they feed. Each
// component implements its sink, declared beside it so that the component
// needs nothing of the daemon core; a subscriber holds only the sink, read
// from the manager's published handle at delivery time.
#pragma once

#include "pkg/service/provenance/exchange_watcher.h"  // ExchangeWatcherSink
#include "pkg/service/provenance/fts_indexer.h"       // FTSIndexSink
#include "pkg/service/workspace/materializer.h"       // MaterializerEvent, MaterializerSink
