// An in-memory daemon for the UI's tests: every call answers from a table
// the test fills (a missing entry answers an error naming the call) and is
// recorded, in order, as "<Call> <arguments>".
#pragma once

#include <fmt/format.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "pkg/tui/daemon_client.h"

namespace quirn::tui::testing {

// An override notes its call and then answers a copy of what the test stored, so an entry can
// serve repeated calls and a test may replace it between them. Plain lookups go through `Answer`;
// calls with a single stored answer, or with more to do under the lock, take `mu_` themselves.
// Tests fill the tables without the lock, so they should not change them while a command runs on
// another thread.
class FakeDaemonClient final : public DaemonClient {
 public:
  // The answers, by arguments.
  std::map<std::string, Result<client::HistoryResponse>> histories;
  std::map<std::pair<std::string, int64_t>, Result<client::DocumentResponse>> documents;
  // By path, base and target in that order, so a diff from 2 to 5 does not answer one from 5 to 2.
  std::map<std::tuple<std::string, int64_t, int64_t>, Result<client::DiffResponse>> diffs;
  // By limit; the time bound is recorded, not matched.
  std::map<int64_t, Result<client::GlobalHistoryResponse>> globalHistories;
  // When set, pages are cut from these files (newest first) as the daemon
  // cuts them; otherwise a first page without a filter is answered from
  // globalHistories by its limit, and other pages are cut from that answer.
  std::optional<std::vector<client::GlobalHistoryEntry>> globalFiles;
  // One answer for every status call; none: an error.
  std::optional<Result<base::json::Json>> status;
  // By path and version index; the target path shows in the record but picks no answer.
  std::map<std::pair<std::string, int64_t>, Result<client::RestoreFileResponse>> restores;
  // By limit.
  std::map<int64_t, Result<client::ExchangeListResponse>> exchangeLists;
  // By exchange id.
  std::map<std::string, Result<client::ExchangeResponse>> exchanges;
  std::map<std::string, Result<client::ExchangeFilesResponse>> exchangeFiles;
  // By exchange id alone: the list of files asked for does not change the answer.
  std::map<std::string, Result<client::RestoreExchangeResponse>> exchangeRestores;
  std::map<std::string, Result<client::ProjectStateResponse>> projectStates;
  // By the moment, as RFC 3339 with its fraction.
  std::map<std::string, Result<client::ProjectStateResponse>> projectStatesAtTime;
  std::map<std::string, Result<client::SnapshotGetResponse>> snapshots;
  // One answer for every timeline call; none: an error. The requests are
  // kept.
  std::optional<Result<client::TimelineResponse>> timeline;
  // Appended before the answer is looked at, so requests of failing calls are kept as well.
  std::vector<client::TimelineRequest> timelineRequests;
  // The digest screen. Session lists by limit; one answer for every
  // creation (the requests kept); digests by id, which a successful update
  // changes as the daemon would (its "status"); update answers by id.
  std::map<int64_t, Result<client::SessionListResponse>> sessionLists;
  std::optional<Result<client::DigestCreateResponse>> digestCreate;
  // Both ways of creating leave their options here, CreateDigest after folding its arguments into
  // the same struct.
  std::vector<client::DigestCreateOptions> digestCreateRequests;
  std::map<std::string, Result<client::DigestGetResponse>> digests;
  // One answer for every digest list; none: an error.
  std::optional<Result<client::DigestListResponse>> digestList;
  // Checked before the digest itself: an error stored here leaves `digests` untouched.
  std::map<std::string, Status> digestUpdates;

