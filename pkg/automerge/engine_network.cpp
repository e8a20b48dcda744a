// Peer sync of single documents with the peer "server", and the network
// bookkeeping that the manager's network hooks drive.
#include <fmt/format.h>

#include "pkg/automerge/engine.h"
#include "pkg/automerge/storage.h"
#include "pkg/base/files.h"
#include "pkg/log/log.h"

namespace quirn::automerge {
namespace {

// Runs sync exchanges with the peer one document at a time, and records which peers are connected
// and how the relay is set. Generating and receiving take the same path: check the names, take the
// document's mutex, let SyncTargetLocked pick the document, let SyncStateFor find the peer's
// state, then call the library. A document unknown here stays a throw-away until a message changes
// it; only then does AdoptSyncedDoc put it in the cache, to be saved. The document's mutex comes
// first and mu_ is taken inside it for short stretches, while the library runs without mu_. The Op
// functions translate between ValueMap parameters and these calls.
constexpr std::string_view kComponent = "automerge-engine";
// Both directions of sync keep their state under this one key, so a connect or disconnect resets
// them only when its peerID is this same text.
constexpr std::string_view kServerPeer = "server";

// The library's refusal to apply a message under a patch log of another
// document; the native layer passes its description on in the error text.
bool IsPatchLogMismatch(const Error& err) {
  // Either text is enough. A match makes ReceiveSyncMessage replace the sync state; an error
  // worded otherwise is passed on and the state kept.
  const std::string& text = err.message();
  return text.find("PatchLogMismatch") != std::string::npos ||
         text.find("patch logs cannot be shared between documents") != std::string::npos;
}

// "[a1b2c3d4,…]": the first four bytes of each head, for logs only.
std::string ShortHeads(const ffi::Heads& heads) {
  // No heads give "[]". A head whose bytes start 0a ff 03 10 gives "0aff0310", the zero padding
  // keeping two digits for each byte.
  std::string out = "[";
  for (size_t i = 0; i < heads.size(); ++i) {
    if (i > 0) out += ",";
    for (size_t b = 0; b < heads[i].size() && b < 4; ++b) out += fmt::format("{:02x}", heads[i][b]);
  }
  return out + "]";
}

// Refuses names the store would refuse before anything is registered for
// them (a document mutex, a sync state).
Status CheckSyncTarget(const std::string& storage, const std::string& episode,
                       const std::string& document_id) {
  // Both calls are made for their checks alone; the path that DocumentPath works out is dropped.
  QUIRN_RETURN_IF_ERROR(ValidateEpisodeName(episode));
  QUIRN_RETURN_IF_ERROR(DocumentPath(storage, episode, document_id));
  return Ok();
}

// The receiver SyncStateFor hands out when no other has been set.
Result<ffi::SyncResult> LibraryReceive(ffi::Doc& doc, ffi::SyncState& state, const Bytes& msg) {
  return doc.ReceiveAndRespond(state, msg);
}

}  // namespace

// Guarded by its own mu; the engine's mu_ covers only the pointer to it. The fields are a record
// for OpNetworkDebugStatus, and the sync functions here do not consult them.
struct AutomergeEngine::NetworkState {
  std::mutex mu;
  bool enabled = false;
  std::set<std::string> peers;
  bool relay_enabled = false;
  std::string relay_server_url;
};

// An empty receiver brings LibraryReceive back. An exchange that has already fetched its receiver
// finishes with that copy.
void AutomergeEngine::SetSyncReceiverForTesting(SyncReceiver receiver) {
  std::lock_guard lock(mu_);
  sync_receiver_ = std::move(receiver);
}

// The caller holds the document's mutex. The flag in the result tells whether the document is the
// engine's own (true) or a throw-away (false), which decides how SyncStateFor counts its state and
// whether a change must first be adopted.
Result<AutomergeEngine::SyncTarget> AutomergeEngine::SyncTargetLocked(
    const std::string& episode, const std::string& document_id) {
  auto loaded = GetOrLoadDoc(episode, document_id);
  if (loaded) return SyncTarget{std::move(*loaded), true};
  // Sorted out before the other errors, so that a stopped engine is not taken for a damaged file
  // and sent down the create path.
  if (loaded.error().Is(ErrEngineShutDown)) return Fail(loaded.error());
  if (!loaded.error().Is(base::ErrNotExist)) {
    // A stored file that does not parse, or an id the store refuses: the
    // ordinary create path decides (it keeps corrupt bytes aside).
    QUIRN_ASSIGN_OR_RETURN(auto created, GetOrCreateDoc(episode, document_id));
    return SyncTarget{std::move(created), true};
  }
  // Known to nobody here: work on a throw-away empty document until a
  // message brings changes for it.
  return SyncTarget{ffi::NewDoc(), false};
}

// Finds or makes the peer's state, and limits how many documents may have states without being
// cached. Two maps carry that limit, sync_only_docs_ from document to number and sync_only_order_
// from number to document; they must change together.
Result<std::shared_ptr<ffi::SyncState>> AutomergeEngine::SyncStateFor(
    const std::string& episode, const std::string& document_id, const std::string& peer,
    bool cached, SyncReceiver* receiver) {
  std::lock_guard lock(mu_);
  if (shutdown_) return Fail(ErrEngineShutDown);
  // Copied under mu_, because the caller runs it after mu_ is released, when the member may be
  // replaced.
  if (receiver != nullptr) *receiver = sync_receiver_ ? sync_receiver_ : LibraryReceive;
  auto& state = sync_states_[episode][document_id][peer];
  if (!state) state = ffi::NewSyncState();
  // A reference of its own: the map's entry may be reset or dropped by another thread as soon as
  // mu_ is released.
  std::shared_ptr<ffi::SyncState> result = state;
  auto key = std::make_pair(episode, document_id);
  auto known = sync_only_docs_.find(key);
  // A cached document does not count against the limit. Left on the list, it would lose its live
  // state once it became the oldest.
  if (cached) {
    if (known != sync_only_docs_.end()) {
      sync_only_order_.erase(known->second);
      sync_only_docs_.erase(known);
    }
    return result;
  }
  // Keeps its first number, so the order is by first use and not by last: the document numbered 1
  // goes before number 2 even if it synced a moment ago.
  if (known != sync_only_docs_.end()) return result;
  uint64_t seq = ++sync_only_seq_;
  sync_only_docs_.emplace(key, seq);
  sync_only_order_.emplace(seq, key);
  // The document just added has the highest number, so older ones go first.
  while (sync_only_docs_.size() > kMaxSyncOnlyDocuments) {
    auto oldest = sync_only_order_.begin();
    const auto& [old_episode, old_id] = oldest->second;
    if (auto e = sync_states_.find(old_episode); e != sync_states_.end()) {
      // Dropped, not closed: a task may still hold it under the document's
      // mutex; it is freed with its last reference.
      e->second.erase(old_id);
      if (e->second.empty()) sync_states_.erase(e);
    }
    // Its document mutex goes too, unless the document got cached meanwhile
    // or someone holds the mutex or waits for it (a waiter keeps its own
    // reference while it waits).
    auto d = documents_.find(old_episode);
    bool cached_now = d != documents_.end() && d->second.contains(old_id);
    auto m = doc_mutexes_.find(old_episode + "/" + old_id);
    if (!cached_now && m != doc_mutexes_.end() && m->second.use_count() == 1 &&
        m->second->try_lock()) {
      // Released before the erase, since destroying a locked mutex is undefined behaviour.
      m->second->unlock();
      doc_mutexes_.erase(m);
    }
    // The key is read out of the order entry, so that entry has to be erased second; old_episode
    // and old_id refer into it too.
    sync_only_docs_.erase(oldest->second);
    sync_only_order_.erase(oldest);
  }
  return result;
}

// Called under the document's mutex once a message has changed a throw-away document. Cache, state
// and sync-only list change under one hold of mu_, so no other holder of mu_ sees the document
// half adopted.
Status AutomergeEngine::AdoptSyncedDoc(const std::string& episode, const std::string& document_id,
                                       const std::string& peer, SyncTarget& target,
                                       const std::shared_ptr<ffi::SyncState>& state) {
  std::lock_guard lock(mu_);
  // On refusal the caller returns before saving, and the received changes go with the throw-away
  // document.
  if (shutdown_) return Fail(ErrEngineShutDown);
  auto& cache = documents_[episode];
  if (auto it = cache.find(document_id); it != cache.end()) {
    // Another task cached an empty document under the id while this one
    // held the mutex; nothing can have written to it, so take its place.
    it->second->Swap(*target.doc);
    // After the swap the cached object has the received content and the old target the empty one.
    // Saving must go through the cached object, or the empty content would be written.
    target.doc = it->second;
  } else {
    cache[document_id] = target.doc;
  }
  target.cached = true;
  // Put back because other documents' syncs may have pushed this state out of the map meanwhile;
  // it is the one that took part in this exchange.
  sync_states_[episode][document_id][peer] = state;
  if (auto known = sync_only_docs_.find({episode, document_id}); known != sync_only_docs_.end()) {
    sync_only_order_.erase(known->second);
    sync_only_docs_.erase(known);
  }
  return Ok();
}

// An empty message is a success too and goes back as it is. For a document unknown here the
// message is made from an empty document; nothing is cached or saved, but the peer's state is kept
// for the answer.
Result<AutomergeEngine::SyncReply> AutomergeEngine::GenerateSyncMessage(
    const std::string& episode, const std::string& document_id) {
  if (auto st = CheckSyncTarget(storage_path_, episode, document_id); !st) {
    return Fail(Wrap(st.error(), "generate sync message"));
  }
  // Held until return, so that document and state stay paired through the whole exchange.
  auto lock = LockDoc(episode, document_id);
  if (!lock) return Fail(Wrap(lock.error(), "generate sync message"));
  auto target = SyncTargetLocked(episode, document_id);
  if (!target) return Fail(Wrap(target.error(), "generate sync message"));
  auto state =
      SyncStateFor(episode, document_id, std::string(kServerPeer), target->cached, nullptr);
  if (!state) return Fail(Wrap(state.error(), "generate sync message"));

  ffi::Heads heads = target->doc->GetHeads();
  auto message = target->doc->GenerateSyncMessage(**state);
  if (!message) return Fail(Wrap(message.error(), "generate sync message"));
  log::Info("GenerateSyncMessage", {{"component", kComponent},
                                    {"episode", episode},
                                    {"documentId", document_id},
                                    {"heads", ShortHeads(heads)},
                                    {"hasMessage", !message->empty()},
                                    {"msgLen", static_cast<int64_t>(message->size())}});
  // The state part is left empty: the sync state lives in the engine and is not handed to the
  // caller.
  return SyncReply{std::move(*message), {}, false};
}

Result<AutomergeEngine::SyncReply> AutomergeEngine::ReceiveSyncMessage(
    const std::string& episode, const std::string& document_id, const Bytes& message) {
  // Checked first, so an oversized message costs no lock, load or state. A message of exactly the
  // limit passes.
  if (message.size() > kMaxSyncMessageBytes) {
    return Failf("receive sync message: message of {} bytes exceeds the limit of {} bytes",
                 message.size(), kMaxSyncMessageBytes);
  }
  if (auto st = CheckSyncTarget(storage_path_, episode, document_id); !st) {
    return Fail(Wrap(st.error(), "receive sync message"));
  }
  auto lock = LockDoc(episode, document_id);
  if (!lock) return Fail(Wrap(lock.error(), "receive sync message"));
  auto target = SyncTargetLocked(episode, document_id);
  if (!target) return Fail(Wrap(target.error(), "receive sync message"));
  SyncReceiver receive;
  const std::string peer(kServerPeer);
  auto state = SyncStateFor(episode, document_id, peer, target->cached, &receive);
  if (!state) return Fail(Wrap(state.error(), "receive sync message"));

  // Taken before the message is applied: besides the log, NoteSameLineEdits needs the heads from
  // before the change.
  ffi::Heads before = target->doc->GetHeads();
  auto result = receive(*target->doc, **state, message);
  if (!result) {
    if (IsPatchLogMismatch(result.error())) {
      log::Warn("PatchLogMismatch during sync, resetting sync state",
                {{"component", kComponent}, {"episode", episode}, {"documentId", document_id}});
      // The Locked form, because ResetSyncState would ask for the document's mutex that this call
      // already holds.
      ResetSyncStateForPeerLocked(episode, document_id, peer);
      // Returned without a wrapper as an error of its own, telling the caller that the next
      // exchange starts from a fresh state.
      return Fail(ErrSyncStateReset);
    }
    return Fail(Wrap(result.error(), "receive sync message"));
  }
  ffi::Heads after = target->doc->GetHeads();
  std::string short_before = ShortHeads(before), short_after = ShortHeads(after);
  log::Info("ReceiveSyncMessage result",
            {{"component", kComponent},
             {"episode", episode},
             {"documentId", document_id},
             {"docChanged", result->Changed},
             {"hasResponse", !result->Response.empty()},
             {"responseLen", static_cast<int64_t>(result->Response.size())},
             {"headsBefore", short_before},
             {"headsAfter", short_after},
             {"headsChanged", short_before != short_after},
             {"msgLen", static_cast<int64_t>(message.size())}});

  // A message that changes nothing skips saving; a throw-away document is then dropped, while its
  // sync state and the response remain.
  if (result->Changed) {
    if (!target->cached) {
      // Has to come before the save: if that fails, the changes survive only in the cached
      // document.
      if (auto st = AdoptSyncedDoc(episode, document_id, peer, *target, *state); !st) {
        return Fail(Wrap(st.error(), "receive sync message"));
      }
    }
    auto saved = SaveDoc(episode, document_id, *target->doc);
    // Marked changed either way: the changes are in the cached document and
    // reach the disk with its next save or flush.
    TrackChangedDoc(episode, document_id);
    if (!saved) {
      log::Error("Failed to save document after sync", {{"component", kComponent},
                                                        {"episode", episode},
                                                        {"docId", document_id},
                                                        {"error", saved.error()}});
      return Fail(Wrap(saved.error(), "receive sync message: save document"));
    }
    NoteSameLineEdits(episode, document_id, *target->doc, before);
  }
  return SyncReply{std::move(result->Response), {}, result->Changed};
}

// Waits for the document's mutex, so a running exchange ends before its state is replaced. If the
// lock is refused, nothing is reset.
void AutomergeEngine::ResetSyncState(const std::string& episode, const std::string& document_id) {
  auto lock = LockDoc(episode, document_id);
  if (!lock) return;
  ResetSyncStateForPeerLocked(episode, document_id, std::string(kServerPeer));
}

// Takes mu_ but not the document's mutex, so it does not wait for a running exchange, which goes
// on with the state it holds.
void AutomergeEngine::ResetSyncStateForPeer(const std::string& episode,
                                            const std::string& document_id,
                                            const std::string& peer) {
  ResetSyncStateForPeerLocked(episode, document_id, peer);
}

void AutomergeEngine::ResetSyncStateForPeerLocked(const std::string& episode,
                                                  const std::string& document_id,
                                                  const std::string& peer) {
  std::lock_guard lock(mu_);
  if (shutdown_) return;
  // Looked up with find, so that a reset for an unknown document adds no entry that the sync-only
  // limit would not count. Such a document gets a fresh state at its next sync anyway.
  auto e = sync_states_.find(episode);
  if (e == sync_states_.end()) return;
  auto d = e->second.find(document_id);
  if (d == e->second.end()) return;
  // The old state is dropped rather than closed so that a caller that does
  // not hold the document's mutex never frees a state in use; it goes with
  // its last reference.
  d->second[peer] = ffi::NewSyncState();
}

void AutomergeEngine::ForgetPeerSyncStates(const std::string& peer) { DropPeerSyncStates(peer); }

void AutomergeEngine::DropPeerSyncStates(const std::string& peer) {
  std::lock_guard lock(mu_);
  if (shutdown_) return;
  for (auto& [episode, docs] : sync_states_) {
    // Only the peer's entry goes; the document's entry stays even when empty, and SyncStateFor
    // fills it again on demand.
    for (auto& [id, peers] : docs) peers.erase(peer);
  }
}

// Made on first use. Callers get their own reference and lock the network's mutex after mu_ has
// been released, so the two are not nested.
std::shared_ptr<AutomergeEngine::NetworkState> AutomergeEngine::GetNetwork() {
  std::lock_guard lock(mu_);
  if (!network_) network_ = std::make_shared<NetworkState>();
  return network_;
}

Result<ValueMap> AutomergeEngine::OpGenerateSyncMessage(const ValueMap& params) {
  QUIRN_ASSIGN_OR_RETURN(auto reply, GenerateSyncMessage(GetText(params, "episodeName"),
                                                         GetText(params, "documentId")));
  return ValueMap{{"syncMessage", std::move(reply.Message)}, {"syncState", std::move(reply.State)}};
}

Result<ValueMap> AutomergeEngine::OpReceiveSyncMessage(const ValueMap& params) {
  Bytes message;
  auto it = params.find("syncMessage");
  // Accepts bytes, or a string taken byte for byte without decoding: "abc" becomes three bytes. A
  // missing key or another type is refused before any document is touched.
  if (it != params.end() && it->second.get_if<Bytes>() != nullptr) {
    message = *it->second.get_if<Bytes>();
  } else if (it != params.end() && it->second.get_if<std::string>() != nullptr) {
    const std::string& text = *it->second.get_if<std::string>();
    message.assign(text.begin(), text.end());
  } else {
    return Fail("receive_sync_message: invalid syncMessage type");
  }
  QUIRN_ASSIGN_OR_RETURN(auto reply, ReceiveSyncMessage(GetText(params, "episodeName"),
                                                        GetText(params, "documentId"), message));
  return ValueMap{{"syncMessage", std::move(reply.Message)},
                  {"syncState", std::move(reply.State)},
                  {"docChanged", reply.Changed}};
}

Result<ValueMap> AutomergeEngine::OpPollOutgoingMessages(const ValueMap&) {
  std::vector<OutgoingMessage> taken;
  {
    std::lock_guard lock(mu_);
    // The swap empties the queue under the lock, so a message is handed to one poll only, and the
    // list is built after the lock is released. After shutdown the answer is an empty list.
    if (!shutdown_) taken.swap(outgoing_messages_);
  }
  ValueList messages;
  for (auto& m : taken) {
    messages.push_back(
        ValueMap{{"targetId", std::move(m.TargetID)}, {"message", std::move(m.Message)}});
  }
  return ValueMap{{"messages", std::move(messages)}};
}

Result<ValueMap> AutomergeEngine::OpPeerConnected(const ValueMap& params) {
  std::string peer = GetText(params, "peerID");
  // An empty id is answered like a success but changes nothing.
  if (peer.empty()) return ValueMap{};
  // A peer that (re)connects knows nothing of what was in flight before.
  DropPeerSyncStates(peer);
  auto network = GetNetwork();
  std::lock_guard lock(network->mu);
  // A set, so a peer that connects twice without disconnecting is listed once.
  network->peers.insert(peer);
  log::Debug("Peer connected", {{"component", kComponent}, {"peerID", peer}});
  return ValueMap{};
}

Result<ValueMap> AutomergeEngine::OpPeerDisconnected(const ValueMap& params) {
  std::string peer = GetText(params, "peerID");
  if (peer.empty()) return ValueMap{};
  // A state left "in flight" would keep the next session from sending.
  DropPeerSyncStates(peer);
  auto network = GetNetwork();
  std::lock_guard lock(network->mu);
  // Erasing a peer that was never listed does nothing, so a stray disconnect is harmless to the
  // list; its sync states are dropped all the same.
  network->peers.erase(peer);
  log::Debug("Peer disconnected", {{"component", kComponent}, {"peerID", peer}});
  return ValueMap{};
}

Result<ValueMap> AutomergeEngine::OpEnableNetwork(const ValueMap&) {
  auto network = GetNetwork();
  std::lock_guard lock(network->mu);
  // Only the flag changes; the listed peers and the relay settings stay as they are.
  network->enabled = true;
  return ValueMap{};
}

Result<ValueMap> AutomergeEngine::OpDisableNetwork(const ValueMap&) {
  auto network = GetNetwork();
  std::lock_guard lock(network->mu);
  network->enabled = false;
  return ValueMap{};
}

Result<ValueMap> AutomergeEngine::OpEnableRelay(const ValueMap& params) {
  auto network = GetNetwork();
  std::lock_guard lock(network->mu);
  network->relay_enabled = true;
  // Enabling again while enabled replaces the address.
  network->relay_server_url = GetText(params, "serverURL");
  return ValueMap{{"success", true}};
}

Result<ValueMap> AutomergeEngine::OpDisableRelay(const ValueMap&) {
  auto network = GetNetwork();
  std::lock_guard lock(network->mu);
  network->relay_enabled = false;
  // Cleared with the flag, so the debug status does not show the address of a relay no longer in
  // use.
  network->relay_server_url.clear();
  return ValueMap{{"success", true}};
}

Result<ValueMap> AutomergeEngine::OpNetworkDebugStatus(const ValueMap&) {
  auto network = GetNetwork();
  std::lock_guard lock(network->mu);
  // Copied under the lock together with the flags, so the answer shows one moment. The set gives
  // the peers sorted: "b" then "a" connecting are listed as "a", "b".
  ValueList peers(network->peers.begin(), network->peers.end());
  return ValueMap{{"networkEnabled", network->enabled},
                  {"peers", std::move(peers)},
                  {"relayEnabled", network->relay_enabled},
                  {"relayURL", network->relay_server_url}};
}

// Accepted so that callers may speak to a transport that does not exist yet.
Result<ValueMap> AutomergeEngine::OpSendNetworkMessage(const ValueMap&) { return ValueMap{}; }

// Succeeds with an empty answer and ignores its parameters; incoming sync messages go through
// OpReceiveSyncMessage.
Result<ValueMap> AutomergeEngine::OpHandleNetworkMessage(const ValueMap&) { return ValueMap{}; }

}  // namespace quirn::automerge
