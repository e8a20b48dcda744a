#include "pkg/crdt/network.h"

#include "pkg/automerge/value_json.h"
#include "pkg/base/json.h"
#include "pkg/crdt/document.h"
#include "pkg/log/log.h"

namespace quirn::crdt {
namespace {

constexpr std::string_view kComponent = "crdt";

std::string AsText(const automerge::Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

PollingTask::PollingTask(std::shared_ptr<base::Latch> stop, std::chrono::milliseconds interval,
                         std::function<void()> poll)
    : stop_(std::move(stop)) {
  thread_ = std::thread([stop = stop_, interval, poll = std::move(poll)] {
    // Waiting after each poll drops the ticks a slow poll overran.
    while (!stop->WaitFor(interval)) poll();
  });
}

PollingTask::~PollingTask() {
  stop_->Set();
  if (!thread_.joinable()) return;
  // A handler that stops the network from inside a poll cannot wait for
  // its own thread; that thread ends by itself once the poll returns.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

Status Manager::PeerConnected(const std::string& peer_id) {
  QUIRN_RETURN_IF_ERROR(bridge_->Call("peer_connected", {{"peerID", peer_id}}));
  return Ok();
}

Status Manager::PeerDisconnected(const std::string& peer_id) {
  QUIRN_RETURN_IF_ERROR(bridge_->Call("peer_disconnected", {{"peerID", peer_id}}));
  return Ok();
}

Status Manager::HandleNetworkMessage(const std::string& peer_id, const automerge::Bytes& message) {
  log::Debug("HandleNetworkMessage invoked",
             {{"component", kComponent},
              {"peerId", peer_id},
              {"payloadBytes", static_cast<int64_t>(message.size())}});
  auto r =
      bridge_->Call("handle_network_message", {{"peerID", peer_id}, {"message", AsText(message)}});
  if (!r) {
    log::Error("Failed to handle network message",
               {{"component", kComponent}, {"error", r.error()}});
    return Fail(Wrap(r.error(), "failed to handle network message"));
  }
  log::Info("Handled network message", {{"component", kComponent}, {"peerId", peer_id}});
  return Ok();
}

Status Manager::SendNetworkMessage(const std::string& peer_id, const automerge::Bytes& message) {
  auto r =
      bridge_->Call("send_network_message", {{"peerID", peer_id}, {"message", AsText(message)}});
  if (!r) return Fail(Wrap(r.error(), "failed to send network message"));
  return Ok();
}

Status Manager::EnableNetwork(const std::string& server_url) {
  // Each enable or disable takes a new generation; a poller is stored only
  // while its own is current, so a disable that ran while the engine was
  // being enabled is not undone by the late store.
  uint64_t generation = 0;
  {
    std::lock_guard lock(network_mu_);
    generation = ++network_generation_;
  }
  auto r = bridge_->Call("enable_network", {{"serverURL", server_url}});
  if (!r) return Fail(Wrap(r.error(), "failed to enable network"));
  auto stop = std::make_shared<base::Latch>();
  // Started before it is stored: its first poll comes one interval later.
  auto task = RunMessagePolling(stop);
  std::unique_ptr<PollingTask> replaced;
  {
    std::lock_guard lock(network_mu_);
    if (generation == network_generation_) {
      if (stop_polling_) stop_polling_->Set();
      network_enabled_ = true;
      stop_polling_ = stop;
      replaced = std::move(polling_task_);
      polling_task_ = std::move(task);
    } else {
      replaced = std::move(task);
    }
  }
  // Waits for the replaced task outside the lock, which its poll takes.
  replaced.reset();
  return Ok();
}

Status Manager::DisableNetwork() {
  StopPolling();
  auto r = bridge_->Call("disable_network", {});
  if (!r) return Fail(Wrap(r.error(), "failed to disable network"));
  return Ok();
}

void Manager::StopPolling() {
  std::unique_ptr<PollingTask> stopped;
  {
    std::lock_guard lock(network_mu_);
    ++network_generation_;
    network_enabled_ = false;
    if (stop_polling_) {
      stop_polling_->Set();
      stop_polling_.reset();
    }
    stopped = std::move(polling_task_);
  }
  // Joined outside the lock, which its poll takes.
  stopped.reset();
}

namespace {

// An answer whose "success" is false fails with its "error" text, if any.
Status RelayAnswer(const Result<ValueMap>& r, std::string_view what) {
  if (!r) return Fail(Wrapf(r.error(), "failed to {}", what));
  auto success = automerge::GetBoolean(*r, "success");
  if (!success || *success) return Ok();
  std::string error = automerge::GetText(*r, "error");
  if (!error.empty()) return Failf("failed to {}: {}", what, error);
  return Failf("failed to {}", what);
}

}  // namespace

Status Manager::EnableRelay(const std::string& server_url, const std::string& api_key) {
  return RelayAnswer(
      bridge_->Call("enable_relay", {{"serverURL", server_url}, {"apiKey", api_key}}),
      "enable relay");
}

Status Manager::DisableRelay() {
  return RelayAnswer(bridge_->Call("disable_relay", {}), "disable relay");
}

Result<ValueMap> Manager::GetNetworkDebugStatus() {
  if (!bridge_) return Fail("CRDT manager not initialised");
  auto r = bridge_->Call("network_debug_status", {});
  if (!r) return Fail(Wrap(r.error(), "failed to fetch network debug status"));
  return std::move(*r);
}

Result<ValueMap> Manager::PollDocumentChanges() {
  auto r = bridge_->Call("poll_document_changes", {});
  if (!r) return Fail(Wrap(r.error(), "failed to poll document changes"));
  return std::move(*r);
}

void Manager::SetOutgoingMessageHandler(OutgoingMessageHandler handler) {
  std::lock_guard lock(network_mu_);
  outgoing_msg_handler_ = std::move(handler);
}

std::unique_ptr<PollingTask> Manager::RunMessagePolling(std::shared_ptr<base::Latch> stop) {
  return std::make_unique<PollingTask>(std::move(stop), kMessagePollInterval,
                                       [this] { PollOutgoingMessages(); });
}

void Manager::PollOutgoingMessages() {
  auto r = bridge_->Call("poll_outgoing_messages", {});
  if (!r) return;
  auto it = r->find("messages");
  if (it == r->end()) return;
  const auto* messages = it->second.get_if<ValueList>();
  if (messages == nullptr || messages->empty()) return;
  log::Debug("Polling outgoing messages",
             {{"component", kComponent}, {"count", static_cast<int64_t>(messages->size())}});
  // One copy for the whole poll, declared last so that it goes first: it
  // can be the last owner of this manager (a handler that holds it and was
  // replaced meanwhile), and nothing of the manager is touched after it.
  OutgoingMessageHandler handler;
  {
    std::lock_guard lock(network_mu_);
    handler = outgoing_msg_handler_;
  }
  for (const auto& entry : *messages) {
    const auto* m = entry.get_if<ValueMap>();
    if (m == nullptr) continue;
    auto target = m->find("targetId");
    auto message = m->find("message");
    if (target == m->end() || target->second.get_if<std::string>() == nullptr ||
        message == m->end()) {
      continue;
    }
    const std::string& peer = *target->second.get_if<std::string>();
    std::string encoded = base::json::Encode(automerge::ValueToJson(message->second));
    if (!handler) {
      log::Warn("No outgoing message handler set", {{"component", kComponent}});
      continue;
    }
    log::Debug("Sending CRDT message", {{"component", kComponent},
                                        {"peerId", peer},
                                        {"payloadBytes", static_cast<int64_t>(encoded.size())}});
    if (auto st = handler(peer, automerge::Bytes(encoded.begin(), encoded.end())); !st) {
      log::Error("Failed to send CRDT message",
                 {{"component", kComponent}, {"peerId", peer}, {"error", st.error()}});
      continue;
    }
    log::Info("Sent CRDT message", {{"component", kComponent}, {"peerId", peer}});
  }
}

}  // namespace quirn::crdt