  // The Ask service. Answers by question (a missing one: an error); the
  // requests are kept. Trace pages by offset (a missing one: no steps and
  // the same offset). One status for every call; none: an error.
  std::map<std::string, Result<client::AskResponse>> askAnswers;
  std::vector<client::AskRequest> askRequests;
  std::map<int64_t, client::RPCClient::AskTracesResult> askTracePages;
  std::optional<Result<client::AskStatus>> askStatus;
  // The episode calls, by arguments: the snapshot by (episode, file), the
  // diff by (source, file), switch and integrate by episode.
  std::optional<Result<client::EpisodeListResponse>> episodeList;
  std::map<std::pair<std::string, std::string>, Result<episode::EpisodeSnapshot>> episodeSnapshots;
  std::map<std::pair<std::string, std::string>, Result<episode::EpisodeDiff>> episodeDiffs;
  std::map<std::string, Status> episodeSwitches;
  std::map<std::string, Result<episode::ApplyReport>> episodeIntegrations;
  // The previews before a switch and an integration, by episode.
  std::map<std::string, Result<client::EpisodePreview>> episodeSwitchPreviews;
  std::map<std::string, Result<client::EpisodePreview>> episodeIntegratePreviews;

  Result<client::HistoryResponse> GetHistory(const base::Context&,
                                             const std::string& file_path) override {
    return Answer(histories, file_path, fmt::format("GetHistory {}", file_path));
  }
  Result<client::DocumentResponse> GetDocumentAtVersion(const base::Context&,
                                                        const std::string& file_path,
                                                        int64_t version_index) override {
    return Answer(documents, std::pair{file_path, version_index},
                  fmt::format("GetDocumentAtVersion {} {}", file_path, version_index));
  }
  Result<client::DiffResponse> GetDiff(const base::Context&, const std::string& file_path,
                                       int64_t base_index, int64_t target_index) override {
    return Answer(diffs, std::tuple{file_path, base_index, target_index},
                  fmt::format("GetDiff {} {} {}", file_path, base_index, target_index));
  }

  Result<client::GlobalHistoryResponse> GetGlobalHistory(const base::Context&, int64_t limit,
                                                         std::optional<base::Time> since) override {
    // `since` changes the recorded text alone, by a trailing word; the moment itself is not kept.
    return Answer(globalHistories, limit,
                  since ? fmt::format("GetGlobalHistory {} since", limit)
                        : fmt::format("GetGlobalHistory {}", limit));
  }
  // Answers in one of two ways. A first page without a filter, with `globalFiles` unset, goes
  // through `Answer` and comes back just as stored. Otherwise the page is built here: pick the
  // files, filter them by path, skip `Offset` matches and take up to `Limit`.
  Result<client::GlobalHistoryResponse> GetGlobalHistoryPage(
      const base::Context&, const client::GlobalHistoryQuery& query) override {
    // Recorded under the name of the plain call, with offset and filter added just when set, so a
    // test reads a first page as "GetGlobalHistory 50" whichever of the two methods the screen
    // used.
    std::string call = fmt::format("GetGlobalHistory {}", query.Limit);
    if (query.Offset > 0) call += fmt::format(" offset={}", query.Offset);
    if (!query.Filter.empty()) call += fmt::format(" filter={}", query.Filter);
    if (!globalFiles && query.Offset == 0 && query.Filter.empty()) {
      return Answer(globalHistories, query.Limit, call);
    }
    // Locked only now: `Answer` above takes the same mutex, and a std::mutex must not be locked
    // twice by one thread.
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    std::vector<client::GlobalHistoryEntry> files;
    if (globalFiles) {
      files = *globalFiles;
    } else {
      // Looked up by limit whatever the offset: with limit 2, an entry under 2 that holds 5 files
      // serves offsets 2 and 4 as well.
      const auto it = globalHistories.find(query.Limit);
      if (it == globalHistories.end()) return Failf("RPC error: no answer for {}", call);
      // A stored failure is passed on as it is, so a test can make later pages fail too.
      if (!it->second) return it->second;
      files = it->second->Entries;
    }
    client::GlobalHistoryResponse page;
    std::vector<client::GlobalHistoryEntry> matching;
    for (const client::GlobalHistoryEntry& e : files) {
      // Both sides are lowered byte by byte, through unsigned char because tolower is undefined
      // for most negative values. An empty filter is found at position 0 of any path, so it keeps
      // all files.
      std::string path = e.FilePath, filter = query.Filter;
      for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (char& c : filter) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (path.find(filter) != std::string::npos) matching.push_back(e);
    }
    // Counts the matches over all pages, while TotalCount below counts this page alone: 5 matches
    // with limit 2 give 5 and 2 on the first page.
    page.FileCount = static_cast<int64_t>(matching.size());
    for (size_t i = static_cast<size_t>(query.Offset); i < matching.size(); ++i) {
      // The limit is tested with another match in hand, so HasMore means that there is one: of 5
      // matches with limit 2, offset 2 yields two and sets it on meeting the fifth, while offset 4
      // yields one and does not. A limit of 0 or less takes everything from the offset on.
      if (query.Limit > 0 && static_cast<int64_t>(page.Entries.size()) == query.Limit) {
        page.HasMore = true;
        break;
      }
      page.Entries.push_back(matching[i]);
    }
    page.TotalCount = static_cast<int64_t>(page.Entries.size());
    return page;
  }
  Result<base::json::Json> GetStatus(const base::Context&) override {
    std::lock_guard lock(mu_);
    calls_.emplace_back("GetStatus");
    if (!status) return Failf("RPC error: no answer for GetStatus");
    return *status;
  }
  Result<client::RestoreFileResponse> RestoreFile(const base::Context&,
                                                  const std::string& file_path,
                                                  int64_t version_index,
                                                  const std::string& target_path) override {
    return Answer(restores, std::pair{file_path, version_index},
                  target_path.empty()
                      ? fmt::format("RestoreFile {} {}", file_path, version_index)
                      : fmt::format("RestoreFile {} {} {}", file_path, version_index, target_path));
  }

