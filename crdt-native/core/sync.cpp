/*
 * Works out which changes two peers must exchange, and encodes and decodes the messages that carry
 * them. Two calls share one SyncState per peer: ReceiveSyncMessage applies incoming changes and
 * stores the peer's heads, needs and filters, and GenerateSyncMessage turns those, with the
 * document's own changes, into a reply or silence. Changes are chosen by walking the dependency
 * graph over positions in the document's list, so what is sent keeps that list's order.
 */
#include "crdt-native/core/sync.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "crdt-native/core/bytes.h"
#include "crdt-native/core/sha256.h"

namespace quirn::crdtcore {

namespace {

// A SHA-256 digest is already evenly spread, so its first sizeof(size_t) bytes serve as the bucket
// hash without more mixing.
struct HashHash {
  size_t operator()(const ChangeHash& h) const {
    size_t v;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
};
using HashSet = std::unordered_set<ChangeHash, HashHash>;

void WriteHashes(ByteWriter& w, const std::vector<ChangeHash>& hs) {
  w.Uleb(hs.size());
  for (const ChangeHash& h : hs) w.Raw(h.data(), h.size());
}

std::vector<ChangeHash> ReadHashes(ByteReader& r) {
  // The 32 is the size of one hash: it bounds the count by the bytes that remain before the vector
  // is allocated.
  uint64_t n = r.Count(32);
  std::vector<ChangeHash> out(n);
  for (uint64_t i = 0; i < n; ++i) std::memcpy(out[i].data(), r.Raw(32), 32);
  return out;
}

// Sorting and dropping duplicates gives each set of hashes one form, so that == on two such
// vectors compares them as sets.
std::vector<ChangeHash> Sorted(std::vector<ChangeHash> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// The dependencies named in a change's header (the layout of the canonical
// change encoding: version, author, seq, start op, time, message, deps).
std::vector<ChangeHash> HeaderDeps(const std::vector<uint8_t>& bytes) {
  try {
    ByteReader r(bytes.data(), bytes.size());
    SkipChangeHeaderToDeps(r);
    return ReadHashes(r);
  } catch (const DecodeError&) {
    // A queued change whose header does not decode names no dependencies, so MissingDeps goes on
    // with the rest of the queue.
    return {};
  }
}

ChangeHash HashOf(const std::vector<uint8_t>& bytes) { return Sha256(bytes.data(), bytes.size()); }

// The document's changes by hash, for walks over the dependency graph.
struct ChangeIndex {
  // Held by reference, and by_hash stores positions in it: the vector must outlive the index and
  // stay unchanged while it is in use.
  const std::vector<Change>& changes;
  std::unordered_map<ChangeHash, uint32_t, HashHash> by_hash;
  explicit ChangeIndex(const std::vector<Change>& c) : changes(c) {
    by_hash.reserve(c.size());
    for (uint32_t i = 0; i < c.size(); ++i) by_hash.emplace(c[i].hash, i);
  }
  // Indexes, in application order, of the changes that are not ancestors of
  // `heads` (nor among them).
  std::vector<uint32_t> Since(const std::vector<ChangeHash>& heads) const {
    // Marks the heads and their ancestors, then returns what is unmarked. With A, B, C in a chain
    // at 0, 1, 2 and heads {B}, it marks 1 and 0 and returns {2}. Unknown heads are skipped, so
    // empty or wholly unknown heads return every change.
    std::vector<char> seen(changes.size(), 0);
    std::vector<uint32_t> stack;
    for (const ChangeHash& h : heads) {
      auto it = by_hash.find(h);
      if (it != by_hash.end()) stack.push_back(it->second);
    }
    while (!stack.empty()) {
      uint32_t i = stack.back();
      stack.pop_back();
      // Two dependents can push the same change before it is popped, so it is checked again here.
      if (seen[i]) continue;
      seen[i] = 1;
      for (const ChangeHash& d : changes[i].deps) {
        auto it = by_hash.find(d);
        if (it != by_hash.end() && !seen[it->second]) stack.push_back(it->second);
      }
    }
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < changes.size(); ++i) {
      if (!seen[i]) out.push_back(i);
    }
    return out;
  }
};

SyncHave MakeHave(const ChangeIndex& index, const std::vector<ChangeHash>& shared_heads) {
  std::vector<ChangeHash> hashes;
  // The filter covers only changes after shared_heads, which travel with it as last_sync so that
  // the peer can start its own walk from the same point.
  for (uint32_t i : index.Since(shared_heads)) hashes.push_back(index.changes[i].hash);
  return SyncHave{shared_heads, BloomFilter(hashes)};
}

// The changes the peer lacks by its filters, everything that depends on
// them, and whatever it asked for by hash.
std::vector<uint32_t> ChangesToSend(const ChangeIndex& index, const std::vector<SyncHave>& have,
                                    const std::vector<ChangeHash>& need) {
  std::vector<char> send(index.changes.size(), 0);
  if (!have.empty()) {
    std::vector<ChangeHash> last_sync;
    for (const SyncHave& h : have) {
      last_sync.insert(last_sync.end(), h.last_sync.begin(), h.last_sync.end());
    }
    std::vector<uint32_t> since = index.Since(Sorted(std::move(last_sync)));
    // Dependency edges reversed, for the changes after the last sync only; the walk below follows
    // them from each missing change to its dependents.
    std::unordered_map<uint32_t, std::vector<uint32_t>> dependents;
    std::vector<uint32_t> stack;
    for (uint32_t i : since) {
      const Change& c = index.changes[i];
      for (const ChangeHash& d : c.deps) {
        auto it = index.by_hash.find(d);
        if (it != index.by_hash.end()) dependents[it->second].push_back(i);
      }
      // One filter claiming the change is enough to hold it back here.
      bool known = std::any_of(have.begin(), have.end(),
                               [&](const SyncHave& h) { return h.bloom.Contains(c.hash); });
      if (!known) {
        send[i] = 1;
        stack.push_back(i);
      }
    }
    // A change the peer lacks makes every change that depends on it missing
    // too, whatever its filter claims (false positives).
    while (!stack.empty()) {
      uint32_t i = stack.back();
      stack.pop_back();
      auto it = dependents.find(i);
      if (it == dependents.end()) continue;
      // If C is absent from the filter and D, built on C, is falsely claimed by it, C is popped
      // and D is flagged here. The flag also stops a change from being pushed twice.
      for (uint32_t j : it->second) {
        if (!send[j]) {
          send[j] = 1;
          stack.push_back(j);
        }
      }
    }
  }
  // Needs are served even when the peer sent no filter, and they reach changes that a false
  // positive held back above. Hashes we do not have are ignored.
  for (const ChangeHash& h : need) {
    auto it = index.by_hash.find(h);
    if (it != index.by_hash.end()) send[it->second] = 1;
  }
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < send.size(); ++i) {
    if (send[i]) out.push_back(i);
  }
  return out;
}

}  // namespace

std::vector<ChangeHash> Document::MissingDeps(std::span<const ChangeHash> heads) const {
  // The queue holds raw bytes, so each change is hashed to tell a dependency that has arrived and
  // is waiting from one that must still be asked for.
  HashSet queued;
  for (const auto& q : queue_) queued.insert(HashOf(q));
  std::vector<ChangeHash> out;
  auto lacks = [&](const ChangeHash& h) { return !by_hash_.Contains(h) && !queued.contains(h); };
  for (const auto& q : queue_) {
    for (const ChangeHash& d : HeaderDeps(q)) {
      if (lacks(d)) out.push_back(d);
    }
  }
  for (const ChangeHash& h : heads) {
    if (lacks(h)) out.push_back(h);
  }
  return Sorted(std::move(out));
}

std::vector<uint8_t> SyncMessage::Encode() const {
  ByteWriter w;
  w.U8(kVersion);
  WriteHashes(w, heads);
  WriteHashes(w, need);
  w.Uleb(have.size());
  for (const SyncHave& h : have) {
    WriteHashes(w, h.last_sync);
    // The shape goes ahead of the bits because Decode checks the byte count against it before
    // building the filter.
    w.Uleb(h.bloom.entries());
    w.U8(h.bloom.bits_per_entry());
    w.U8(h.bloom.probes());
    w.Uleb(h.bloom.bits().size());
    w.Raw(h.bloom.bits().data(), h.bloom.bits().size());
  }
  w.Uleb(changes.size());
  for (const auto& c : changes) {
    w.Uleb(c.size());
    w.Raw(c.data(), c.size());
  }
  return std::move(w.bytes());
}

Result<SyncMessage> SyncMessage::Decode(const uint8_t* data, size_t len) {
  SyncMessage m;
  try {
    ByteReader r(data, len);
    uint8_t version = r.U8();
    if (version != kVersion) {
      return std::unexpected("unsupported sync message version " + std::to_string(version));
    }
    m.heads = ReadHashes(r);
    m.need = ReadHashes(r);
    // Each have takes at least four bytes: a count, the entries, two shape bytes.
    uint64_t nhave = r.Count(4);
    for (uint64_t i = 0; i < nhave; ++i) {
      SyncHave h;
      h.last_sync = ReadHashes(r);
      uint64_t entries = r.Uleb();
      uint8_t bits_per_entry = r.U8();
      uint8_t probes = r.U8();
      if (bits_per_entry == 0 || bits_per_entry > 64 || probes == 0 || probes > 64) {
        throw DecodeError("bad bloom filter shape");
      }
      uint64_t nbytes = r.Uleb();
      if (nbytes > r.Remaining()) throw DecodeError("truncated bloom filter");
      // A filter has at least one bit per entry, so 2 bytes allow at most 16 entries. This test
      // comes first to bound entries before ByteSize computes with it.
      if (entries > nbytes * 8 || BloomFilter::ByteSize(entries, bits_per_entry) != nbytes) {
        throw DecodeError("bloom filter size does not match its entries");
      }
      const uint8_t* bits = r.Raw(nbytes);
      h.bloom =
          BloomFilter(entries, bits_per_entry, probes, std::vector<uint8_t>(bits, bits + nbytes));
      m.have.push_back(std::move(h));
    }
    uint64_t nchanges = r.Count(1);
    m.changes.reserve(nchanges);
    for (uint64_t i = 0; i < nchanges; ++i) {
      uint64_t n = r.Uleb();
      if (n == 0) throw DecodeError("empty change");
      if (n > r.Remaining()) throw DecodeError("truncated change");
      const uint8_t* p = r.Raw(n);
      m.changes.emplace_back(p, p + n);
    }
    if (!r.AtEnd()) throw DecodeError("trailing bytes after the message");
  } catch (const DecodeError& e) {
    return std::unexpected(std::string(e.what()));
  }
  return m;
}

std::optional<SyncMessage> GenerateSyncMessage(Document& doc, SyncState& state) {
  std::vector<ChangeHash> our_heads = doc.Heads();
  const std::vector<ChangeHash> no_heads;
  std::vector<ChangeHash> our_need =
      doc.MissingDeps(state.their_heads ? *state.their_heads : no_heads);
  ChangeIndex index(doc.Changes());

  // A filter is only worth sending once we lack nothing but the peer's heads;
  // until then the peer answers our needs first.
  std::vector<SyncHave> our_have;
  const auto& their_heads = state.their_heads ? *state.their_heads : no_heads;
  // True for an empty need as well, so a document that lacks nothing sends its filter. A missing
  // dependency of a queued change that is not one of the peer's heads holds the filter back.
  bool only_heads = std::all_of(our_need.begin(), our_need.end(), [&](const ChangeHash& h) {
    return std::find(their_heads.begin(), their_heads.end(), h) != their_heads.end();
  });
  if (only_heads) our_have.push_back(MakeHave(index, state.shared_heads));

  // The peer's filter starts from heads we do not know: it lost what we
  // shared (or we did). Ask it to start again from nothing.
  if (state.their_have && !state.their_have->empty()) {
    const auto& last_sync = state.their_have->front().last_sync;
    if (!std::all_of(last_sync.begin(), last_sync.end(),
                     [&](const ChangeHash& h) { return doc.HasChange(h); })) {
      // The default SyncHave has an empty last_sync, which makes the peer consider its whole
      // history. The state is left as it was, so the reset is repeated until a received message
      // replaces their_have.
      SyncMessage reset;
      reset.heads = our_heads;
      reset.have.push_back(SyncHave{});
      return reset;
    }
  }

  std::vector<uint32_t> to_send;
  // Until the peer has been heard from there is nothing to choose by, so a first message carries
  // no changes.
  if (state.their_have && state.their_need) {
    to_send = ChangesToSend(index, *state.their_have, *state.their_need);
  }
  bool heads_unchanged = state.last_sent_heads == our_heads;
  bool heads_equal = state.their_heads && *state.their_heads == our_heads;
  // Silence needs unchanged heads and an earlier message from us. Without have_responded, an empty
  // document that hears from another empty one would find the heads equal and never answer.
  if (heads_unchanged && state.have_responded) {
    if (heads_equal && to_send.empty()) return std::nullopt;
    if (state.in_flight) return std::nullopt;
  }

  SyncMessage msg;
  msg.heads = our_heads;
  msg.need = std::move(our_need);
  msg.have = std::move(our_have);
  for (uint32_t i : to_send) {
    const Change& c = index.changes[i];
    // insert reports true only for a new hash, so a change goes to this peer once, until
    // ReceiveSyncMessage clears the set.
    if (state.sent_hashes.insert(c.hash).second) msg.changes.push_back(c.bytes);
  }
  state.last_sent_heads = our_heads;
  state.have_responded = true;
  state.in_flight = true;
  return msg;
}

Status ReceiveSyncMessage(Document& doc, SyncState& state, SyncMessage msg) {
  msg.heads = Sorted(std::move(msg.heads));
  // Taken before the changes are applied, since the new heads are found by comparing with it.
  std::vector<ChangeHash> before = doc.Heads();
  if (!msg.changes.empty()) {
    // On failure the sync state is still untouched: in_flight and the peer's last known heads stay
    // as they were.
    if (auto st = doc.ApplyChanges(msg.changes); !st) return st;
    std::vector<ChangeHash> after = doc.Heads();
    // The heads we now share: our new heads, and the old shared heads that
    // are still heads.
    std::vector<ChangeHash> shared;
    // With heads {A, B} before and a received C built on A, the heads become {B, C}: C is shared
    // as new, B only if it was shared already.
    for (const ChangeHash& h : after) {
      if (std::find(before.begin(), before.end(), h) == before.end()) shared.push_back(h);
    }
    for (const ChangeHash& h : state.shared_heads) {
      if (std::find(after.begin(), after.end(), h) != after.end()) shared.push_back(h);
    }
    state.shared_heads = Sorted(std::move(shared));
  }
  // The peer has our heads and sent nothing, so they count as announced and GenerateSyncMessage
  // can fall silent.
  if (msg.changes.empty() && msg.heads == before) state.last_sent_heads = msg.heads;

  std::vector<ChangeHash> known;
  for (const ChangeHash& h : msg.heads) {
    if (doc.HasChange(h)) known.push_back(h);
  }
  // Knowing all the peer's heads means having all it has, so they replace the shared heads worked
  // out above. Otherwise the known ones are only added to them.
  if (known.size() == msg.heads.size()) {
    state.shared_heads = Sorted(msg.heads);
    // A peer with no heads starts from nothing: what we sent it is gone.
    if (msg.heads.empty()) {
      state.last_sent_heads.clear();
      state.sent_hashes.clear();
    }
  } else {
    known.insert(known.end(), state.shared_heads.begin(), state.shared_heads.end());
    state.shared_heads = Sorted(std::move(known));
  }
  state.their_have = std::move(msg.have);
  state.their_heads = std::move(msg.heads);
  state.their_need = std::move(msg.need);
  // The peer has answered, so the next GenerateSyncMessage may send even if our heads have not
  // moved.
  state.in_flight = false;
  return {};
}

}  // namespace quirn::crdtcore
