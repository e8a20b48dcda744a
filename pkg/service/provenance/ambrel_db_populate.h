// The fill of the side trace database from the episode's session documents,
// run by the service manager at every episode start.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/crdt/document.h"
#include "pkg/service/provenance/ambrel_db.h"

namespace quirn::service {

// Sessions are read in pages of this many.
inline constexpr int64_t kSessionPageSize = 50;

using SessionLister = std::function<Result<crdt::SessionPage>(
    const base::Context& ctx, const std::string& episode, int64_t limit, int64_t offset)>;

// Writes every session and exchange of the episode's session documents into
// the side database; failures are logged and the fill goes on (a failed
// listing ends it). `clock` stamps sessions whose start does not parse.
void PopulateAmbrelDB(const base::Context& ctx, AmbrelDB& db, const SessionLister& list,
                      const std::string& episode, base::Clock& clock);

}  // namespace quirn::service
