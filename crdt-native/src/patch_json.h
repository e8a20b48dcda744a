// The JSON form of patches.
#pragma once

#include <vector>

#include "crdt-native/core/patch.h"
#include "crdt-native/src/frame.h"

namespace quirn::crdtnative {

void PatchValueJson(OutBuffer* out, const crdtcore::PatchValue& v);
// One compact JSON array of the patches, members in ascending key order.
void PatchesJson(OutBuffer* out, const std::vector<crdtcore::Patch>& patches);

}  // namespace quirn::crdtnative