  Result<client::ExchangeListResponse> ListExchanges(
      const base::Context&, const client::ExchangeFilter& filter) override {
    return Answer(exchangeLists, filter.Limit, fmt::format("ListExchanges {}", filter.Limit));
  }
  Result<client::ExchangeResponse> GetExchange(const base::Context&,
                                               const std::string& exchange_id) override {
    return Answer(exchanges, exchange_id, fmt::format("GetExchange {}", exchange_id));
  }
  Result<client::ExchangeFilesResponse> GetExchangeFiles(const base::Context&,
                                                         const std::string& exchange_id) override {
    return Answer(exchangeFiles, exchange_id, fmt::format("GetExchangeFiles {}", exchange_id));
  }
  // Recorded with the number of files asked for.
  Result<client::RestoreExchangeResponse> RestoreExchange(
      const base::Context&, const client::RestoreExchangeRequest& request) override {
    return Answer(
        exchangeRestores, request.ExchangeID,
        fmt::format("RestoreExchange {} files={}", request.ExchangeID, request.Files.size()));
  }

  Result<client::TimelineResponse> GetDecisionTimeline(
      const base::Context&, const client::TimelineRequest& request) override {
    // One lock covers both lists, so the n-th timeline request belongs to the n-th recorded
    // timeline call even with calls from several threads.
    std::lock_guard lock(mu_);
    timelineRequests.push_back(request);
    calls_.emplace_back("GetDecisionTimeline");
    if (!timeline) return Failf("RPC error: no answer for GetDecisionTimeline");
    return *timeline;
  }
  Result<client::SnapshotGetResponse> GetSnapshot(const base::Context&,
                                                  const std::string& snapshot_id) override {
    return Answer(snapshots, snapshot_id, fmt::format("GetSnapshot {}", snapshot_id));
  }
  Result<client::ProjectStateResponse> GetProjectStateAtExchange(
      const base::Context&, const std::string& exchange_id) override {
    return Answer(projectStates, exchange_id,
                  fmt::format("GetProjectStateAtExchange {}", exchange_id));
  }
  Result<client::ProjectStateResponse> GetProjectStateAtTime(const base::Context&,
                                                             const std::string& exchange_id,
                                                             base::Time at) override {
    // The key is the formatted text, so a test has to write the moment as
    // `base::FormatRFC3339Nano` does; the exchange id is recorded but not matched.
    const std::string moment = base::FormatRFC3339Nano(at);
    return Answer(projectStatesAtTime, moment,
                  fmt::format("GetProjectStateAtTime {} {}", exchange_id, moment));
  }

