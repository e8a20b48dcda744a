// Sync states and messages.
#include "crdt-native/core/sync.h"
#include "crdt-native/src/frame.h"

// The handle C callers hold; it carries the protocol state from one call to the next.
struct AutomergeSyncState {
  quirn::crdtcore::SyncState state;
};

using quirn::crdtcore::ChangeHash;
using quirn::crdtcore::SyncMessage;
using namespace quirn::crdtnative;

namespace {

AutomergeBuffer Generate(AutomergeDoc* doc, AutomergeSyncState* state) {
  std::optional<SyncMessage> msg = GenerateSyncMessage(*doc->doc, state->state);
  // Nothing to say is an ordinary outcome, reported as an empty buffer.
  if (!msg) return EmptyBuffer();
  std::vector<uint8_t> bytes = msg->Encode();
  return BytesBuffer(bytes.data(), bytes.size());
}

// Decode, then apply between two reads of the heads; the text of a failure
// without the export's prefix.
quirn::crdtcore::Result<bool> ReceiveCore(AutomergeDoc* doc, AutomergeSyncState* state,
                                          const uint8_t* msg, size_t len) {
  // Decoding comes before anything is touched, so a malformed message leaves the document, its
  // pending change and the sync state as they were.
  auto decoded = SyncMessage::Decode(msg, len);
  if (!decoded) return std::unexpected("decode: " + decoded.error());
  std::vector<ChangeHash> before = doc->doc->Heads();
  doc->doc->Commit(std::nullopt,
                   0);  // the diff cursor's reset: see automerge_doc_reset_diff_cursor
  // A refusal here comes after the commit above, so the pending change stays closed even though
  // the call fails.
  if (auto st = ReceiveSyncMessage(*doc->doc, state->state, std::move(*decoded)); !st) {
    return std::unexpected("receive: " + st.error());
  }
  std::vector<ChangeHash> after = doc->doc->Heads();
  return before != after;
}

}  // namespace

extern "C" {

AutomergeSyncState* automerge_sync_state_new(void) { return new AutomergeSyncState(); }

// Deleting null does nothing, so a null state may be passed.
void automerge_sync_state_free(AutomergeSyncState* state) { delete state; }

AutomergeBuffer automerge_generate_sync_message(AutomergeDoc* doc, AutomergeSyncState* state) {
  // There is no error slot, so a null argument looks the same to the caller as having nothing to
  // send.
  return Guarded(nullptr, EmptyBuffer(), [&] {
    if (doc == nullptr || state == nullptr) return EmptyBuffer();
    return Generate(doc, state);
  });
}

bool automerge_receive_sync_message(AutomergeDoc* doc, AutomergeSyncState* state,
                                    const uint8_t* msg, size_t len, char** err) {
  // False means either a failure or unchanged heads; only err tells them apart.
  return Guarded(err, false, [&] {
    if (doc == nullptr || state == nullptr || msg == nullptr || len == 0) {
      SetError(err, "automerge_receive_sync_message: null argument");
      return false;
    }
    auto changed = ReceiveCore(doc, state, msg, len);
    if (!changed) {
      SetError(err, "automerge_receive_sync_message: " + changed.error());
      return false;
    }
    return *changed;
  });
}

AutomergeReceiveResult automerge_receive_and_respond(AutomergeDoc* doc, AutomergeSyncState* state,
                                                     const uint8_t* msg, size_t len, char** err) {
  // Shared by all failing paths: no change and no response for the caller to free.
  const AutomergeReceiveResult failure{false, EmptyBuffer()};
  return Guarded(err, failure, [&] {
    if (doc == nullptr || state == nullptr || msg == nullptr || len == 0) {
      SetError(err, "automerge_receive_and_respond: null argument");
      return failure;
    }
    auto changed = ReceiveCore(doc, state, msg, len);
    if (!changed) {
      SetError(err, "automerge_receive_and_respond: " + changed.error());
      return failure;
    }
    // The answer is generated after the receive, so it reflects what the message brought. On a
    // failure the function has returned earlier and no generating step moves the state.
    return AutomergeReceiveResult{*changed, Generate(doc, state)};
  });
}

}  // extern "C"
