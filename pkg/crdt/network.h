// Records and helpers of the document manager's network methods.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/time.h"

namespace quirn::crdt {}  // namespace quirn::crdt
