// Per-peer synchronisation after Kleppmann and Howard's Bloom-filter
// protocol: each side tells the other its heads, a Bloom filter of the
// changes it made since the heads both sides last shared, and the hashes it
// knows it lacks; each side answers with the changes the filter does not
// contain (and everything that depends on them). Two round trips bring an
// empty peer up to date; one confirms that two peers agree.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "crdt-native/core/bloom.h"
#include "crdt-native/core/document.h"

namespace quirn::crdtcore {

// What one side has: a filter of its changes since `last_sync`.
struct SyncHave {
  std::vector<ChangeHash> last_sync;
  BloomFilter bloom;
};

struct SyncMessage {
  std::vector<ChangeHash> heads;
  std::vector<ChangeHash> need;
  std::vector<SyncHave> have;
  std::vector<std::vector<uint8_t>> changes;  // canonical change bytes

  // Format: the version byte, then heads, need, have and changes, each a
  // count followed by its items; nothing may follow.
  static constexpr uint8_t kVersion = 0x51;
  std::vector<uint8_t> Encode() const;
  // Checks every count and length against the bytes that remain.
  static Result<SyncMessage> Decode(const uint8_t* data, size_t len);
};

// What one document knows about one peer.
struct SyncState {
  std::vector<ChangeHash> shared_heads;
  std::vector<ChangeHash> last_sent_heads;
  std::optional<std::vector<ChangeHash>> their_heads;
  std::optional<std::vector<ChangeHash>> their_need;
  std::optional<std::vector<SyncHave>> their_have;
  std::set<ChangeHash> sent_hashes;
  bool have_responded = false;
  bool in_flight = false;
};

// The next message for the peer, or none when there is nothing to say.
std::optional<SyncMessage> GenerateSyncMessage(Document& doc, SyncState& state);
// Applies the changes of a message (those whose dependencies are missing
// wait in the document's queue) and records what the peer has and needs.
Status ReceiveSyncMessage(Document& doc, SyncState& state, SyncMessage msg);

}  // namespace quirn::crdtcore
