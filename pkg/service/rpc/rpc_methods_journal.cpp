// journal.list, journal.get, journal.follow, rebuild.crdt, correlation.stats
// and remote.status / enable / disable.
#include "pkg/service/rpc/rpc_methods_journal.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/format.h"
#include "pkg/base/hash.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/service/rpc/rpc_server_internal.h"

namespace quirn::service {

using base::json::OrderedJson;
using namespace rpc_internal;

namespace {

// Answers the journal, rebuild, correlation and remote-sync requests of the RPC server. Handlers
// that take params read them through one Params object and check it after the reads, then call the
// daemon or its journal and build ordered JSON. Journal entries share one summary form, which the
// single-entry reply extends. Following the journal is a long poll whose position travels between
// calls as a "micros|id" cursor. Without a daemon, listing, statistics and remote status answer
// with empty or default values, while the other methods return an error. The UTF-8 check here
// decides whether a payload may also be sent as text.
bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The leading bits of the first byte give the length: 0xC3 >> 5 is 6, so two bytes. A stray
    // continuation byte such as 0x80 fits no case and gives 0, which is refused below.
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 0;
    // The second test also protects the loop below from reading past the end when a sequence is
    // cut short.
    if (len == 0 || i + len > s.size()) return false;
    // The mask drops the length bits, and each continuation byte then adds six more. For 0xC3 0xA9
    // this starts at 0x03 and ends as 0xE9.
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses code points written with more bytes than they need, surrogates and values past the
    // Unicode range. 0xC0 0x80 decodes to 0 in two bytes and fails the first test; 0xF4 0x90 0x80
    // 0x80 gives 0x110000 and fails the upper limit.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// Leaves the key out for an empty value, so clients see a missing member and not "".
void PutText(OrderedJson& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}

}  // namespace

// The id, timestamp, source, type and matched flag are present in every summary. The other members
// appear only when they hold something, so readers must treat them as optional.
OrderedJson JournalEntrySummary(const journal::Entry& e, bool include_payload) {
  OrderedJson out = OrderedJson::object();
  out["id"] = e.ID;
  out["timestamp"] = base::FormatRFC3339Nano(e.Timestamp);
  out["source"] = e.Source;
  out["type"] = e.Type;
  PutText(out, "filePath", e.FilePath);
  PutText(out, "contentHash", e.ContentHash);
  PutText(out, "changeType", e.ChangeType);
  PutText(out, "exchangeId", e.ExchangeID);
  PutText(out, "sessionId", e.SessionID);
  PutText(out, "agentType", e.AgentType);
  PutText(out, "agentModel", e.AgentModel);
  PutText(out, "actorHost", e.ActorHost);
  PutText(out, "actorUsername", e.ActorUsername);
  PutText(out, "operation", e.Operation);
  PutText(out, "parentId", e.ParentID);
  PutText(out, "restoreId", e.RestoreID);
  // Zero stands for no version here and is left out.
  if (e.RestoreVersion != 0) out["restoreVersion"] = e.RestoreVersion;
  out["matched"] = e.Matched;
  if (e.ProcessedAt) out["processedAt"] = base::FormatRFC3339Nano(*e.ProcessedAt);
  // A payload may hold bytes that are not valid text, so it is sent as base64 and only when asked
  // for.
  if (include_payload && !e.Payload.empty()) out["payloadBase64"] = base::Base64Encode(e.Payload);
  return out;
}

OrderedJson JournalEntryDetail(const journal::Entry& e, bool include_payload) {
  OrderedJson out = JournalEntrySummary(e, include_payload);
  // The size is given even when the payload is not, so a client can decide whether to ask for it.
  out["payloadSize"] = static_cast<int64_t>(e.Payload.size());
  // A JSON string has to be valid Unicode text, so a binary payload is sent only in its base64
  // form.
  if (include_payload && !e.Payload.empty() && ValidUTF8(e.Payload)) {
    out["payloadText"] = e.Payload;
  }
  return out;
}

// Joins the time in microseconds and the id: one second after the Unix epoch with id "e1" gives
// "1000000|e1". An empty id or a zero time gives "", which ParseFollowCursor reads as no position.
std::string FormatFollowCursor(base::Time t, const std::string& id) {
  if (id.empty() || base::IsZero(t)) return "";
  return fmt::format("{}|{}", base::UnixMicros(t), id);
}

// Reverses FormatFollowCursor. Blank text is a valid cursor without a position. Only the first bar
// separates, so "5|a|b" gives 5 microseconds and the id "a|b".
Result<FollowCursor> ParseFollowCursor(std::string_view cursor) {
  if (base::TrimSpace(cursor).empty()) return FollowCursor{};
  size_t bar = cursor.find('|');
  if (bar == std::string_view::npos) return Fail("invalid cursor format");
  std::string digits(cursor.substr(0, bar));
  // Base 10, an optional sign, nothing else: no blanks around the number.
  bool syntax = !digits.empty();
  // Checked by hand because strtoll would skip leading blanks and stop quietly at trailing
  // letters. "+5" passes; " 5", "5x" and a lone "-" do not.
  for (size_t i = 0; i < digits.size() && syntax; ++i) {
    char c = digits[i];
    syntax = (c >= '0' && c <= '9') || (i == 0 && (c == '+' || c == '-') && digits.size() > 1);
  }
  if (!syntax) {
    return Fail(
        fmt::format("invalid cursor timestamp: strconv.ParseInt: parsing {}: invalid syntax",
                    base::Quote(digits)));
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise be taken for a failure of this number.
  errno = 0;
  long long micros = std::strtoll(digits.c_str(), nullptr, 10);
  if (errno == ERANGE) {
    return Fail(
        fmt::format("invalid cursor timestamp: strconv.ParseInt: parsing {}: value out of range",
                    base::Quote(digits)));
  }
  return FollowCursor{base::FromUnixMicros(micros), std::string(cursor.substr(bar + 1))};
}

namespace {

// Gives null both when there is no daemon and when the daemon has no journal, so callers need one
// test for the two cases.
std::shared_ptr<journal::Journal> JournalOf(RPCServerImpl::Core& core) {
  return core.options.Daemon ? core.options.Daemon->Journal() : nullptr;
}

RPCResponse JournalList(RPCServerImpl::Core& core, const base::Context& ctx,
                        const RPCRequest& request) {
  std::shared_ptr<journal::Journal> journal = JournalOf(core);
  // Having no journal is answered as an empty list, so a client can show an empty view. JournalGet
  // treats the same state as an error.
  if (!journal) {
    OrderedJson empty = OrderedJson::object();
    empty["entries"] = OrderedJson::array();
    empty["totalCount"] = 0;
    empty["hasMore"] = false;
    return Reply(request, std::move(empty));
  }
  Params p(request.Params ? &*request.Params : nullptr);
  journal::Filter filter;
  filter.IDs = p.Strings("ids");
  filter.Source = p.String("source");
  filter.Type = p.String("type");
  filter.FilePath = p.String("filePath");
  filter.ExchangeID = p.String("exchangeId");
  filter.SessionID = p.String("sessionId");
  filter.AgentType = p.String("agentType");
  filter.Operation = p.String("operation");
  filter.ParentID = p.String("parentId");
  filter.RestoreID = p.String("restoreId");
  filter.Matched = p.OptBool("matched");
  filter.Processed = p.OptBool("processed");
  std::string start = p.String("start");
  std::string end = p.String("end");
  std::string order_by = p.String("orderBy");
  int64_t limit = p.Int("limit");
  int64_t offset = p.Int("offset");
  bool include_payload = p.Bool("includePayload");
  // The one check for all the reads above. It must come before the filter or the limits are used.
  if (!p.ok()) return ReplyError(request, kRPCInvalidParams, "Invalid params");
  // A range is set only if at least one end is given; the end not given keeps its default.
  if (!start.empty() || !end.empty()) {
    journal::TimeRange range;
    if (!start.empty()) {
      auto t = base::ParseRFC3339(start);
      if (!t) return ReplyError(request, kRPCInvalidParams, "Invalid params");
      range.Start = *t;
    }
    if (!end.empty()) {
      auto t = base::ParseRFC3339(end);
      if (!t) return ReplyError(request, kRPCInvalidParams, "Invalid params");
      range.End = *t;
    }
    filter.TimeRange = range;
  }
  // Only the journal's own orders: the text reaches its SQL.
  if (!order_by.empty() && order_by != "timestamp ASC" && order_by != "timestamp DESC" &&
      order_by != "timestamp ASC, id ASC") {
    return ReplyError(request, kRPCInvalidParams, "Invalid params");
  }
  filter.OrderBy = order_by;
  // Values below 1 mean the default and large ones are cut: 0 and -5 give 100, and 5000 gives
  // 1000.
  if (limit < 1) limit = 100;
  if (limit > 1000) limit = 1000;
  if (offset < 0) offset = 0;

  // The limit and offset go only into this copy. The count below uses the unpaged filter, so
  // totalCount covers all matches and not just this page.
  journal::Filter page = filter;
  page.Limit = limit;
  page.Offset = offset;
  auto entries = journal->Query(ctx, page);
  if (!entries) {
    return ReplyError(request, kRPCInternalError,
                      "Journal query failed: " + entries.error().message());
  }
  auto count = journal->Count(ctx, filter);
  if (!count) {
    return ReplyError(request, kRPCInternalError,
                      "Journal count failed: " + count.error().message());
  }
  OrderedJson list = OrderedJson::array();
  for (const journal::Entry& e : *entries) list.push_back(JournalEntrySummary(e, include_payload));
  OrderedJson result = OrderedJson::object();
  result["entries"] = std::move(list);
  result["totalCount"] = *count;
  // With an offset of 200, 100 entries and a count of 350, 300 < 350 means more follow. At offset
  // 300 with 50 entries, 350 < 350 is false and the listing is complete.
  result["hasMore"] = offset + static_cast<int64_t>(entries->size()) < *count;
  return Reply(request, std::move(result));
}

// Looks up one entry by running an ordinary query filtered to a single id, and replies with the
// detailed form.
RPCResponse JournalGet(RPCServerImpl::Core& core, const base::Context& ctx,
                       const RPCRequest& request) {
  std::shared_ptr<journal::Journal> journal = JournalOf(core);
  if (!journal) return ReplyError(request, kRPCInternalError, "Journal not available");
  if (!request.Params) return ReplyError(request, kRPCInvalidParams, "Invalid params");
  Params p(&*request.Params);
  std::string id = p.String("id");
  bool include_payload = p.Bool("includePayload");
  // A missing id reads as empty and is refused together with one of the wrong type.
  if (!p.ok() || id.empty()) return ReplyError(request, kRPCInvalidParams, "Invalid params");
  journal::Filter filter;
  filter.IDs = {id};
  filter.Limit = 1;
  auto entries = journal->Query(ctx, filter);
  if (!entries) {
    return ReplyError(request, kRPCInternalError,
                      "Journal query failed: " + entries.error().message());
  }
  // An unknown id is reported with the internal-error code, so clients have to tell it from a
  // failed query by the message.
  if (entries->empty()) return ReplyError(request, kRPCInternalError, "Journal entry not found");
  return Reply(request, JournalEntryDetail(entries->front(), include_payload));
}

// Collects entries after the cursor until `limit` is reached or the wait ends, then returns them
// with the cursor for the next call. The first entry does not end the wait: a partly filled batch
// goes out when the time is up.
RPCResponse JournalFollow(RPCServerImpl::Core& core, const base::Context& ctx,
                          const RPCRequest& request) {
  if (!core.options.Daemon) {
    return ReplyError(request, kRPCInternalError, "service manager not available");
  }
  Params p(request.Params ? &*request.Params : nullptr);
  std::string cursor_text = p.String("cursor");
  std::string since = p.String("since");
  std::string source = p.String("source");
  std::string type = p.String("type");
  std::string file_path = p.String("filePath");
  int64_t limit = p.Int("limit");
  int64_t timeout_seconds = p.Int("timeoutSeconds");
  bool include_payload = p.Bool("includePayload");
  if (!p.ok()) return ReplyError(request, kRPCInvalidParams, "invalid params: " + p.error());
  auto cursor = ParseFollowCursor(cursor_text);
  if (!cursor) return ReplyError(request, kRPCInvalidParams, cursor.error().message());

  journal::Filter filter;
  // Sorting by id within equal timestamps gives a fixed order, which the cursor needs because it
  // names a position by time and id.
  filter.OrderBy = "timestamp ASC, id ASC";
  filter.Source = source;
  filter.Type = type;
  filter.FilePath = file_path;
  // An explicit `since` takes precedence over the cursor's time as the start of the range. The
  // cursor is still passed to the stream and still used to skip the entry it names.
  if (!since.empty()) {
    auto t = base::ParseRFC3339(since);
    if (!t) {
      return ReplyError(request, kRPCInvalidParams,
                        "invalid since timestamp: " + t.error().message());
    }
    filter.TimeRange = journal::TimeRange{.Start = *t, .End = base::kZeroTime};
  } else if (!base::IsZero(cursor->Time)) {
    filter.TimeRange = journal::TimeRange{.Start = cursor->Time, .End = base::kZeroTime};
  }

  const auto timeout =
      timeout_seconds > 0 ? std::chrono::seconds(timeout_seconds) : std::chrono::seconds(25);
  // Its deadline is its own: the caller going away does not end it.
  auto [wait_ctx, cancel_wait] = base::WithTimeout(ctx, timeout);
  // The stream has its own context without the wait's deadline and runs until stop_stream is
  // called. Each return from here on has to end both contexts.
  auto [stream_ctx, stop_stream] = base::WithCancel(ctx);
  std::shared_ptr<journal::Journal> journal = core.options.Daemon->Journal();
  if (!journal) {
    cancel_wait();
    stop_stream();
    return ReplyError(request, kRPCInternalError, "journal stream failed: journal not available");
  }
  auto feed = journal->Stream(stream_ctx, cursor_text, filter);
  if (!feed) {
    cancel_wait();
    stop_stream();
    return ReplyError(request, kRPCInternalError,
                      "journal stream failed: " + feed.error().message());
  }
  if (limit < 1) limit = 100;
  // The cap is half that of journal.list.
  if (limit > 500) limit = 500;

  OrderedJson events = OrderedJson::array();
  // Starts as the caller's cursor, so a wait that brings nothing returns the same position and the
  // client can simply repeat the call with it.
  std::string next_cursor = cursor_text;
  base::Time pos_time = cursor->Time;
  std::string pos_id = cursor->ID;
  bool timed_out = false;
  while (static_cast<int64_t>(events.size()) < limit) {
    Result<journal::Entry> next = (*feed)->Receive(wait_ctx);
    if (!next) {
      // Reported as a timeout only if the wait is over while the caller's context is still live. A
      // stream that ends by itself or a cancelled caller also leaves the loop, but without the
      // flag.
      timed_out = wait_ctx.Done() && !ctx.Done();
      break;
    }
    // The range starts at the cursor's own time, so the entry the client already has can turn up
    // again. It is skipped without counting towards the limit.
    if (next->Timestamp == pos_time && next->ID == pos_id) continue;
    events.push_back(JournalEntrySummary(*next, include_payload));
    // The position moves with each accepted entry, so the returned cursor names the last one in
    // the batch.
    pos_time = next->Timestamp;
    pos_id = next->ID;
    next_cursor = FormatFollowCursor(pos_time, pos_id);
  }
  stop_stream();
  cancel_wait();

  OrderedJson result = OrderedJson::object();
  result["events"] = std::move(events);
  if (!next_cursor.empty()) result["nextCursor"] = next_cursor;
  if (timed_out) result["timeout"] = true;
  return Reply(request, std::move(result));
}

// Starts a rebuild and blocks until its progress has ended, so the client receives all the steps
// in one reply and not as they happen.
RPCResponse RebuildCRDT(RPCServerImpl::Core& core, const base::Context& ctx,
                        const RPCRequest& request) {
  if (!core.options.Daemon)
    return ReplyError(request, kRPCInternalError, "manager not initialised");
  Params p(request.Params ? &*request.Params : nullptr);
  journal::RebuildOptions options;
  options.FileFilter = p.String("file");
  options.DryRun = p.Bool("dryRun");
  options.Verify = p.Bool("verify");
  options.ClearExisting = p.Bool("clearExisting");
  if (!p.ok()) return ReplyError(request, kRPCInvalidParams, "invalid params");
  auto run = core.options.Daemon->RebuildCRDT(ctx, options);
  if (!run) return ReplyError(request, kRPCInternalError, run.error().message());
  OrderedJson progress = OrderedJson::array();
  while (true) {
    // Reads with the background context, so a caller going away does not cut the reading short. A
    // failed receive is what ends the loop.
    Result<journal::RebuildProgress> rec = (*run)->Progress()->Receive(base::Context::Background());
    if (!rec) break;
    OrderedJson r = OrderedJson::object();
    r["filePath"] = rec->FilePath;
    r["phase"] = rec->Phase;
    // An event count of zero is left out, as are an empty message and an absent error.
    if (rec->EventCount != 0) r["eventCount"] = rec->EventCount;
    PutText(r, "message", rec->Message);
    if (rec->Err) PutText(r, "error", rec->Err->message());
    progress.push_back(std::move(r));
  }
  Result<Status> final_result = (*run)->Result()->Receive(base::Context::Background());
  // Two layers are tested: the outer result tells whether a status was received, and the inner
  // status tells whether the rebuild succeeded. The error reply is for a status that was received
  // and is a failure.
  if (final_result && !*final_result) {
    return ReplyError(request, kRPCInternalError, final_result->error().message());
  }
  OrderedJson result = OrderedJson::object();
  result["progress"] = std::move(progress);
  return Reply(request, std::move(result));
}

RPCResponse CorrelationStatsMethod(RPCServerImpl::Core& core, const base::Context& ctx,
                                   const RPCRequest& request) {
  // Without a daemon this default snapshot is sent as it stands, so the reply keeps the same
  // members.
  CorrelationStatsSnapshot s;
  if (core.options.Daemon) {
    auto got = core.options.Daemon->CorrelationStats(ctx);
    if (!got) return ReplyError(request, kRPCInternalError, got.error().message());
    s = *got;
  }
  OrderedJson r = OrderedJson::object();
  r["matched"] = s.Matched;
  r["unmatched"] = s.Unmatched;
  r["conflicts"] = s.Conflicts;
  r["totalScore"] = s.TotalScore;
  r["averageScore"] = s.AverageScore;
  r["backlog"] = s.Backlog;
  r["engineAvailable"] = s.EngineAvailable;
  return Reply(request, std::move(r));
}

// Shared by remote.status and remote.enable, so both give the same status form and the same error
// code.
RPCResponse RemoteStatusReply(const RPCRequest& request, const Result<RemoteStatus>& status) {
  if (!status) return ReplyError(request, kRPCInternalError, status.error().message());
  return Reply(request, RemoteStatusJson(*status));
}

RPCResponse RemoteStatusMethod(RPCServerImpl::Core& core, const base::Context&,
                               const RPCRequest& request) {
  // No daemon is answered with a default status and not an error, in contrast to enabling and
  // disabling.
  if (!core.options.Daemon) return RemoteStatusReply(request, RemoteStatus{});
  return RemoteStatusReply(request, core.options.Daemon->GetRemoteStatus());
}

RPCResponse RemoteEnable(RPCServerImpl::Core& core, const base::Context&,
                         const RPCRequest& request) {
  if (!core.options.Daemon) return ReplyError(request, kRPCInternalError, "Manager not available");
  if (!request.Params) return ReplyError(request, kRPCInvalidParams, "Invalid params");
  Params p(&*request.Params);
  std::string url = p.String("url");
  // The port is optional: when absent it is passed on as an empty optional and not as 0, so
  // EnableRemoteSync can tell the two apart.
  std::optional<int64_t> port = p.OptInt("port");
  if (!p.ok()) return ReplyError(request, kRPCInvalidParams, "Invalid params");
  // Tested after p.ok(), so a url of the wrong type gives "Invalid params" and a missing or empty
  // one gets this more precise message.
  if (url.empty()) return ReplyError(request, kRPCInvalidParams, "url is required");
  if (Status st = core.options.Daemon->EnableRemoteSync(url, port); !st) {
    return ReplyError(request, kRPCInternalError, st.error().message());
  }
  // The status is read again after enabling, so the reply shows the state the daemon reports and
  // not an echo of the request.
  return RemoteStatusReply(request, core.options.Daemon->GetRemoteStatus());
}

// Takes no params and ignores any that are sent. The reply is a fixed "enabled": false, given only
// after the daemon has reported success.
RPCResponse RemoteDisable(RPCServerImpl::Core& core, const base::Context&,
                          const RPCRequest& request) {
  if (!core.options.Daemon) return ReplyError(request, kRPCInternalError, "Manager not available");
  if (Status st = core.options.Daemon->DisableRemoteSync(); !st) {
    return ReplyError(request, kRPCInternalError, st.error().message());
  }
  OrderedJson r = OrderedJson::object();
  r["enabled"] = false;
  return Reply(request, std::move(r));
}

}  // namespace

OrderedJson RemoteStatusJson(const RemoteStatus& s) {
  OrderedJson r = OrderedJson::object();
  r["enabled"] = s.Enabled;
  PutText(r, "url", s.URL);
  PutText(r, "state", s.State);
  r["connected"] = s.Connected;
  // Written whatever its value, unlike the text members around it, which are left out when empty.
  r["lastConnectAt"] = base::FormatRFC3339Nano(s.LastConnectAt);
  PutText(r, "error", s.Error);
  return r;
}

void RegisterJournalMethods(RPCServerImpl::Core& core) {
  using Fn = RPCResponse (*)(RPCServerImpl::Core&, const base::Context&, const RPCRequest&);
  // Wraps a plain handler function so that it fits the handler table. The returned lambda copies
  // the pointer and the function, so it does not depend on this local, but `core` itself must
  // outlive the handlers.
  auto bind = [&core](Fn fn) {
    RPCServerImpl::Core* c = &core;
    return [c, fn](const base::Context& ctx, const RPCRequest& r) { return fn(*c, ctx, r); };
  };
  core.handlers["journal.list"] = bind(JournalList);
  core.handlers["journal.get"] = bind(JournalGet);
  core.handlers["journal.follow"] = bind(JournalFollow);
  core.handlers["rebuild.crdt"] = bind(RebuildCRDT);
  core.handlers["correlation.stats"] = bind(CorrelationStatsMethod);
  core.handlers["remote.status"] = bind(RemoteStatusMethod);
  core.handlers["remote.enable"] = bind(RemoteEnable);
  core.handlers["remote.disable"] = bind(RemoteDisable);
}

}  // namespace quirn::service
