// quirn configure actor: the report of where each part of the actor
// identity comes from.
#pragma once

#include "pkg/actor/actor.h"
#include "pkg/base/error.h"
#include "pkg/service/config.h"

namespace quirn::cmd {

// Prints the configured, detected and effective identity; detection goes
// through `system`.
Status showActorConfig(const service::Config& config,
                       const actor::System& system = actor::Machine());

}  // namespace quirn::cmd
