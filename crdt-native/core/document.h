// A CRDT document of nested maps, lists and text with marks. Every edit is an
// operation with a Lamport id; operations are grouped into changes named by
// the SHA-256 of their canonical encoding, which depend on the heads they were
// made on, so replicas can exchange changes and converge.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crdt-native/core/arena.h"
#include "crdt-native/core/pod_vector.h"
#include "crdt-native/core/sequence.h"
#include "crdt-native/core/types.h"

namespace quirn::crdtcore {

// Library failures carry their description as text.
template <typename T>
using Result = std::expected<T, std::string>;
using Status = Result<void>;

struct Patch;      // core/patch.h
class ByteReader;  // core/bytes.h

// What a read sees: every change whose ops have counters up to clock[actor].
// Each actor's changes form a chain, so this names a causally closed set.
struct View {
  std::vector<uint64_t> clock;
};

struct MarkOut {
  uint64_t start = 0;
  uint64_t end = 0;
  std::string name;
  std::string value;
  bool operator==(const MarkOut&) const = default;
};

// A range [start, end) of code points that a text update inserted.
struct InsertedRange {
  uint64_t start = 0;
  uint64_t end = 0;
};

class Document {
 public:
  Document();  // new empty document under a random actor
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // A saved document, with any chunks of incremental saves after it; fails
  // unless every byte loads.
  static Result<std::unique_ptr<Document>> Load(const uint8_t* data, size_t len);
  // How a stored document loaded: `whole` bytes of saved document, then
  // chunks up to `used`; what came after (a torn last chunk) was left out,
  // for the reason in `dropped`.
  struct LoadInfo {
    size_t whole = 0;
    size_t used = 0;
    std::string dropped;
  };
  // Like Load, but a chunk cut short or not matching its checksum, and
  // whatever follows it, is left out instead of failing the load.
  static Result<std::unique_ptr<Document>> LoadStored(const uint8_t* data, size_t len,
                                                      LoadInfo* info);
  // A saved document loaded before in this process takes its change hashes
  // from that load; this forgets them all, so that the next load of each
  // hashes its changes again (what a benchmark of a first load needs).
  static void ForgetLoadedHashes();
  // Closes the pending change, then encodes every change (and the changes
  // waiting for dependencies) in the compressed save format.
  std::vector<uint8_t> Save();
  // Closes the pending change; a chunk with the changes added since the last
  // save or incremental save (and the waiting changes when they changed),
  // to be stored after what was stored before; empty when nothing is new.
  std::vector<uint8_t> SaveIncremental();
  // The same bytes written into memory that `alloc(capacity)` returns, which
  // may be more than they need; returns their length.
  size_t SaveTo(const std::function<uint8_t*(size_t)>& alloc);

  static constexpr OpId kRoot{};
  std::vector<uint8_t> EncodeObjId(OpId obj) const;
  // Fails with the decoder's description; an id of an unknown actor decodes
  // to an object the document does not hold.
  Result<OpId> DecodeObjId(const uint8_t* p, size_t n) const;

  // Writes join the pending change.
  Status PutString(OpId obj, std::string_view key, std::string_view value);
  Status PutInt(OpId obj, std::string_view key, int64_t value);
  Result<OpId> PutObject(OpId obj, std::string_view key, ObjType type);
  Result<OpId> InsertMap(OpId list, uint64_t index);
  Status Delete(OpId obj, std::string_view key);
  // `text` is valid UTF-8; positions count code points.
  Status SpliceText(OpId obj, uint64_t pos, int64_t del, std::string_view text);
  Result<std::vector<InsertedRange>> UpdateText(OpId obj, std::string_view text);
  Status Mark(OpId obj, std::string_view name, uint64_t start, uint64_t end, Expand expand,
              std::string_view value);

  // A map value as the document keeps it: a string's bytes live in the
  // document's string store (`i` and `p` share their place).
  struct StoredValue {
    Value::Kind kind = Value::Kind::kNull;
    ObjType obj_type = ObjType::kMap;  // for kObject
    size_t len = 0;                    // for kStr
    union {
      int64_t i = 0;  // for kInt
      const char* p;  // for kStr
    };
    std::string_view str() const {
      return kind == Value::Kind::kStr && len > 0 ? std::string_view(p, len) : std::string_view("");
    }
  };

