// The typed calls of RPCClient: the parameters each sends, the record it
// decodes and the deadline it waits under.
#include <chrono>
#include <string>
#include <utility>

#include "pkg/client/rpc_client.h"

#include "pkg/base/time.h"

namespace quirn::client {

namespace {

// Sends typed requests to the daemon and turns the replies into records or errors. A method builds
// its JSON parameters, sends them with call or callContext, and passes the reply to Decoded, or to
// Done when there is nothing to return; a few inspect the reply themselves. Errors are checked in
// one order: failure of the call, the daemon's own error, then a result that does not decode.
// Methods using call do not pass on their context, while callContext receives it.
// GetGlobalHistory, GetGlobalHistoryPage and RestoreFile also put a timeout on it.
constexpr auto kCappedTimeout = std::chrono::seconds(30);
// A restore reads a version, writes the file and records it; a daemon stuck on
// a file it cannot write must not hold the caller for good.
constexpr auto kRestoreTimeout = std::chrono::seconds(60);
// The prefix for decode failures where a method gives no text of its own.
constexpr const char* kUnmarshal = "failed to unmarshal response";

// T appears only in the return type, so callers must name it. The order of the checks matters: the
// reply may be dereferenced only once it is known to hold a value, and its result is decoded only
// when the daemon reported no error. Just the decode failure gets the `wrap` prefix; the other two
// errors are returned without it.
template <class T>
Result<T> Decoded(Result<RPCResponse> reply, const char* wrap = kUnmarshal) {
  if (!reply) return Fail(reply.error());
  if (reply->Error) return Fail(ReplyError(*reply));
  Result<T> out = DecodeResult<T>(reply->Result);
  if (!out) return Fail(Wrap(out.error(), wrap));
  return out;
}

// For calls that return nothing: any reply without an error succeeds.
Status Done(Result<RPCResponse> reply) {
  // The result body is not looked at, so unexpected content there does not turn a successful call
  // into a failure.
  if (!reply) return Fail(reply.error());
  if (reply->Error) return Fail(ReplyError(*reply));
  return Ok();
}

}  // namespace

// The context is unnamed and unused: a deadline or cancellation set by the caller does not reach
// this call. The same holds for the other methods here that use call.
Result<HistoryResponse> RPCClient::GetHistory(const base::Context&, const std::string& file_path) {
  return Decoded<HistoryResponse>(call("getHistory", Json{{"filePath", file_path}}));
}

Result<HistoryResponse> RPCClient::GetHistoryPage(const base::Context& ctx,
                                                  const std::string& file_path, int64_t limit) {
  // A zero or negative limit means no limit key at all: 0 sends just filePath, while 20 sends
  // filePath and limit. The context is not used on either path.
  if (limit <= 0) return GetHistory(ctx, file_path);
  return Decoded<HistoryResponse>(
      call("getHistory", Json{{"filePath", file_path}, {"limit", limit}}));
}

// The version is sent even when it is empty, so the daemon sees the key and has to interpret the
// empty string.
Result<DocumentResponse> RPCClient::GetDocument(const base::Context&,
                                                const std::string& document_id,
                                                const std::string& version) {
  return Decoded<DocumentResponse>(
      call("getDocument", Json{{"documentId", document_id}, {"version", version}}));
}

Result<DocumentResponse> RPCClient::GetDocumentAtVersion(const base::Context&,
                                                         const std::string& file_path,
                                                         int64_t version_index) {
  return Decoded<DocumentResponse>(
      call("getDocumentAtVersion", Json{{"filePath", file_path}, {"versionIndex", version_index}}));
}

// Both indexes are sent as given, zero included; 0 is not treated as "not set" the way it is for
// the limits in this file.
Result<DiffResponse> RPCClient::GetDiff(const base::Context& ctx, const std::string& file_path,
                                        int64_t base_version_index, int64_t target_version_index) {
  return Decoded<DiffResponse>(callContext(ctx, "getDiff",
                                           Json{{"filePath", file_path},
                                                {"baseVersionIndex", base_version_index},
                                                {"targetVersionIndex", target_version_index}}),
                               "failed to unmarshal diff response");
}

// Hands back the parsed JSON object instead of a typed record, so it repeats the reply checks of
// Decoded and then checks the shape itself.
Result<Json> RPCClient::GetStatus(const base::Context&) {
  Result<RPCResponse> reply = call("getStatus", std::nullopt);
  if (!reply) return Fail(reply.error());
  if (reply->Error) return Fail(ReplyError(*reply));
  Result<Json> parsed = base::json::Parse(reply->Result);
  if (!parsed) return Fail(Wrap(parsed.error(), kUnmarshal));
  // A null result becomes an empty object, so callers receive an object whenever the call
  // succeeds.
  if (parsed->is_null()) return Json::object();
  // An array, string or number is valid JSON but not a status; it fails with the same prefix as
  // text that does not parse.
  if (!parsed->is_object()) return Fail(Wrap(Error("result is not a JSON object"), kUnmarshal));
  return parsed;
}

// The limit is sent whatever its value, but `since` only when the caller gave one.
Result<GlobalHistoryResponse> RPCClient::GetGlobalHistory(const base::Context& ctx, int64_t limit,
                                                          std::optional<base::Time> since) {
  Json params{{"limit", limit}};
  if (since) params["since"] = base::FormatRFC3339(*since);
  // The deadline is derived from the caller's context, so the call still runs under that context
  // as well as the 30 seconds.
  auto [capped, cancel] = base::WithTimeout(ctx, kCappedTimeout);
  Result<GlobalHistoryResponse> out =
      Decoded<GlobalHistoryResponse>(callContext(capped, "getGlobalHistory", std::move(params)));
  // Reached on success and failure alike because nothing returns in between. An early return added
  // above this line would skip the release of the timeout.
  cancel();
  return out;
}

// Calls the same daemon method as GetGlobalHistory, with paging instead of a start time. An offset
// of 0 and an empty filter leave only the limit, the same parameters GetGlobalHistory sends
// without `since`.
Result<GlobalHistoryResponse> RPCClient::GetGlobalHistoryPage(const base::Context& ctx,
                                                              const GlobalHistoryQuery& query) {
  Json params{{"limit", query.Limit}};
  if (query.Offset > 0) params["offset"] = query.Offset;
  if (!query.Filter.empty()) params["filter"] = query.Filter;
  auto [capped, cancel] = base::WithTimeout(ctx, kCappedTimeout);
  Result<GlobalHistoryResponse> out =
      Decoded<GlobalHistoryResponse>(callContext(capped, "getGlobalHistory", std::move(params)));
  cancel();
  return out;
}

Result<JournalListResult> RPCClient::ListJournalEntries(const base::Context&,
                                                        const JournalListRequest& request) {
  // Works on a copy because the request is const and the caller's limit must stay as it was.
  JournalListRequest sent = request;
  // Only zero is replaced: 0 becomes 100, 25 stays 25, and a negative limit is sent unchanged.
  if (sent.Limit == 0) sent.Limit = 100;
  return Decoded<JournalListResult>(call("journal.list", ToJson(sent)));
}

// The includePayload key is sent for false too, unlike the include flags of the episode calls,
// which are sent only when true.
Result<JournalEntryDetail> RPCClient::GetJournalEntry(const base::Context&, const std::string& id,
                                                      bool include_payload) {
  return Decoded<JournalEntryDetail>(
      call("journal.get", Json{{"id", id}, {"includePayload", include_payload}}));
}

// No timeout is added here, so a caller that wants a bound on the rebuild has to put it on the
// context.
Result<RebuildCRDTResponse> RPCClient::RebuildCRDT(const base::Context& ctx,
                                                   const RebuildCRDTRequest& request) {
  return Decoded<RebuildCRDTResponse>(callContext(ctx, "rebuild.crdt", ToJson(request)));
}

// Passes std::nullopt, meaning no parameters, which is different from passing an empty object.
Result<CorrelationStats> RPCClient::GetCorrelationStats(const base::Context&) {
  return Decoded<CorrelationStats>(call("correlation.stats", std::nullopt));
}

Result<ExchangeResponse> RPCClient::GetExchange(const base::Context&,
                                                const std::string& exchange_id) {
  return Decoded<ExchangeResponse>(call("getExchange", Json{{"exchangeId", exchange_id}}));
}

Result<ExchangeFilesResponse> RPCClient::GetExchangeFiles(const base::Context&,
                                                          const std::string& exchange_id) {
  return Decoded<ExchangeFilesResponse>(
      call("getExchangeFiles", Json{{"exchangeId", exchange_id}}));
}

// The whole filter goes through ToJson, so which unset fields are left out is decided there and
// not here.
Result<ExchangeListResponse> RPCClient::ListExchanges(const base::Context&,
                                                      const ExchangeFilter& filter) {
  return Decoded<ExchangeListResponse>(call("listExchanges", ToJson(filter)));
}

// The format is not checked or defaulted; an empty or unknown one reaches the daemon as it is.
Result<ExchangeExportResponse> RPCClient::ExportExchange(const base::Context&,
                                                         const std::string& exchange_id,
                                                         const std::string& format) {
  return Decoded<ExchangeExportResponse>(
      call("exportExchange", Json{{"exchangeId", exchange_id}, {"format", format}}));
}

Result<SessionListResponse> RPCClient::ListSessionEnrichments(const base::Context&,
                                                              const SessionFilter& filter) {
  return Decoded<SessionListResponse>(call("listSessionEnrichments", ToJson(filter)));
}

Result<SessionResponse> RPCClient::GetSessionEnrichment(const base::Context&,
                                                        const std::string& session_id) {
  return Decoded<SessionResponse>(call("getSessionEnrichment", Json{{"sessionId", session_id}}));
}

Result<SessionExportResponse> RPCClient::ExportSession(const base::Context&,
                                                       const std::string& session_id,
                                                       const std::string& format) {
  return Decoded<SessionExportResponse>(
      call("exportSession", Json{{"sessionId", session_id}, {"format", format}}));
}

// Uses the caller's context, unlike the session calls around it, so cancelling it applies to this
// request.
Result<TimelineResponse> RPCClient::GetDecisionTimeline(const base::Context& ctx,
                                                        const TimelineRequest& request) {
  return Decoded<TimelineResponse>(callContext(ctx, "timeline.get", ToJson(request)));
}

Result<SessionMarkdownResponse> RPCClient::GetSessionMarkdown(const base::Context&,
                                                              const std::string& session_id) {
  return Decoded<SessionMarkdownResponse>(
      call("session.markdown", Json{{"sessionId", session_id}}));
}

Result<AskResponse> RPCClient::Ask(const base::Context& ctx, const AskRequest& request) {
  return Decoded<AskResponse>(callContext(ctx, "ask.query", ToJson(request)),
                              "failed to unmarshal ask response");
}

// Returns the traces, the offset for the next call and a status together, so a caller can poll by
// feeding the returned offset back in.
RPCClient::AskTracesResult RPCClient::GetAskTraces(const base::Context& ctx,
                                                   const std::string& session_id, int64_t offset) {
  Result<AskTracesPage> page = Decoded<AskTracesPage>(
      callContext(ctx, "ask.traces", Json{{"sessionId", session_id}, {"offset", offset}}),
      "failed to unmarshal trace response");
  // A failure returns the offset that was passed in, so polling can resume at the same place.
  // Called with 40, a failed call gives no traces and 40; a successful one gives whatever
  // NextOffset the daemon sent.
  if (!page) return {{}, offset, Fail(page.error())};
  return {std::move(page->Traces), page->NextOffset, Ok()};
}

Result<AskStatus> RPCClient::GetAskStatus(const base::Context& ctx) {
  Result<RPCResponse> reply = callContext(ctx, "ask.status", std::nullopt);
  if (!reply) return Fail(reply.error());
  if (reply->Error) return Fail(ReplyError(*reply));
  // An empty result stands for a default status, not a decode failure. This check is why the
  // method does not go through Decoded, which would try to decode the empty text.
  if (reply->Result.empty()) return AskStatus{};
  Result<AskStatus> out = DecodeResult<AskStatus>(reply->Result);
  if (!out) return Fail(Wrap(out.error(), "failed to unmarshal ask status"));
  return out;
}

Result<RestoreFileResponse> RPCClient::RestoreFile(const base::Context& ctx,
                                                   const std::string& file_path, int64_t version,
                                                   const std::string& target_path) {
  Json params{{"filePath", file_path}, {"version", version}};
  // Without a target the key is left out, so the daemon is told only which file and version to
  // restore.
  if (!target_path.empty()) params["targetPath"] = target_path;
  auto [capped, cancel] = base::WithTimeout(ctx, kRestoreTimeout);
  auto reply = Decoded<RestoreFileResponse>(callContext(capped, "restoreFile", std::move(params)));
  // The reply has been decoded into its own record by now, so ending the timeout does not affect
  // what is returned.
  cancel();
  return reply;
}

// Unlike RestoreFile, this adds no 60-second cap; the wait is governed by the context the caller
// passes.
Result<RestoreExchangeResponse> RPCClient::RestoreExchange(const base::Context& ctx,
                                                           const RestoreExchangeRequest& request) {
  return Decoded<RestoreExchangeResponse>(callContext(ctx, "restore.exchange", ToJson(request)));
}

Result<PopulateBaselineResult> RPCClient::PopulateBaseline(const base::Context& ctx) {
  return Decoded<PopulateBaselineResult>(callContext(ctx, "populateBaseline", std::nullopt));
}

Result<EpisodeListResponse> RPCClient::EpisodeList(const base::Context& ctx,
                                                   bool include_archived) {
  // Starts as an object so that `{}` is sent, not null, when archived episodes are not asked for.
  Json params = Json::object();
  if (include_archived) params["includeArchived"] = true;
  return Decoded<EpisodeListResponse>(callContext(ctx, "episode.list", std::move(params)),
                                      "failed to unmarshal episode list");
}

Result<episode::EpisodeSnapshot> RPCClient::EpisodeSnapshot(const base::Context& ctx,
                                                            const std::string& episode,
                                                            bool include_content,
                                                            const std::string& file) {
  // The optional keys are added only when they say something: with include_content false and no
  // file, the daemon receives just the episode.
  Json params{{"episode", episode}};
  if (include_content) params["includeContent"] = true;
  if (!file.empty()) params["file"] = file;
  return Decoded<episode::EpisodeSnapshot>(callContext(ctx, "episode.snapshot", std::move(params)),
                                           "failed to unmarshal episode snapshot");
}

Result<episode::EpisodeDiff> RPCClient::EpisodeDiff(const base::Context& ctx,
                                                    const std::string& source,
                                                    const std::string& target,
                                                    const std::string& file) {
  // An empty target or file is omitted instead of sent as an empty string, which leaves the choice
  // of a default to the daemon.
  Json params{{"source", source}};
  if (!target.empty()) params["target"] = target;
  if (!file.empty()) params["file"] = file;
  return Decoded<episode::EpisodeDiff>(callContext(ctx, "episode.diff", std::move(params)),
                                       "failed to unmarshal episode diff");
}

Status RPCClient::EpisodeSwitch(const base::Context& ctx, const std::string& episode) {
  return Done(callContext(ctx, "episode.switch", Json{{"episode", episode}}));
}

// The name is sent even if empty, whereas an empty `from` or description is treated as not given.
Status RPCClient::EpisodeCreate(const base::Context& ctx, const std::string& name,
                                const std::string& from, const std::string& description) {
  Json params{{"name", name}};
  if (!from.empty()) params["from"] = from;
  if (!description.empty()) params["description"] = description;
  return Done(callContext(ctx, "episode.create", std::move(params)));
}

// Pulls a single string out of the result, so it checks the shape by hand: the text must parse, be
// an object and hold a string under `episode`.
Result<std::string> RPCClient::EpisodeCurrent(const base::Context& ctx) {
  Result<RPCResponse> reply = callContext(ctx, "episode.current", std::nullopt);
  if (!reply) return Fail(reply.error());
  if (reply->Error) return Fail(ReplyError(*reply));
  Result<Json> parsed = base::json::Parse(reply->Result);
  if (!parsed) return Fail(Wrap(parsed.error(), "unmarshal response"));
  // Null is let through here on purpose of the next check: it ends in the message about the
  // missing field, while an array or number is reported as not being an object.
  if (!parsed->is_object() && !parsed->is_null()) {
    return Fail(Wrap(Error("result is not a JSON object"), "unmarshal response"));
  }
  const Json* name = parsed->is_object() ? base::json::Find(*parsed, "episode") : nullptr;
  // Covers an absent key, a null and any value that is not a string. The pointer is tested first
  // because the second test reads through it. An empty string counts as valid and is returned.
  if (!name || !name->is_string()) return Fail("episode field missing or invalid");
  return name->get<std::string>();
}

Status RPCClient::EpisodeArchive(const base::Context& ctx, const std::string& name) {
  return Done(callContext(ctx, "episode.archive", Json{{"name", name}}));
}

Result<episode::IntegrationResult> RPCClient::EpisodeIntegrateAnalyze(const base::Context& ctx,
                                                                      const std::string& source,
                                                                      const std::string& target,
                                                                      const std::string& mode) {
  // Builds the same source, target and mode keys as IntegrateParams, but has no decisions to send;
  // a new shared key has to be added in both places.
  Json params{{"source", source}};
  if (!target.empty()) params["target"] = target;
  if (!mode.empty()) params["mode"] = mode;
  return Decoded<episode::IntegrationResult>(
      callContext(ctx, "episode.integrate.analyze", std::move(params)),
      "failed to unmarshal integration result");
}

namespace {

// The parameters of an integration preview or apply.
Json IntegrateParams(const std::string& source, const std::string& target, const std::string& mode,
                     const std::map<std::string, episode::ApplyDecision>& decisions) {
  // Used for both the preview and the apply, so equal arguments produce equal parameters and the
  // apply asks for what was previewed.
  Json params{{"source", source}};
  if (!target.empty()) params["target"] = target;
  if (!mode.empty()) params["mode"] = mode;
  // With no decisions the key is absent, not an empty object.
  if (!decisions.empty()) {
    Json list = Json::object();
    for (const auto& [path, d] : decisions) {
      Json one{{"strategy", d.Strategy}};
      // Content is sent only when there is some, so an empty CustomContent cannot be told apart
      // from one that was never set.
      if (!d.CustomContent.empty()) one["customContent"] = d.CustomContent;
      // Keyed by file path; the map holds each path once, so no entry overwrites another.
      list[path] = std::move(one);
    }
    params["decisions"] = std::move(list);
  }
  return params;
}

}  // namespace

// Sends the same parameter as EpisodeSwitch but to the preview method, and decodes a description
// of the effect where the switch returns a bare status.
Result<EpisodePreview> RPCClient::EpisodeSwitchPreview(const base::Context& ctx,
                                                       const std::string& episode) {
  return Decoded<EpisodePreview>(
      callContext(ctx, "episode.switch.preview", Json{{"episode", episode}}),
      "failed to unmarshal switch preview");
}

Result<EpisodePreview> RPCClient::EpisodeIntegratePreview(
    const base::Context& ctx, const std::string& source, const std::string& target,
    const std::string& mode, const std::map<std::string, episode::ApplyDecision>& decisions) {
  return Decoded<EpisodePreview>(callContext(ctx, "episode.integrate.preview",
                                             IntegrateParams(source, target, mode, decisions)),
                                 "failed to unmarshal integration preview");
}

// Takes its decisions from the arguments alone; nothing is remembered from an earlier preview, so
// the caller must pass them again.
Result<episode::ApplyReport> RPCClient::EpisodeIntegrateApply(
    const base::Context& ctx, const std::string& source, const std::string& target,
    const std::string& mode, const std::map<std::string, episode::ApplyDecision>& decisions) {
  return Decoded<episode::ApplyReport>(
      callContext(ctx, "episode.integrate.apply", IntegrateParams(source, target, mode, decisions)),
      "failed to unmarshal apply report");
}

Result<SyncToGitResponse> RPCClient::SyncToGit(const base::Context& ctx,
                                               const std::optional<SyncToGitRequest>& request) {
  // Without a request the parameters are an explicit JSON null, not the std::nullopt that other
  // calls pass when they have none.
  Json params = request ? ToJson(*request) : Json(nullptr);
  return Decoded<SyncToGitResponse>(callContext(ctx, "git.sync", std::move(params)));
}

Status RPCClient::CreateEpisodeFromExchange(const base::Context& ctx,
                                            const std::string& exchange_id,
                                            const std::string& episode_name,
                                            const std::string& description) {
  // The exchange and the episode name are sent in every case; only the description is optional.
  Json params{{"exchangeId", exchange_id}, {"episodeName", episode_name}};
  if (!description.empty()) params["description"] = description;
  return Done(callContext(ctx, "episode.createFromExchange", std::move(params)));
}

Result<SnapshotCreateResponse> RPCClient::CreateSnapshot(const base::Context& ctx,
                                                         const std::string& title) {
  // Snapshots made through this method are marked `manual`; the caller cannot choose another
  // trigger.
  Json params{{"triggerType", "manual"}};
  if (!title.empty()) params["title"] = title;
  return Decoded<SnapshotCreateResponse>(callContext(ctx, "snapshot.create", std::move(params)));
}

Result<SnapshotListResponse> RPCClient::ListSnapshots(const base::Context& ctx, int64_t limit) {
  Json params = Json::object();
  // Zero and negative limits both send `{}`, leaving the number of snapshots to the daemon.
  if (limit > 0) params["limit"] = limit;
  return Decoded<SnapshotListResponse>(callContext(ctx, "snapshot.list", std::move(params)));
}

Result<SnapshotGetResponse> RPCClient::GetSnapshot(const base::Context& ctx,
                                                   const std::string& snapshot_id) {
  return Decoded<SnapshotGetResponse>(
      callContext(ctx, "snapshot.get", Json{{"snapshotId", snapshot_id}}));
}

Result<SnapshotFileState> RPCClient::GetSnapshotDocument(const base::Context& ctx,
                                                         const std::string& snapshot_id,
                                                         const std::string& file_path) {
  Result<RPCResponse> reply = callContext(
      ctx, "snapshot.getDocument", Json{{"snapshotId", snapshot_id}, {"filePath", file_path}});
  if (!reply) return Fail(reply.error());
  if (reply->Error) return Fail(ReplyError(*reply));
  // The daemon says "not found" inside the result; its error text is not
  // passed on.
  if (Result<Json> head = base::json::Parse(reply->Result); head && head->is_object()) {
    const Json* found = base::json::Find(*head, "found");
    const Json* error = base::json::Find(*head, "error");
    // Readable means each key is absent, null or of its expected type. A reply with a wrong type
    // is not reported as "not found" but goes on to the decoder.
    const bool readable = (!found || found->is_null() || found->is_boolean()) &&
                          (!error || error->is_null() || error->is_string());
    // Anything but a true `found` counts as missing: `{"found":false}`, `{"found":null}` and `{}`
    // all fail here, `{"found":true}` goes on, and `{"found":1}` goes on as unreadable.
    if (readable && !(found && found->is_boolean() && found->get<bool>())) {
      return Fail("snapshot not found");
    }
  }
  // Also reached when the result did not parse or was not an object, so such replies are left for
  // the decoder to judge.
  Result<SnapshotFileState> out = DecodeResult<SnapshotFileState>(reply->Result);
  if (!out) return Fail(Wrap(out.error(), kUnmarshal));
  return out;
}

Result<SnapshotDiffResponse> RPCClient::DiffSnapshots(const base::Context& ctx,
                                                      const std::string& base_snapshot_id,
                                                      const std::string& target_snapshot_id) {
  Json params{{"baseSnapshotId", base_snapshot_id}};
  // Only the base is required by the parameters; an empty target is left out, so the daemon
  // decides what to compare with.
  if (!target_snapshot_id.empty()) params["targetSnapshotId"] = target_snapshot_id;
  return Decoded<SnapshotDiffResponse>(callContext(ctx, "snapshot.diff", std::move(params)));
}

Result<DigestCreateResponse> RPCClient::CreateDigest(
    const base::Context& ctx, const std::string& title, const std::string& description,
    const std::optional<std::vector<std::string>>& session_ids) {
  Json params{{"title", title}};
  // The key is present in every request and keeps two cases apart: null when no list was given,
  // `[]` when the list was given but empty.
  params["sessionIds"] = session_ids ? Json(*session_ids) : Json(nullptr);
  if (!description.empty()) params["description"] = description;
  return Decoded<DigestCreateResponse>(callContext(ctx, "digest.create", std::move(params)));
}

// Reaches the same daemon method as CreateDigest, but the keys sent depend on ToJson of the
// options.
Result<DigestCreateResponse> RPCClient::CreateDigestWithOptions(
    const base::Context& ctx, const DigestCreateOptions& options) {
  return Decoded<DigestCreateResponse>(callContext(ctx, "digest.create", ToJson(options)));
}

Result<DigestListResponse> RPCClient::ListDigests(const base::Context& ctx, int64_t limit,
                                                  const std::string& status) {
  // With a limit of 0 or less and no status this sends `{}`, an unfiltered request.
  Json params = Json::object();
  if (limit > 0) params["limit"] = limit;
  if (!status.empty()) params["status"] = status;
  return Decoded<DigestListResponse>(callContext(ctx, "digest.list", std::move(params)));
}

Result<DigestGetResponse> RPCClient::GetDigest(const base::Context& ctx,
                                               const std::string& digest_id) {
  return Decoded<DigestGetResponse>(callContext(ctx, "digest.get", Json{{"digestId", digest_id}}));
}

Status RPCClient::UpdateDigest(const base::Context& ctx, const std::string& digest_id,
                               const Json& updates) {
  // A null `updates` is replaced by an empty object; any other value, even one that is not an
  // object, is passed on unchanged.
  return Done(callContext(
      ctx, "digest.update",
      Json{{"digestId", digest_id}, {"updates", updates.is_null() ? Json::object() : updates}}));
}

// The hardDelete key is sent for false as well, so the request states the kind of deletion
// explicitly.
Status RPCClient::DeleteDigest(const base::Context& ctx, const std::string& digest_id,
                               bool hard_delete) {
  return Done(callContext(ctx, "digest.delete",
                          Json{{"digestId", digest_id}, {"hardDelete", hard_delete}}));
}

// Success means that the reply carried no error; nothing about the analysis itself is returned.
Status RPCClient::TriggerDigestAnalysis(const base::Context& ctx, const std::string& digest_id) {
  return Done(callContext(ctx, "digest.analyze", Json{{"digestId", digest_id}}));
}

Result<TraceResult> RPCClient::TraceExchange(const base::Context& ctx,
                                             const std::string& exchange_id) {
  return Decoded<TraceResult>(
      callContext(ctx, "trace.exchange", Json{{"exchangeId", exchange_id}}));
}

Result<ProjectStateResponse> RPCClient::GetProjectStateAtExchange(const base::Context& ctx,
                                                                  const std::string& exchange_id) {
  return Decoded<ProjectStateResponse>(
      callContext(ctx, "getProjectStateAtExchange", Json{{"exchangeId", exchange_id}}));
}

// Uses the same daemon method as GetProjectStateAtExchange, with a timestamp added to the exchange
// id. The time goes out in the nanosecond format, where the `since` of GetGlobalHistory uses
// FormatRFC3339.
Result<ProjectStateResponse> RPCClient::GetProjectStateAtTime(const base::Context& ctx,
                                                              const std::string& exchange_id,
                                                              base::Time at) {
  return Decoded<ProjectStateResponse>(
      callContext(ctx, "getProjectStateAtExchange",
                  Json{{"exchangeId", exchange_id}, {"timestamp", base::FormatRFC3339Nano(at)}}));
}

}  // namespace quirn::client