  Result<client::AskResponse> Ask(const base::Context&,
                                  const client::AskRequest& request) override {
    {
      // A scope of its own releases the lock before `Answer` takes it again. The whole request is
      // kept because the record and the lookup use its Query alone.
      std::lock_guard lock(mu_);
      askRequests.push_back(request);
    }
    return Answer(askAnswers, request.Query, fmt::format("Ask {}", request.Query));
  }
  client::RPCClient::AskTracesResult GetAskTraces(const base::Context&,
                                                  const std::string& session_id,
                                                  int64_t offset) override {
    std::lock_guard lock(mu_);
    calls_.push_back(fmt::format("GetAskTraces {} {}", session_id, offset));
    const auto it = askTracePages.find(offset);
    // With the offset unchanged, a caller that goes on from the returned offset asks for the same
    // page again; a test can add that page in the meantime.
    if (it == askTracePages.end()) return {{}, offset, {}};
    return it->second;
  }
  Result<client::AskStatus> GetAskStatus(const base::Context&) override {
    std::lock_guard lock(mu_);
    calls_.emplace_back("GetAskStatus");
    if (!askStatus) return Failf("RPC error: no answer for GetAskStatus");
    return *askStatus;
  }
  Result<client::SessionListResponse> ListSessionEnrichments(
      const base::Context&, const client::SessionFilter& filter) override {
    // Other fields of the filter neither pick the answer nor show in the record.
    return Answer(sessionLists, filter.Limit,
                  fmt::format("ListSessionEnrichments {}", filter.Limit));
  }
  // Recorded with the number of session ids (none: "null").
  Result<client::DigestCreateResponse> CreateDigest(
      const base::Context&, const std::string& title, const std::string& description,
      const std::optional<std::vector<std::string>>& session_ids) override {
    client::DigestCreateOptions options;
    options.Title = title;
    options.Description = description;
    // An absent list leaves SessionIDs as the struct makes it, so the kept request may not tell it
    // from an empty one; the record does, with "null" against "0".
    if (session_ids) options.SessionIDs = *session_ids;
    return Create(options, fmt::format("CreateDigest {} sessions={}", title,
                                       session_ids ? std::to_string(session_ids->size()) : "null"));
  }
  Result<client::DigestCreateResponse> CreateDigestWithOptions(
      const base::Context&, const client::DigestCreateOptions& options) override {
    return Create(options, fmt::format("CreateDigestWithOptions {} sessions={} {}..{}",
                                       options.Title, options.SessionIDs.size(),
                                       options.BaselineSnapshotID, options.CurrentSnapshotID));
  }
  Result<client::DigestListResponse> ListDigests(const base::Context&, int64_t limit,
                                                 const std::string& status) override {
    std::lock_guard lock(mu_);
    calls_.push_back(fmt::format("ListDigests {} status={}", limit, status));
    if (!digestList) return Failf("RPC error: no answer for ListDigests");
    return *digestList;
  }
  Result<client::DigestGetResponse> GetDigest(const base::Context&,
                                              const std::string& digest_id) override {
    return Answer(digests, digest_id, fmt::format("GetDigest {}", digest_id));
  }
  // Three steps under one lock: find the scripted outcome, return if there is none or it is a
  // failure, then change the stored digest. A GetDigest on another thread sees the digest before
  // or after the update, not in between.
  Status UpdateDigest(const base::Context&, const std::string& digest_id,
                      const base::json::Json& updates) override {
    std::lock_guard lock(mu_);
    calls_.push_back(fmt::format("UpdateDigest {} {}", digest_id, updates.dump()));
    const auto answer = digestUpdates.find(digest_id);
    if (answer == digestUpdates.end()) {
      return Failf("RPC error: no answer for UpdateDigest {}", digest_id);
    }
    if (!answer->second) return answer->second;
    const auto stored = digests.find(digest_id);
    // The digest may be unknown, stored as an error or without a Digest; the update then still
    // answers success but changes nothing.
    if (stored != digests.end() && stored->second && stored->second->Digest) {
      // A reference into the table, so the new status shows in later GetDigest answers. Fields
      // other than "status" appear in the recorded JSON but are not applied.
      client::DigestDetail& d = *stored->second->Digest;
      if (updates.contains("status")) d.Status = updates["status"].get<std::string>();
    }
    return answer->second;
  }
  Result<client::EpisodeListResponse> EpisodeList(const base::Context&,
                                                  bool include_archived) override {
    std::lock_guard lock(mu_);
    calls_.push_back(fmt::format("EpisodeList archived={}", include_archived));
    if (!episodeList) return Failf("RPC error: no answer for EpisodeList");
    return *episodeList;
  }
  Result<episode::EpisodeSnapshot> EpisodeSnapshot(const base::Context&, const std::string& name,
                                                   bool include_content,
                                                   const std::string& file) override {
    return Answer(episodeSnapshots, std::pair{name, file},
                  fmt::format("EpisodeSnapshot {} content={} {}", name, include_content, file));
  }
  Result<episode::EpisodeDiff> EpisodeDiff(const base::Context&, const std::string& source,
                                           const std::string& target,
                                           const std::string& file) override {
    return Answer(episodeDiffs, std::pair{source, file},
                  fmt::format("EpisodeDiff {} {} {}", source, target, file));
  }
  Status EpisodeSwitch(const base::Context&, const std::string& name) override {
    return Answer(episodeSwitches, name, fmt::format("EpisodeSwitch {}", name));
  }
  Result<episode::ApplyReport> EpisodeIntegrateApply(
      const base::Context&, const std::string& source, const std::string& target,
      const std::string& mode, const std::map<std::string, episode::ApplyDecision>&) override {
    // The decisions argument is neither matched nor recorded, so a test cannot see it through this
    // fake.
    return Answer(episodeIntegrations, source,
                  fmt::format("EpisodeIntegrateApply {} {} {}", source, target, mode));
  }
  Result<client::EpisodePreview> EpisodeSwitchPreview(const base::Context&,
                                                      const std::string& name) override {
    return Answer(episodeSwitchPreviews, name, fmt::format("EpisodeSwitchPreview {}", name));
  }
  Result<client::EpisodePreview> EpisodeIntegratePreview(
      const base::Context&, const std::string& source, const std::string& target,
      const std::string& mode, const std::map<std::string, episode::ApplyDecision>&) override {
    return Answer(episodeIntegratePreviews, source,
                  fmt::format("EpisodeIntegratePreview {} {} {}", source, target, mode));
  }

  // Returns a copy made under the lock, so a caller can walk it while commands still add calls.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Forgets the call texts alone; the kept requests and the tables stay as they are.
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  // Common end of both creations. The options are kept even when no answer is set, and the error
  // names CreateDigest for either call.
  Result<client::DigestCreateResponse> Create(const client::DigestCreateOptions& options,
                                              std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    digestCreateRequests.push_back(options);
    if (!digestCreate) return Failf("RPC error: no answer for CreateDigest");
    return *digestCreate;
  }

  // Notes the call, then looks the key up by exact match. The return type is the table's mapped
  // type, so one template serves tables of Result and of Status, and what Failf returns has to
  // convert to both. Callers must not hold `mu_`.
  template <typename Table, typename K>
  auto Answer(const Table& table, const K& key, std::string call) -> typename Table::mapped_type {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    const auto it = table.find(key);
    if (it == table.end()) return Failf("RPC error: no answer for {}", call);
    return it->second;
  }

  // Mutable because Calls() is const and locks too. It guards the calls and the kept requests,
  // which commands on other threads may append to.
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace quirn::tui::testing