  // Reads; a null view reads the current state, pending operations included.
  struct Found {
    Value::Kind kind;
    const StoredValue* value;
    OpId id;  // the op that wrote it; the object id for objects
  };
  Result<std::optional<Found>> Get(OpId obj, std::string_view key, const View* view) const;
  Result<std::string> Text(OpId obj, const View* view) const;
  // The current text without a copy; valid until the next write.
  Result<const std::string*> CurrentText(OpId obj) const;
  Result<std::vector<MarkOut>> Marks(OpId obj, const View* view) const;
  Result<uint64_t> Length(OpId obj) const;
  Result<std::vector<std::string>> Keys(OpId obj) const;
  Result<std::optional<OpId>> ListObjectAt(OpId list, uint64_t index) const;
  Result<ObjType> TypeOf(OpId obj) const;

  // Closes the pending change; nothing happens when no operation is pending.
  void Commit(std::optional<std::string_view> message, int64_t time);
  bool HasPending() const { return !pending_.empty(); }
  // Heads sorted ascending (closes the pending change).
  std::vector<ChangeHash> Heads();
  // All changes in the order they were added, with their bytes (closes the
  // pending change; the first call after a load rebuilds the bytes of the
  // loaded changes).
  const std::vector<Change>& Changes();
  // The same changes, without rebuilding bytes: those of loaded changes may
  // be empty.
  const std::vector<Change>& History();
  // The view of the changes reachable from `heads`; unknown hashes are skipped.
  View ViewAt(std::span<const ChangeHash> heads) const;

  // Exchange between replicas: a change's canonical bytes, and applying the
  // bytes of changes made elsewhere (those whose dependencies are missing wait).
  Status ApplyChanges(const std::vector<std::vector<uint8_t>>& changes);
  const ActorId& ActorBytes(uint32_t actor) const { return actors_[actor]; }
  const ActorId& SelfActor() const { return actors_[self_]; }
  size_t QueuedCount() const { return queue_.size(); }
  bool HasChange(const ChangeHash& h) const { return by_hash_.Contains(h); }

  size_t MemoryBytes() const;

  // Patches from the view at `before` to the view at `after`; unknown hashes
  // are skipped (closes the pending change). In core/patch.cpp.
  // `with_marks` false leaves out the mark patches (and the work of them).
  std::vector<Patch> Diff(std::span<const ChangeHash> before, std::span<const ChangeHash> after,
                          bool with_marks = true);
  // Hashes that `heads` and the dependencies of the changes waiting in the
  // queue name but the document lacks, sorted. In core/sync.cpp.
  std::vector<ChangeHash> MissingDeps(std::span<const ChangeHash> heads) const;

 private:
  struct MapOp {
    OpId id;
    StoredValue value;
    // The first op that overwrote or deleted this one (none: still visible);
    // further ones, rare (concurrent overwrites), in extra_succ_[more - 1].
    OpId succ;
    uint32_t more = 0;
  };
  // Every op of one map key, in ascending Lamport order, and which of them
  // no op overwrote: a put costs about the number of visible values, and a
  // read at past heads starts from the newest op inside its view.
  struct KeyOps;
  using KeyEntry = std::pair<const std::string, KeyOps>;
  struct KeyOps {
    PodVector<MapOp> ops;
    std::vector<uint32_t> visible;  // indexes into ops
    // The key written after this one the last time (AddKey).
    KeyEntry* next = nullptr;
  };
  struct MarkRec {
    OpId id;
    std::string_view name;  // in the string store
    std::string_view value;
    Anchor start, end;
  };
  struct Object {
    ObjType type = ObjType::kMap;
    std::map<std::string, KeyOps, std::less<>> keys;
    // The entries of `keys` by hash (open addressing, a power of two many
    // slots, at most half full): puts and reads find their key without
    // comparing strings along a tree.
    std::vector<KeyEntry*> key_slots;
    // The key of the last put or delete: each change of a record writes its
    // keys in the order the one before did, so the next key is tried first.
    KeyEntry* last_key = nullptr;
    std::unique_ptr<Sequence> seq;
    PodVector<MarkRec> marks;
    // The current text, kept after an update or a read while it is valid
    // (a handle is used by one thread at a time, so reads may fill it).
    mutable std::string text_cache;
    mutable bool cache_valid = false;
  };
  struct DecodedChange;
  struct DiffWalker;  // core/patch.cpp

