#include "tarnwick-cli/pkg/utils/watch.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "pkg/base/hash.h"
#include "pkg/base/task_group.h"
#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/spi/schema/session_data.h"

namespace tarnwick::utils {
namespace {

constexpr std::string_view kComponent = "utils";

// State of one fan-out, shared by its provider tasks. Providers may keep the
// wrapper callback (and so this state) beyond the watch; once closed it
// forwards nothing more.
class FanOut {
 public:
  explicit FanOut(WatchCallback callback) : callback_(std::move(callback)) {}

  void Deliver(const std::string& provider_id, const spi::AgentChatSession& session) {
    if (!session.SessionData) return;
    const int64_t total = static_cast<int64_t>(schema::MessageTotal(*session.SessionData));
    // The content, not the message count: a tool result or token count that
    // arrives later changes the digest but not the total.
    std::string digest = quirn::base::Sha256(schema::EncodeSession(*session.SessionData));
    bool duplicate = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      auto [it, inserted] = seen_.try_emplace(session.SessionID, digest);
      if (!inserted && it->second == digest) {
        duplicate = true;
      } else {
        it->second = std::move(digest);
        ++in_flight_;
      }
    }
    // Logged outside the lock, so that a slow log sink never holds up the
    // other providers' deliveries.
    if (duplicate) {
      quirn::log::Debug("WatchProviders: Skipping duplicate callback",
                        {{"component", kComponent},
                         {"providerID", provider_id},
                         {"sessionID", session.SessionID},
                         {"totalMsgs", total}});
      return;
    }
    // Counted back even if the callback throws, so that Close never waits
    // for a delivery that has ended.
    struct Done {
      FanOut* self;
      ~Done() {
        std::lock_guard lock(self->mu_);
        if (--self->in_flight_ == 0) self->idle_.notify_all();
      }
    } done{this};
    quirn::log::Debug("WatchProviders: Provider callback fired", {{"component", kComponent},
                                                                  {"providerID", provider_id},
                                                                  {"sessionID", session.SessionID},
                                                                  {"totalMsgs", total}});
    callback_(provider_id, session);
  }

  // Stops forwarding and waits for the callbacks already forwarded.
  void Close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    idle_.wait(lock, [this] { return in_flight_ == 0; });
  }

 private:
  const WatchCallback callback_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, std::string> seen_;  // session id -> content digest
  size_t in_flight_ = 0;
  bool closed_ = false;
};

void RunProvider(const quirn::base::Context& ctx, const std::string& project_path, bool debug_raw,
                 const std::string& provider_id, spi::Provider& provider,
                 const std::shared_ptr<FanOut>& fan_out) {
  const std::string name = provider.Name();
  quirn::log::Info(
      "WatchProviders: Starting watcher for provider",
      {{"component", kComponent}, {"providerID", provider_id}, {"providerName", name}});
  std::weak_ptr<FanOut> weak = fan_out;
  quirn::Status status = provider.WatchAgent(
      ctx, project_path, debug_raw, [weak, provider_id](const spi::AgentChatSession& session) {
        if (std::shared_ptr<FanOut> target = weak.lock()) target->Deliver(provider_id, session);
      });
  if (status) return;
  const quirn::Error& err = status.error();
  if (err.Is(quirn::base::ErrCanceled) || err.Is(quirn::base::ErrDeadlineExceeded)) {
    quirn::log::Info("WatchProviders: Provider watcher stopped",
                     {{"component", kComponent}, {"provider", name}});
  } else {
    quirn::log::Error("WatchProviders: Provider watcher failed",
                      {{"component", kComponent}, {"provider", name}, {"error", err}});
  }
}

}  // namespace

quirn::Status WatchAgents(const quirn::base::Context& ctx, const std::string& project_path,
                          bool debug_raw, WatchCallback callback) {
  factory::Registry& registry = factory::DefaultRegistry();
  registry.ensureInitialized();
  const factory::ProviderMap providers = registry.GetAll();
  if (providers.empty()) return quirn::Fail("no providers registered");
  return WatchProviders(ctx, project_path, providers, debug_raw, std::move(callback));
}

quirn::Status WatchProviders(const quirn::base::Context& ctx, const std::string& project_path,
                             const factory::ProviderMap& providers, bool debug_raw,
                             WatchCallback callback) {
  quirn::log::Info("WatchProviders: Starting multi-provider watch",
                   {{"component", kComponent},
                    {"projectPath", project_path},
                    {"providerCount", static_cast<int64_t>(providers.size())},
                    {"debugRaw", debug_raw}});
  auto fan_out = std::make_shared<FanOut>(std::move(callback));
  {
    quirn::base::TaskGroup tasks(ctx);
    for (const auto& [id, provider] : providers) {
      if (!provider) continue;
      tasks.Spawn(
          [&ctx, &project_path, debug_raw, id, provider, fan_out](const quirn::base::Context&) {
            RunProvider(ctx, project_path, debug_raw, id, *provider, fan_out);
          });
    }
    tasks.Wait();
  }
  fan_out->Close();
  return quirn::Ok();
}

}  // namespace tarnwick::utils
