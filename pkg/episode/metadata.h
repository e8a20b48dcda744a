// Episodes: named, parallel histories of one project, each with its own
// journal and CRDT document store. This file holds the episode record and the
// rules for episode names.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace quirn::episode {

// Returned wrapped as "<text>: <name>"; test with Is.
inline const ErrorKind ErrEpisodeNotFound{"episode not found"};
inline const ErrorKind ErrEpisodeAlreadyExists{"episode already exists"};

inline constexpr std::string_view kMainEpisode = "main";

// "active" or "archived". (Not called Status, which is the error-or-nothing
// result everywhere else.)
using EpisodeStatus = std::string;
inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusArchived = "archived";

struct Metadata {
  std::string ID;             // random UUID text
  std::string Name;           // unique
  std::string ParentEpisode;  // empty for none
  std::string Description;
  EpisodeStatus Status;
  base::Time CreatedAt = base::kZeroTime;  // whole seconds, UTC
  base::Time UpdatedAt = base::kZeroTime;

  bool operator==(const Metadata&) const = default;
};

// The name rules, on a name already trimmed: not empty, no "/" or "\", no
// leading ".". The name becomes a folder name unchanged.
Status ValidateEpisodeName(std::string_view name);

}  // namespace quirn::episode
