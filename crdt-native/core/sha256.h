// SHA-256 of change bytes, the hash that names a change.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crdt-native/core/types.h"

namespace quirn::crdtcore {

ChangeHash Sha256(const uint8_t* data, size_t len);

}  // namespace quirn::crdtcore
