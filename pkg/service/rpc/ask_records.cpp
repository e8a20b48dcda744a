// The wire forms of the Ask service's records.
#include <utility>

#include "pkg/service/llm_wiring.h"

namespace quirn::service {

using base::json::OrderedJson;

namespace {

// An empty string leaves the key out altogether, so a reader has to treat a missing key and an
// empty value as the same thing.
void PutIfSet(OrderedJson& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

// Starts from array(), so an empty vector gives [] and not null. ToJson is picked by the item's
// type when the template is instantiated, so a new record type needs its own overload in that
// type's namespace.
template <typename T>
OrderedJson ListJSON(const std::vector<T>& items) {
  OrderedJson list = OrderedJson::array();
  for (const T& item : items) list.push_back(ToJson(item));
  return list;
}

}  // namespace

// These keys are capitalised, unlike the camelCase of the other records here; readers match the
// exact spelling. Zero counts and empty strings are written too.
OrderedJson ToJson(const AskFileChange& change) {
  OrderedJson j = OrderedJson::object();
  j["FilePath"] = change.FilePath;
  j["ChangeType"] = change.ChangeType;
  j["Version"] = change.Version;
  j["LinesAdded"] = change.LinesAdded;
  j["LinesRemoved"] = change.LinesRemoved;
  return j;
}

OrderedJson ToJson(const AskCodeMatch& match) {
  OrderedJson j = OrderedJson::object();
  j["filePath"] = match.FilePath;
  j["lineNumber"] = match.LineNumber;
  j["snippet"] = match.Snippet;
  if (!match.ContextLines.empty()) j["contextLines"] = match.ContextLines;
  return j;
}

OrderedJson ToJson(const AskResult& result) {
  OrderedJson j = OrderedJson::object();
  j["type"] = result.Type;
  PutIfSet(j, "exchangeId", result.ExchangeID);
  PutIfSet(j, "sessionId", result.SessionID);
  j["timestamp"] = base::FormatRFC3339Nano(result.Timestamp);
  j["title"] = result.Title;
  PutIfSet(j, "summary", result.Summary);
  PutIfSet(j, "agentReply", result.AgentReply);
  PutIfSet(j, "userPrompt", result.UserPrompt);
  if (!result.Files.empty()) j["files"] = ListJSON(result.Files);
  // A score of exactly 0 is dropped, so on the wire it looks the same as no score.
  if (result.Score != 0) j["score"] = result.Score;
  if (!result.CodeMatches.empty()) j["codeMatches"] = ListJSON(result.CodeMatches);
  return j;
}

OrderedJson ToJson(const ToolTrace& trace) {
  OrderedJson j = OrderedJson::object();
  j["step"] = trace.Step;
  j["tool"] = trace.Tool;
  PutIfSet(j, "arguments", trace.Arguments);
  PutIfSet(j, "resultSummary", trace.ResultSummary);
  return j;
}

OrderedJson ToJson(const AskResponse& response) {
  OrderedJson j = OrderedJson::object();
  j["sessionId"] = response.SessionID;
  PutIfSet(j, "answer", response.Answer);
  // Written even when empty, as [], while an empty traces list is left out.
  j["results"] = ListJSON(response.Results);
  if (!response.Traces.empty()) j["traces"] = ListJSON(response.Traces);
  j["hasMore"] = response.HasMore;
  PutIfSet(j, "episode", response.Episode);
  PutIfSet(j, "mode", response.Mode);
  return j;
}

// Both keys are present even when empty, whereas AskResponse drops its empty episode and mode.
OrderedJson ToJson(const AskStatus& status) {
  return OrderedJson{{"episode", status.Episode}, {"mode", status.Mode}};
}

}  // namespace quirn::service