  static uint64_t ObjKey(OpId id) { return (id.counter << 16) | id.actor; }
  static KeyOps* FindKey(const Object& o, std::string_view key);
  static KeyOps& AddKey(Object& o, std::string_view key);
  static KeyEntry* FindOrAddKey(Object& o, std::string_view key);
  Result<Object*> Find(OpId obj);
  Result<const Object*> Find(OpId obj) const;
  bool Greater(OpId a, OpId b) const;
  static bool InView(OpId id, const View* view) {
    return view == nullptr ||
           (id.actor < view->clock.size() && id.counter <= view->clock[id.actor]);
  }
  const MapOp* Winner(const KeyOps& k, const View* view) const;
  bool OverwrittenIn(const MapOp& m, const View* view) const;
  // The index of the op with this id, or -1.
  static int64_t FindMapOp(const KeyOps& k, OpId id);
  // The index of the first op whose counter is above `counter`.
  static size_t FirstAbove(const KeyOps& k, uint64_t counter);
  std::vector<OpId> VisiblePreds(const Object& o, std::string_view key) const;

  // A pending op as the change encoder needs it: its strings, predecessors
  // (or a mark's two anchor elements) and code points live in the pending
  // buffers, so an op is a few words, written once and never moved.
  struct PendingOp {
    OpType type;
    Value::Kind kind;
    ObjType obj_type;
    Expand expand;
    Anchor::Kind start_kind, end_kind;
    OpId id, obj;
    OpId ref;                             // insert origin; first deleted element
    uint64_t n;                           // code points inserted; elements deleted
    int64_t i;                            // put integer
    uint64_t text;                        // first code point in pending_text_
    uint32_t key, key_len, str, str_len;  // in pending_strings_
    uint32_t ids, nids;                   // in pending_ids_
  };

  OpId NextId(uint64_t width = 1);
  // Adds a local op that was applied to the pending change; typing right
  // after the op before it joins that op.
  void AddPending(const OpView& op);
  // The id of the op deleting `count` elements from `target`: the pending
  // delete before it when they are one run of ids (so backspacing stays
  // one op), else a new op's.
  OpId DeleteOp(OpId obj, OpId target, uint64_t count);
  uint32_t PendingString(std::string_view s);
  Status PutValue(OpId obj, std::string_view key, OpView op, OpId* made);
  void ApplyOp(const OpView& op);
  Object& CreateObject(OpId id, ObjType type);
  void TextChanged(Object& o) {
    o.cache_valid = false;
    o.text_cache.clear();
  }
  Status SpliceCodePoints(Object& o, OpId obj, uint64_t pos, uint64_t del, const uint32_t* cps,
                          uint32_t n);

  uint32_t ActorIndex(const ActorId& a);
  // The index of a known actor, or -1.
  int64_t FindActor(const ActorId& a) const;
  // The canonical bytes of the pending change with this header, kept by
  // the document.
  ChangeBytes EncodePending(const Change& c);
  // The header of a change (its bytes are borrowed); its operations are
  // checked by Validate or decoded one at a time by DecodeOps.
  Result<DecodedChange> DecodeChange(std::span<const uint8_t> bytes) const;
  template <typename F>
  uint64_t DecodeOps(const DecodedChange& d, F&& f) const;
  Status Validate(DecodedChange* d) const;
  // Checks that every op of a valid change names objects and elements that
  // exist (here or earlier in the change), so that applying it cannot stop
  // half-way.
  Status CheckApplicable(const DecodedChange& d) const;
  // Applies a decoded change whose dependencies are all present;
  // `dep_index`, when given, holds the indexes of its dependencies (and the
  // change is in by_hash_ already). `keep` false leaves its bytes out (a
  // loaded change, rebuilt from the saved document when asked for).
  void ApplyDecoded(DecodedChange&& d, const uint32_t* dep_index = nullptr, bool keep = true);
  bool Ready(const DecodedChange& d) const;
  void AddChange(Change&& c, const uint32_t* dep_index = nullptr);
  // Steps of loading: one change that must apply now, and the waiting
  // changes (they replace those held). `where` and `i` name the change in
  // errors; `keep` as for ApplyDecoded.
  Status LoadChangeBytes(std::span<const uint8_t> bytes, std::string_view where, uint64_t i,
                         bool keep);
  Status LoadQueue(ByteReader& r);
  // The changes of a saved document's columns, each applied as it is read
  // and hashed over the canonical bytes it is joined back to; their bytes
  // are not kept.
  // `frame` is the compressed body they came from (see SavedBody).
  Status LoadColumns(const uint8_t* const* cols, const size_t* lens, uint64_t n,
                     std::span<const uint8_t> frame);
  // Gives the loaded changes whose bytes were left out their bytes again.
  void RebuildBytes();

