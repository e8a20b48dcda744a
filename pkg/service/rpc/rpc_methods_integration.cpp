// episode.integrate.analyze, episode.integrate.preview,
// episode.integrate.apply and episode.timeline.
// Every failure of the three integration methods is replied with -32000.
#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/episode/anthropic_client.h"
#include "pkg/episode/integrator.h"
#include "pkg/episode/metadata.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/service/llm_wiring.h"
#include "pkg/service/rpc/rpc_server_internal.h"
#include "pkg/service/timeline/timeline_service.h"

namespace quirn::service {

// Decodes, runs and answers the integration requests and the timeline request of the daemon. The
// integration calls share one path: params are decoded, the mode is brought down to llm, review or
// auto, options are gathered, and an integrator runs under a deadline. The kind of call then
// decides whether the result is returned as it is, turned into a plan, or applied. Once an
// integrator is built, it is closed before the reply goes out. A timeline request uses the
// daemon's own service for the active episode and opens a temporary document manager and journal
// for another one. An unknown mode is no error: "merge" and "" both give auto.
episode::IntegrationMode parseIntegrationMode(std::string_view text) {
  std::string mode(base::TrimSpace(text));
  // The cast to unsigned char comes first because std::tolower is undefined for a negative char,
  // which a non-ASCII byte can be.
  for (char& ch : mode) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (mode == episode::kModeLLM) return std::string(episode::kModeLLM);
  if (mode == episode::kModeReview) return std::string(episode::kModeReview);
  return std::string(episode::kModeAuto);
}

namespace {

using namespace rpc_internal;

// Bounds the preview as well as the analysis, since neither of them writes. An apply gets the
// longer limit below for its analysis and its writes together.
constexpr auto kAnalyzeTimeout = std::chrono::seconds(30);
constexpr auto kApplyTimeout = std::chrono::seconds(60);
constexpr auto kMergeAnalysisHTTPTimeout = std::chrono::seconds(60);

RPCResponse Failed(const RPCRequest& request, std::string message) {
  return ReplyError(request, kRPCServerError, std::move(message));
}

// The merge-analysis client of an "llm" request, with the daemon's
// Anthropic credentials; refused before any episode is opened when there
// are none.
Result<std::shared_ptr<episode::LLMClient>> mergeAnalysisClient(RPCDaemon& daemon) {
  constexpr std::string_view kNoKey = "ANTHROPIC_API_KEY not configured";
  std::shared_ptr<LLMClientFactory> factory = daemon.LLMFactory();
  if (!factory) return Fail(std::string(kNoKey));
  // Only the "not configured" error is replaced by the fixed text, the same one a missing factory
  // gives. Other failures keep their own message, so a client can tell a broken setup from an
  // absent key.
  auto credentials = factory->ResolveAnthropicConfig();
  if (!credentials) {
    if (credentials.error().Is(ErrAnthropicCredentialsNotConfigured)) {
      return Fail(std::string(kNoKey));
    }
    return Fail(credentials.error());
  }
  // The first model that is not blank wins: the credentials' own, then the project's, then the
  // default. Trimming comes before each test, so a credentials model of "  " counts as unset and
  // the project's is used.
  std::string model(base::TrimSpace(credentials->Model));
  if (model.empty()) model = base::TrimSpace(daemon.ProjectAnthropicModel());
  if (model.empty()) model = kDefaultEnrichmentModel;
  return std::make_shared<episode::AnthropicClient>(kMergeAnalysisHTTPTimeout, credentials->APIKey,
                                                    std::move(model));
}

// The options of one integration request.
Result<std::vector<episode::IntegratorOption>> integrationOptions(RPCServerImpl::Core& core,
                                                                  RPCDaemon& daemon,
                                                                  const std::string& mode,
                                                                  const std::string& target) {
  std::vector<episode::IntegratorOption> options;
  // An exact comparison is enough because the caller passes a mode that parseIntegrationMode has
  // already normalised.
  if (mode == episode::kModeLLM) {
    QUIRN_ASSIGN_OR_RETURN(std::shared_ptr<episode::LLMClient> client, mergeAnalysisClient(daemon));
    options.push_back(episode::WithLLMClient(std::move(client)));
  }
  // The daemon's open documents and journal are handed over only when the target is the episode
  // they belong to. The emptiness test keeps an empty target from matching when there is no active
  // episode.
  if (!target.empty() && target == daemon.ActiveEpisode() && core.options.CRDT) {
    options.push_back(episode::WithTargetCRDT(core.options.CRDT));
    options.push_back(episode::WithTargetJournal(daemon.Journal()));
  }
  return options;
}

// The decoded request. `decisions` is keyed by file path and stays empty for an analysis.
struct IntegrateParams {
  std::string source;
  std::string target;
  std::string mode;
  std::map<std::string, episode::ApplyDecision> decisions;
};

// The member `key` of a params object: an exact match first, else one
// without regard to case.
const OrderedJson* FindMember(const OrderedJson& object, std::string_view key) {
  const OrderedJson* m = base::json::Find(object, key);
  // An explicit null is treated like a missing member, so "decisions":null is accepted and means
  // no decisions.
  return (m && !m->is_null()) ? m : nullptr;
}

// Returns the error reply to send, or nullopt on success. On failure `out` may be partly filled
// and must not be used. With `with_decisions` false the decisions member is not looked at, so a
// malformed one does not fail an analysis.
std::optional<RPCResponse> DecodeIntegrate(const RPCRequest& request, bool with_decisions,
                                           IntegrateParams& out) {
  if (!request.Params) return Failed(request, "decode params: unexpected end of JSON input");
  Params p(&*request.Params);
  out.source = p.String("source");
  out.target = p.String("target");
  out.mode = p.String("mode");
  if (!p.ok()) return Failed(request, "decode params: " + p.error());
  if (!with_decisions || !request.Params->is_object()) return std::nullopt;
  const OrderedJson* decisions = FindMember(*request.Params, "decisions");
  if (decisions == nullptr) return std::nullopt;
  if (!decisions->is_object()) {
    return Failed(request, "decode params: decisions must be an object");
  }
  for (const auto& [path, value] : decisions->items()) {
    episode::ApplyDecision d;
    d.FilePath = path;  // the key it came under
    // A null decision still gets an entry in the map, with the file path set and the other fields
    // at their defaults.
    if (!value.is_null()) {
      Params dp(&value);
      d.Strategy = dp.String("strategy");
      d.CustomContent = dp.String("customContent");
      // The path is put into the message because a request can carry many decisions and the inner
      // error alone would not say which one is wrong.
      if (!dp.ok()) return Failed(request, "decode params: decisions." + path + ": " + dp.error());
    }
    out.decisions[path] = std::move(d);
  }
  return std::nullopt;
}

// A failed close is only logged: by then the outcome of the request is settled, and the reply
// should still report it.
void CloseIntegrator(episode::Integrator& in) {
  if (auto s = in.Close(); !s) RPCLog().Warn("Failed to close integrator", {{"error", s.error()}});
}

// The three integration requests: the analysis, the preview of an apply
// (its plan and what it would overwrite or remove on disk, nothing
// written), and the apply.
enum class IntegrateCall { kAnalyze, kPreview, kApply };

// The tree changes of the files an apply writes (or would write).
std::vector<AppliedTreeChange> TreeChanges(const episode::ApplyReport& report) {
  std::vector<AppliedTreeChange> changes;
  for (const episode::AppliedFile& f : report.Applied) {
    // Both the old and the new content go along, so the receiver can compare what the tree holds
    // with what the episode held before.
    changes.push_back({f.FilePath, f.ContentBefore, f.ContentAfter});
  }
  return changes;
}

// Runs all three calls. The order matters: params are checked before options are built, and
// options before the integrator, so a refused request has opened no integrator.
RPCResponse Integrate(RPCServerImpl::Core& core, const RPCRequest& request, IntegrateCall call) {
  RPCDaemon* daemon = core.options.Daemon.get();
  if (daemon == nullptr || !daemon->EpisodeManager()) {
    return Failed(request, "episodes not enabled");
  }
  const bool apply = call == IntegrateCall::kApply;
  IntegrateParams params;
  if (auto bad = DecodeIntegrate(request, call != IntegrateCall::kAnalyze, params)) return *bad;
  if (params.source.empty()) return Failed(request, "source episode is required");
  // The default target is filled in before the options are built, since they and the later tree
  // check both compare it with the active episode.
  if (params.target.empty()) params.target = daemon->ActiveEpisode();
  const std::string mode = parseIntegrationMode(params.mode);
  auto options = integrationOptions(core, *daemon, mode, params.target);
  if (!options) return Failed(request, options.error().message());
  auto in = episode::NewIntegrator(daemon->EpisodeManager(), params.source, params.target, mode,
                                   std::move(*options));
  if (!in) return Failed(request, "init integrator: " + in.error().message());
  // One deadline covers both Integrate and Apply, so time spent on the analysis is taken from the
  // 60 seconds of an apply. It starts from the background context, so the caller's own context
  // does not end the work.
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), apply ? kApplyTimeout : kAnalyzeTimeout);
  auto result = (*in)->Integrate(ctx);
  if (!result) {
    cancel();
    CloseIntegrator(**in);
    return Failed(request, "integrate: " + result.error().message());
  }
  if (call == IntegrateCall::kAnalyze) {
    cancel();
    CloseIntegrator(**in);
    return Reply(request, episode::ToJson(*result));
  }
  // The working tree shows the active episode, so integrating into another one must leave the disk
  // alone. A disabled materializer has the same effect.
  const bool writes_tree =
      params.target == daemon->ActiveEpisode() && !daemon->MaterializerDisabled();
  if (call == IntegrateCall::kPreview) {
    cancel();
    CloseIntegrator(**in);
    // The plan needs only the result and the decisions, which is why the integrator can be closed
    // before it is made.
    auto planned = episode::PreviewApply(&*result, &params.decisions);
    if (!planned) return Failed(request, "preview: " + planned.error().message());
    TreePreview tree;
    // When the tree would not be written, `tree` stays at its defaults and the reply is still
    // built from it, so its shape does not depend on the target.
    if (writes_tree) tree = daemon->PreviewIntegrateTree(params.target, TreeChanges(*planned));
    OrderedJson reply = ToJson(tree);
    OrderedJson report = episode::ToJson(*planned);
    // The report's "Applied" list goes out as "Planned", because nothing has been applied at this
    // point.
    reply["Planned"] = std::move(report["Applied"]);
    reply["Skipped"] = std::move(report["Skipped"]);
    reply["SkippedFiles"] = episode::SkippedFilesJson(planned->SkippedFiles);
    return Reply(request, std::move(reply));
  }
  // Apply still uses the context and the integrator, so cancelling and closing have to wait until
  // it returns.
  auto report = (*in)->Apply(ctx, &*result, &params.decisions);
  cancel();
  CloseIntegrator(**in);
  if (!report) return Failed(request, "apply: " + report.error().message());
  OrderedJson reply = episode::ToJson(*report);
  // Each skipped path with its own reason, beside the plain list.
  if (!report->SkippedFiles.empty()) {
    reply["SkippedFiles"] = episode::SkippedFilesJson(report->SkippedFiles);
  }
  if (writes_tree) {
    // Only the files the integration changed are written; what the tree held
    // of its own in their place is backed up, and the reply says where.
    OrderedJson backups = OrderedJson::array();
    OrderedJson left = OrderedJson::array();
    for (const AppliedTreeWrite& w :
         daemon->MaterializeAfterIntegrate(params.target, TreeChanges(*report))) {
      // The two checks are independent: one write can be listed as backed up, as left alone, as
      // both or as neither.
      if (!w.BackupPath.empty()) {
        backups.push_back(OrderedJson{{"FilePath", w.FilePath}, {"BackupPath", w.BackupPath}});
      }
      if (w.Outcome == "left alone") {
        left.push_back(OrderedJson{{"FilePath", w.FilePath}, {"Reason", w.Reason}});
      }
    }
    // Empty lists are left out, so a client must read a missing "Backups" or "NotWritten" as
    // nothing to report.
    if (!backups.empty()) reply["Backups"] = std::move(backups);
    if (!left.empty()) reply["NotWritten"] = std::move(left);
  }
  return Reply(request, std::move(reply));
}

