#include "pkg/automerge/engine.h"

namespace quirn::automerge {

Result<ValueMap> AutomergeEngine::OpGenerateSyncMessage(const ValueMap&) {
  return Fail(
      Error(ErrNotImplemented, "automerge engine: \"generate_sync_message\" not implemented"));
}

Result<ValueMap> AutomergeEngine::OpReceiveSyncMessage(const ValueMap&) {
  return Fail(
      Error(ErrNotImplemented, "automerge engine: \"receive_sync_message\" not implemented"));
}

Result<ValueMap> AutomergeEngine::OpPollOutgoingMessages(const ValueMap&) {
  return Fail(
      Error(ErrNotImplemented, "automerge engine: \"poll_outgoing_messages\" not implemented"));
}

Result<ValueMap> AutomergeEngine::OpPeerConnected(const ValueMap&) {
  return Fail(Error(ErrNotImplemented, "automerge engine: \"peer_connected\" not implemented"));
}

Result<ValueMap> AutomergeEngine::OpPeerDisconnected(const ValueMap&) {
  return Fail(Error(ErrNotImplemented, "automerge engine: \"peer_disconnected\" not implemented"));
}

Result<ValueMap> AutomergeEngine::OpEnableNetwork(const ValueMap&) {
  return Fail(Error(ErrNotImplemented, "automerge engine: \"enable_network\" not implemented"));
}

Result<ValueMap> AutomergeEngine::OpDisableNetwork(const ValueMap&) {
  return Fail(Error(ErrNotImplemented, "automerge engine: \"disable_network\" not implemented"));
}

Result<ValueMap> AutomergeEngine::OpEnableRelay(const ValueMap&) {
  return Fail(Error(ErrNotImplemented, "automerge engine: \"enable_relay\" not implemented"));
}

Result<ValueMap> AutomergeEngine::OpDisableRelay(const ValueMap&) {
  return Fail(Error(ErrNotImplemented, "automerge engine: \"disable_relay\" not implemented"));
}

Result<ValueMap> AutomergeEngine::OpNetworkDebugStatus(const ValueMap&) {
  return Fail(
      Error(ErrNotImplemented, "automerge engine: \"network_debug_status\" not implemented"));
}

Result<ValueMap> AutomergeEngine::OpSendNetworkMessage(const ValueMap&) { return ValueMap{}; }

Result<ValueMap> AutomergeEngine::OpHandleNetworkMessage(const ValueMap&) { return ValueMap{}; }

}  // namespace quirn::automerge