  // Change hashes to change indexes: open addressing over a power of two
  // many slots, at most half full. A slot holds an index and some bits of
  // the hash; the hash itself is the change's (or, for the change about to
  // be added, the one inserted last).
  class HashIndex {
   public:
    explicit HashIndex(const std::vector<Change>* changes) : changes_(changes) {}
    int64_t Find(const ChangeHash& h) const;
    bool Contains(const ChangeHash& h) const { return Find(h) >= 0; }
    // False when the hash is there already.
    bool Insert(const ChangeHash& h, uint32_t index);
    void Reserve(size_t n);

   private:
    struct Slot {
      uint32_t index_plus_one;  // 0: empty
      uint32_t tag;
    };
    static uint64_t Bits(const ChangeHash& h) {
      uint64_t v;
      std::memcpy(&v, h.data(), sizeof v);
      return v;
    }
    const ChangeHash& HashAt(uint32_t index) const {
      return index < changes_->size() ? (*changes_)[index].hash : pending_;
    }
    void Grow(size_t slots);
    const std::vector<Change>* changes_;
    ChangeHash pending_{};
    std::vector<Slot> slots_;
    size_t size_ = 0;
  };

  // What a loaded saved document (or the last whole save) stored in
  // columns, so that a save goes on from its columns instead of splitting
  // every change again, and the bytes left out at load can be rebuilt: the
  // saved document's compressed body, how many changes it holds, and where
  // its writer stood after them.
  struct SavedBody {
    std::vector<uint8_t> frame;
    size_t changes = 0;
    std::vector<ActorId> actors;
    int64_t prev_time = 0;
    uint64_t prev_ref = 0;
  };

  std::vector<ActorId> actors_;
  std::unordered_map<std::string, uint32_t> actor_index_;  // keyed by the 16 bytes
  mutable size_t last_actor_ = 0;                          // the actor FindActor found last
  uint32_t self_ = 0;
  std::vector<std::vector<uint32_t>> actor_changes_;  // change indexes per actor, by seq
  std::unordered_map<uint64_t, std::unique_ptr<Object>> objects_;
  Object* last_obj_ = nullptr;  // the object the last applied op named
  OpId last_obj_id_;
  uint64_t max_op_ = 0;

  BlockList<PendingOp> pending_;
  std::vector<uint32_t> pending_text_;
  std::string pending_strings_;
  std::vector<OpId> pending_ids_;
  uint64_t pending_start_ = 0;
  std::vector<std::vector<OpId>> extra_succ_;
  // What the op being decoded borrows: its predecessors and code points.
  mutable std::vector<OpId> decode_preds_;
  mutable std::vector<uint32_t> decode_text_;
  std::vector<uint32_t> decode_actors_;  // a change's actors as document actors
  std::vector<uint32_t> load_deps_;      // a loaded change's dependencies by index
  std::vector<ChangeHash> load_hashes_;  // and by hash
  // Map values, mark names and values, messages, change bytes and
  // dependencies: blocks that only grow, freed with the document.
  Arena store_;

  std::vector<Change> changes_;
  HashIndex by_hash_{&changes_};
  std::vector<ChangeHash> heads_;  // sorted
  // The dependencies of changes_[i] as indexes: dep_index_[dep_end_[i-1],
  // dep_end_[i]).
  std::vector<uint32_t> dep_index_;
  std::vector<uint32_t> dep_end_;
  // The last view computed, with what it was computed from.
  mutable std::vector<ChangeHash> view_cache_heads_;
  mutable size_t view_cache_changes_ = ~size_t{0};
  mutable size_t view_cache_actors_ = 0;
  mutable View view_cache_;
  std::vector<std::vector<uint8_t>> queue_;  // changes waiting for dependencies
  // What the last save or incremental save stored: changes_[0, saved_changes_)
  // and, unless queue_dirty_, the queue.
  size_t saved_changes_ = 0;
  std::unique_ptr<SavedBody> saved_body_;
  // changes_[0, unbuilt_) have no bytes yet; saved_body_ holds them.
  size_t unbuilt_ = 0;
  bool queue_dirty_ = false;
  // The uncompressed size of the document being loaded (0: a new one), to
  // size the first payload block of its sequences.
  size_t size_hint_ = 0;
};

// Random bytes from the system's source.
ActorId RandomActor();

}  // namespace quirn::crdtcore