// Unlike the integration methods, this one answers bad input with the invalid-params code and
// keeps the internal-error code for failures of the service.
RPCResponse Timeline(RPCServerImpl::Core& core, const RPCRequest& request) {
  std::string name;
  if (request.Params) {
    Params p(&*request.Params);
    name = p.String("episode");
    if (!p.ok()) return ReplyError(request, kRPCInvalidParams, "Invalid params");
  }
  name = std::string(base::TrimSpace(name));
  if (name.empty()) return ReplyError(request, kRPCInvalidParams, "episode parameter is required");
  // The name is checked before it is used to look up a journal path further down.
  if (auto s = episode::ValidateEpisodeName(name); !s) {
    return ReplyError(request, kRPCInvalidParams, s.error().message());
  }
  auto parsed = TimelineRequestFromParams(request);
  // The parse yields either a finished error reply or the request, so std::get below is reached
  // only when it holds a request.
  if (auto* reply = std::get_if<RPCResponse>(&parsed)) return std::move(*reply);
  const types::TimelineRequest& req = std::get<types::TimelineRequest>(parsed);

  std::shared_ptr<RPCDaemon> daemon = core.options.Daemon;
  std::shared_ptr<episode::Manager> episodes = daemon ? daemon->EpisodeManager() : nullptr;
  if (!daemon || !episodes) {
    return ReplyError(request, kRPCInternalError, "Timeline service not available");
  }
  std::string active;
  // If the active episode cannot be read, `active` stays empty. The name is not empty here, so the
  // request then takes the path for another episode.
  if (auto got = episodes->GetActive()) active = *got;

  if (name == active) {
    auto timeline = daemon->Timeline();
    if (!timeline) return ReplyError(request, kRPCInternalError, "Timeline service not available");
    auto resp = timeline->GetTimeline(base::Context::Background(), req);
    if (!resp) {
      return ReplyError(request, kRPCInternalError,
                        "Failed to get episode timeline: " + resp.error().message());
    }
    return Reply(request, types::ToJson(*resp));
  }

  // Another episode: a short-lived timeline over its own documents and
  // journal, without session summaries.
  const std::string root = daemon->ProjectRoot();
  auto crdt = crdt::NewManagerWithProjectRoot(root, base::path::Join(root, ".quirn"));
  if (!crdt) {
    return ReplyError(request, kRPCInternalError,
                      "Failed to open episode CRDT manager: " + crdt.error().message());
  }
  auto journal = journal::NewSQLiteJournal(episodes->GetJournalPath(name));
  if (!journal) {
    // The document manager is already open at this point and has to be shut down before this early
    // return.
    if (auto s = (*crdt)->Shutdown(); !s) {
      RPCLog().Error("Failed to shutdown temporary CRDT manager", {{"episode", name}});
    }
    return ReplyError(request, kRPCInternalError,
                      "Failed to open episode journal: " + journal.error().message());
  }
  auto timeline = std::make_shared<TimelineService>(*crdt, *journal, nullptr, name);
  auto resp = timeline->GetTimeline(base::Context::Background(), req);
  // The journal and the manager are closed before `resp` is examined, so a failed query releases
  // them too. Close failures are logged and do not replace the answer.
  if (auto s = (*journal)->Close(base::Context::Background()); !s) {
    RPCLog().Warn("Failed to close episode journal", {{"episode", name}});
  }
  if (auto s = (*crdt)->Shutdown(); !s) {
    RPCLog().Error("Failed to shutdown temporary CRDT manager", {{"episode", name}});
  }
  if (!resp) {
    return ReplyError(request, kRPCInternalError,
                      "Failed to get episode timeline: " + resp.error().message());
  }
  return Reply(request, types::ToJson(*resp));
}

}  // namespace

void RegisterIntegrationMethods(RPCServerImpl::Core& core) {
  // The handler keeps a reference to `core`, which must therefore outlive it. The context passed
  // in is ignored; Integrate sets its own deadline.
  core.handlers["episode.integrate.analyze"] = [&core](const base::Context&, const RPCRequest& r) {
    return Integrate(core, r, IntegrateCall::kAnalyze);
  };
  core.handlers["episode.integrate.preview"] = [&core](const base::Context&, const RPCRequest& r) {
    return Integrate(core, r, IntegrateCall::kPreview);
  };
  core.handlers["episode.integrate.apply"] = [&core](const base::Context&, const RPCRequest& r) {
    return Integrate(core, r, IntegrateCall::kApply);
  };
  core.handlers["episode.timeline"] = [&core](const base::Context&, const RPCRequest& r) {
    return Timeline(core, r);
  };
}

}  // namespace quirn::service
