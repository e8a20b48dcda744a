// Helpers of the document manager's snapshot methods; the records are the
// snapshot package's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/automerge/value.h"
#include "pkg/base/time.h"
#include "pkg/snapshot/snapshot.h"

namespace quirn::crdt {

using SnapshotPage = snapshot::SnapshotPage;

// The map that CreateSnapshot stores; "documentCount" is not part of it.
automerge::ValueMap SnapshotToMap(const snapshot::Snapshot& s);

// A stored snapshot map back into the record; none for no map.
// DocumentCount is the number of entries, or the stored "documentCount"
// when there are none.
std::optional<snapshot::Snapshot> ParseSnapshotData(const automerge::ValueMap* map);

}  // namespace quirn::crdt
