/*
 * Finds lines of recorded file contents that contain a query, ignoring case. Execute first gathers
 * candidates, each a path with an exchange ID, from the full-text index if there is a journal and
 * from the timeline otherwise. collectMatches then loads their contents in batches, through the
 * context's cache if it has one, and searchFileContent scans them line by line until the limit is
 * reached. An EntryMap built along with the candidates supplies the timestamps. The last two
 * functions work separately, shrinking a finished result payload to a bounded size.
 */
#include "pkg/service/ask/search_code.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/journal/fts.h"
#include "pkg/service/ask/conventions.h"
#include "pkg/service/ask/filename_match.h"

namespace quirn::ask {

using base::json::Json;
using base::json::OrderedJson;
using namespace search_code_internal;

namespace {

constexpr int64_t kDefaultLimit = 30;
constexpr int64_t kDefaultContextLines = 5;
// Candidates are loaded this many at a time, so a search that reaches its limit early never
// fetches the later batches.
constexpr size_t kFetchBatch = 50;
constexpr int64_t kTimelineCandidates = 100;
constexpr size_t kLLMMatches = 6;
// Checked before a match is added, so the kept matches may exceed it by part of the last one.
constexpr size_t kLLMBytes = 4096;
constexpr int64_t kLLMSnippetBytes = 320;
constexpr int64_t kLLMContextBytes = 160;
constexpr size_t kLLMContextLines = 6;

// Zero in either number means not given; Execute then puts in its default, as it does for a
// negative value.
struct Arguments {
  std::string Query;
  std::string FilePattern;
  int64_t Limit = 0;
  int64_t ContextLines = 0;
};

Result<Arguments> Decode(std::string_view raw) {
  Arguments args;
  QUIRN_ASSIGN_OR_RETURN(std::optional<Json> object, ParseArguments("search_code", raw, false));
  if (!object) return args;
  ArgumentReader r(&*object);
  r.Text("query", args.Query);
  r.Text("filePattern", args.FilePattern);
  r.Int("limit", args.Limit);
  r.Int("contextLines", args.ContextLines);
  if (r.error()) return Fail(InvalidArguments("search_code", *r.error()));
  return args;
}

// Expects a value of zero or more and a factor of at least 1. Dividing the maximum by the factor
// first detects the overflow without causing it, so a huge limit from the caller ends at the
// maximum instead of wrapping.
int64_t SaturatingTimes(int64_t value, int64_t factor) {
  if (value > std::numeric_limits<int64_t>::max() / factor) {
    return std::numeric_limits<int64_t>::max();
  }
  return value * factor;
}

using Fetcher = std::function<Result<std::vector<crdt::FileContent>>(
    const std::vector<crdt::FileContentRequest>&)>;

struct Collected {
  std::vector<Match> matches;
  // Counts the contents scanned, whether or not they held a match.
  int64_t files_searched = 0;
};

// Works through the candidates in order, so the matches come out in candidate order and, within a
// file, by line. A failed fetch fails the whole search, and the matches found so far are dropped.
Result<Collected> collectMatches(std::string_view query, int64_t limit, int64_t context_lines,
                                 const EntryMap& entries, FileContentCache* cache,
                                 const std::vector<crdt::FileContentRequest>& candidates,
                                 const Fetcher& fetch) {
  // The needle and the contents go through the same lower-casing, which is what makes the search
  // ignore case.
  const std::string needle = ToLowerSimple(query);
  // Counts matches, not files. A limit below 1 makes it the number of candidates.
  const uint64_t budget = limit < 1 ? candidates.size() : static_cast<uint64_t>(limit);
  Collected out;
  for (size_t start = 0; start < candidates.size() && out.matches.size() < budget;
       start += kFetchBatch) {
    const size_t end = std::min(candidates.size(), start + kFetchBatch);
    std::vector<crdt::FileContentRequest> missing;
    for (size_t i = start; i < end; ++i) {
      // Only what the cache lacks is fetched; without a cache that is the whole batch.
      if (cache == nullptr || !cache->Get(candidates[i])) missing.push_back(candidates[i]);
    }
    std::unordered_map<std::string, crdt::FileContent> fetched;
    if (!missing.empty()) {
      auto contents = fetch(missing);
      if (!contents) return Fail(Wrap(contents.error(), "failed to fetch file contents"));
      for (crdt::FileContent& c : *contents) {
        // The cache entry and the key have to be made before c is moved into the map.
        if (cache != nullptr) cache->Put(c);
        std::string key = FileContentKey(c.FilePath, c.ExchangeID);
        fetched.insert_or_assign(std::move(key), std::move(c));
      }
    }
    for (size_t i = start; i < end && out.matches.size() < budget; ++i) {
      const crdt::FileContentRequest& req = candidates[i];
      std::optional<crdt::FileContent> content;
      // The batch's own results are looked up first, which is the only source when there is no
      // cache. A candidate found in neither place is passed over.
      auto it = fetched.find(FileContentKey(req.FilePath, req.ExchangeID));
      if (it != fetched.end()) {
        content = it->second;
      } else if (cache != nullptr) {
        content = cache->Get(req);
      }
      // Missing and empty contents are skipped and do not count as searched.
      if (!content || !content->Found || content->Content.empty()) continue;
      std::vector<Match> found = searchFileContent(req.FilePath, req.ExchangeID, content->Content,
                                                   needle, context_lines, entries);
      for (Match& m : found) {
        // The limit may fall in the middle of a file: with a budget of 30 and 28 matches held, a
        // file with 5 matches adds only its first 2.
        if (out.matches.size() >= budget) break;
        out.matches.push_back(std::move(m));
      }
      ++out.files_searched;
    }
  }
  return out;
}

// Used for the empty answer as well, so both answers have the same shape.
OrderedJson Stats(int64_t files, size_t matches) {
  OrderedJson stats = OrderedJson::object();
  stats["filesSearched"] = files;
  stats["matchesFound"] = matches;
  return stats;
}

}  // namespace

std::string SearchCodeTool::Description() const {
  return "Search actual code content in decision history. Use when you need implementation "
         "details, function definitions, or specific code patterns.";
}

ToolSchema SearchCodeTool::Schema() const {
  Json args = {
      {"query", {{"type", "string"}, {"description", "Code pattern or text to search for"}}},
      {"filePattern",
       {{"type", "string"},
        {"description", "Filter files (e.g., '*.go', 'pkg/auth/*')"},
        {"optional", true}}},
      {"limit",
       {{"type", "integer"},
        {"description", "Maximum number of results (default: 10)"},
        {"optional", true}}},
      {"contextLines",
       {{"type", "integer"},
        {"description", "Lines of context around match (default: 5)"},
        {"optional", true}}},
  };
  return ToolSchema{.Name = Name(), .Description = Description(), .Arguments = std::move(args)};
}

// The query is trimmed before the check, so one made of spaces is refused before anything is read.
// Having no candidates is a normal result with an empty list, not an error.
Result<std::optional<ToolResult>> SearchCodeTool::Execute(const base::Context& ctx,
                                                          std::string_view arguments) {
  QUIRN_ASSIGN_OR_RETURN(Arguments args, Decode(arguments));
  const std::string query(base::TrimSpace(args.Query));
  if (query.empty()) return Fail("search_code query is required");
  const int64_t limit = args.Limit > 0 ? args.Limit : kDefaultLimit;
  const int64_t context_lines = args.ContextLines > 0 ? args.ContextLines : kDefaultContextLines;
  std::shared_ptr<FileContentCache> cache = FileContentCacheFromContext(ctx);

  const ToolContext& tools = *ctx_;
  // GetFileContents takes precedence over the CRDT manager when it is set. The lambda holds ctx
  // and tools by reference, so it must not outlive this call. It runs only for contents the cache
  // lacks, so a fully cached search needs neither source.
  Fetcher fetch = [&](const std::vector<crdt::FileContentRequest>& requests)
      -> Result<std::vector<crdt::FileContent>> {
    if (tools.GetFileContents) return tools.GetFileContents(ctx, requests);
    if (!tools.CRDT) return Fail("CRDT manager unavailable");
    return tools.CRDT->GetMultipleFileContents(tools.ActiveEpisode, requests);
  };

  // Index hits only nominate files, and some fall to the pattern or the line scan, so more are
  // requested than the limit: five times as many, but at least 50. A limit of 5 asks for 50 and a
  // limit of 20 for 100. A failed index search is returned as an error and does not fall back to
  // the timeline.
  Result<Candidates> candidates =
      tools.SQLiteJournal ? buildRequestsFromFTS(tools, ctx, query, args.FilePattern,
                                                 std::max<int64_t>(50, SaturatingTimes(limit, 5)))
                          : buildRequestsFromTimeline(tools, ctx, args.FilePattern);
  if (!candidates) return Fail(candidates.error());

  ToolResult result;
  result.Data = OrderedJson::object();
  if (candidates->Requests.empty()) {
    result.Summary = "no files matched filters for query " + base::Quote(query);
    result.Data["results"] = OrderedJson::array();
    result.Data["stats"] = Stats(0, 0);
    return std::optional<ToolResult>(std::move(result));
  }
  QUIRN_ASSIGN_OR_RETURN(Collected collected,
                         collectMatches(query, limit, context_lines, candidates->Entries,
                                        cache.get(), candidates->Requests, fetch));
  OrderedJson results = OrderedJson::array();
  for (const Match& m : collected.matches) results.push_back(ToJson(m));
  result.Summary =
      fmt::format("found {} matches in {} files for query {}", collected.matches.size(),
                  collected.files_searched, base::Quote(query));
  result.Data["results"] = std::move(results);
  result.Data["stats"] = Stats(collected.files_searched, collected.matches.size());
  return std::optional<ToolResult>(std::move(result));
}

namespace search_code_internal {

bool PassesPattern(std::string_view pattern, std::string_view path) {
  if (pattern.empty()) return true;
  return MatchFileName(pattern, path) || MatchFileName(pattern, BaseName(path));
}

// Keeps the order of the hits. The pattern is applied after the index has answered, so fewer than
// count requests may remain.
Result<Candidates> buildRequestsFromFTS(const ToolContext& tools, const base::Context& ctx,
                                        std::string_view query, std::string_view pattern,
                                        int64_t count) {
  if (!tools.SQLiteJournal) return Fail("fts search unavailable");
  auto hits = journal::SearchFileContentFTS(ctx, *tools.SQLiteJournal->DB(), query, count);
  if (!hits) return Fail(Wrap(hits.error(), "fts search failed"));
  Candidates out;
  std::set<std::string> taken;
  for (const journal::FTSResult& hit : *hits) {
    if (static_cast<int64_t>(out.Requests.size()) >= count) break;
    if (!PassesPattern(pattern, hit.FilePath)) continue;
    // insert() reports false for a path and exchange already taken, so each pair is requested
    // once.
    if (!taken.insert(FileContentKey(hit.FilePath, hit.ExchangeID)).second) continue;
    out.Requests.push_back({.FilePath = hit.FilePath, .ExchangeID = hit.ExchangeID});
  }
  out.Entries = buildEntryMap(tools, ctx, out.Requests);
  return out;
}

// Maps each path and exchange to the time of its entry. The size asked for is twice the number of
// candidates, held between 200 and 2000: 50 candidates ask for 200, 150 for 300 and 1500 for 2000.
EntryMap buildEntryMap(const ToolContext& tools, const base::Context& ctx,
                       const std::vector<crdt::FileContentRequest>& candidates) {
  EntryMap map;
  if (candidates.empty() || !tools.Timeline) return map;
  types::TimelineRequest req = ExchangeTimelineRequest(
      std::clamp<int64_t>(SaturatingTimes(static_cast<int64_t>(candidates.size()), 2), 200, 2000));
  auto resp = CachedTimelineRead(tools, ctx, req);
  // The times are an extra, so a failed read is not passed on; the matches then carry an empty
  // timestamp.
  if (!resp) return map;
  for (const types::TimelineEntry& e : EntriesOf(*resp)) {
    if (!e.FileChanges) continue;
    for (const types::FileChange& c : *e.FileChanges) {
      map.try_emplace(FileContentKey(c.FilePath, e.ExchangeID), e.Timestamp);
    }
  }
  return map;
}

// Nominates files by pattern alone, without looking at the query, which is left to the line scan.
// A failed read is an error here, unlike in buildEntryMap, because the candidates themselves come
// from it.
Result<Candidates> buildRequestsFromTimeline(const ToolContext& tools, const base::Context& ctx,
                                             std::string_view pattern) {
  if (!tools.Timeline) return Fail("timeline service unavailable");
  QUIRN_ASSIGN_OR_RETURN(
      types::TimelineResponse resp,
      CachedTimelineRead(tools, ctx, ExchangeTimelineRequest(kTimelineCandidates)));
  Candidates out;
  for (const types::TimelineEntry& e : EntriesOf(resp)) {
    if (!e.FileChanges) continue;
    for (const types::FileChange& c : *e.FileChanges) {
      if (!PassesPattern(pattern, c.FilePath)) continue;
      out.Requests.push_back({.FilePath = c.FilePath, .ExchangeID = e.ExchangeID});
      out.Entries.insert_or_assign(FileContentKey(c.FilePath, e.ExchangeID), e.Timestamp);
    }
  }
  return out;
}

OrderedJson ToJson(const Match& m) {
  OrderedJson j = OrderedJson::object();
  j["exchangeId"] = m.ExchangeID;
  j["filePath"] = m.FilePath;
  j["lineNumber"] = m.LineNumber;
  j["snippet"] = m.Snippet;
  j["contextLines"] = m.ContextLines;
  j["timestamp"] = m.Timestamp;
  return j;
}

// The needle must already be lower-cased, or its capitals would match nothing. Each line gives at
// most one match however often the needle occurs in it, and the snippet and context keep their
// original case.
std::vector<Match> searchFileContent(const std::string& path, const std::string& exchange_id,
                                     std::string_view content, std::string_view needle,
                                     int64_t context_lines, const EntryMap& entries) {
  std::vector<Match> matches;
  // Lower-casing keeps every line feed where it was and makes none, so the
  // lower-cased text has the same lines.
  const std::string lowered = ToLowerSimple(content);
  // Spares contents without the needle the cost of splitting.
  if (lowered.find(needle) == std::string::npos) return matches;
  // Text after the last line feed is a line even when empty, so "a\n" gives "a" and "". The views
  // point into content and lowered, which must stay unchanged while they are in use.
  auto split = [](std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (true) {
      const size_t nl = text.find('\n', start);
      if (nl == std::string_view::npos) {
        lines.push_back(text.substr(start));
        return lines;
      }
      lines.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
  };
  const std::vector<std::string_view> lines = split(content);
  const std::vector<std::string_view> lower_lines = split(lowered);
  std::string timestamp;
  if (auto it = entries.find(FileContentKey(path, exchange_id)); it != entries.end()) {
    timestamp = FormatSeconds(it->second);
  }
  const int64_t last = static_cast<int64_t>(lines.size()) - 1;
  for (int64_t i = 0; i <= last && i < static_cast<int64_t>(lower_lines.size()); ++i) {
    if (lower_lines[static_cast<size_t>(i)].find(needle) == std::string_view::npos) continue;
    Match m;
    m.ExchangeID = exchange_id;
    m.FilePath = path;
    m.LineNumber = i + 1;
    m.Snippet = std::string(lines[static_cast<size_t>(i)]);
    // The window is cut at both ends of the file and includes the matching line. With 10 lines and
    // 5 of context, index 1 gives 0 to 6 and index 7 gives 2 to 9. Comparing with last - i before
    // adding keeps a huge context_lines from overflowing.
    const int64_t from = i - std::min(i, context_lines);
    const int64_t to = context_lines >= last - i ? last : i + context_lines;
    for (int64_t j = from; j <= to; ++j) m.ContextLines.emplace_back(lines[static_cast<size_t>(j)]);
    m.Timestamp = timestamp;
    matches.push_back(std::move(m));
  }
  return matches;
}

}  // namespace search_code_internal

// Keeps the first six strings; other values are skipped without using up a place. With 5 lines of
// context and a match at least five lines into the file, those six are the five lines before it
// and the match itself.
std::vector<std::string> compactSearchCodeContext(const OrderedJson& value) {
  std::vector<std::string> lines;
  if (!value.is_array()) return lines;
  for (const OrderedJson& item : value) {
    if (lines.size() >= kLLMContextLines) break;
    if (!item.is_string()) continue;
    lines.push_back(Truncate(item.get<std::string>(), kLLMContextBytes));
  }
  return lines;
}

// Copies the other keys unchanged and rebuilds only "results", where both the number of matches
// and their total encoded size are capped. Data that is not an object is returned as it came.
OrderedJson summarizeSearchCodePayload(const OrderedJson& data) {
  if (!data.is_object()) return data;
  OrderedJson out = OrderedJson::object();
  for (const auto& [key, value] : data.items()) {
    if (key != "results") {
      out[key] = value;
      continue;
    }
    // A "results" value that is not an array is left out of the output.
    if (!value.is_array()) continue;
    OrderedJson kept = OrderedJson::array();
    size_t total = 0;
    for (const OrderedJson& item : value) {
      // Both caps look at what is already kept: at 4000 bytes another match of 900 still goes in,
      // and the loop stops at 4900.
      if (kept.size() >= kLLMMatches || total >= kLLMBytes) break;
      if (!item.is_object()) continue;
      // A map: its keys come out sorted.
      Json shrunk = Json::object();
      for (const auto& [k, v] : item.items()) {
        if (k == "snippet") {
          if (v.is_string() && !v.get<std::string>().empty()) {
            shrunk[k] = Truncate(v.get<std::string>(), kLLMSnippetBytes);
          }
        } else if (k == "contextLines") {
          std::vector<std::string> lines = compactSearchCodeContext(v);
          if (!lines.empty()) shrunk[k] = lines;
        } else if (v.is_null() || v.is_boolean() || v.is_number() || v.is_string()) {
          // v and shrunk are different JSON types, so the value crosses over as text. Objects and
          // arrays under other keys do not reach this branch and are dropped.
          shrunk[k] = Json::parse(v.dump());
        }
      }
      // An item with nothing left takes up neither a place nor any bytes.
      if (shrunk.empty()) continue;
      total += base::json::Encode(shrunk).size();
      kept.push_back(Ordered(shrunk));
    }
    out[key] = std::move(kept);
  }
  return out;
}

}  // namespace quirn::ask
