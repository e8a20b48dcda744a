/*
 * Turns snapshots, file states and diffs into JSON with a fixed key order. The ToJson overloads
 * build on one another: a diff writes its two snapshots and its three lists, List calls the
 * overload for its element type, and a snapshot does the same for its document heads. HeadList and
 * PutIfNotEmpty settle how empty values look: an empty list stays as a key, an empty optional text
 * does not.
 */
#include "pkg/snapshot/snapshot.h"

namespace quirn::snapshot {
namespace {

void PutIfNotEmpty(base::json::OrderedJson& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

base::json::OrderedJson HeadList(const std::vector<std::string>& heads) {
  // Starts as an explicit array, because a default-built JSON value is null and no heads must come
  // out as [].
  base::json::OrderedJson list = base::json::OrderedJson::array();
  for (const auto& h : heads) list.push_back(h);
  return list;
}

template <typename T>
base::json::OrderedJson List(const std::vector<T>& items) {
  base::json::OrderedJson list = base::json::OrderedJson::array();
  for (const auto& item : items) list.push_back(ToJson(item));
  return list;
}

}  // namespace

base::json::OrderedJson ToJson(const DocumentHeadRef& ref) {
  base::json::OrderedJson j;
  j["documentId"] = ref.DocumentID;
  // Written even when empty: a document without a path shows an empty filePath rather than losing
  // the key.
  j["filePath"] = ref.FilePath;
  j["heads"] = HeadList(ref.Heads);
  PutIfNotEmpty(j, "lastExchangeId", ref.LastExchangeID);
  PutIfNotEmpty(j, "lastSessionId", ref.LastSessionID);
  PutIfNotEmpty(j, "docType", ref.DocType);
  return j;
}

base::json::OrderedJson ToJson(const Snapshot& s) {
  base::json::OrderedJson j;
  j["snapshotId"] = s.SnapshotID;
  j["episodeName"] = s.EpisodeName;
  j["timestamp"] = base::FormatRFC3339(s.Timestamp);
  j["triggerType"] = s.TriggerType;
  // From here an empty text drops its key, while the four above are written whatever they hold.
  PutIfNotEmpty(j, "sessionId", s.SessionID);
  PutIfNotEmpty(j, "gitCommitSha", s.GitCommitSHA);
  PutIfNotEmpty(j, "title", s.Title);
  PutIfNotEmpty(j, "actorUsername", s.ActorUsername);
  PutIfNotEmpty(j, "actorHost", s.ActorHost);
  j["documentHeads"] = List(s.DocumentHeads);
  if (s.DocumentCount != 0) j["documentCount"] = s.DocumentCount;
  return j;
}

base::json::OrderedJson ToJson(const FileState& f) {
  base::json::OrderedJson j;
  j["filePath"] = f.FilePath;
  j["documentId"] = f.DocumentID;
  j["content"] = f.Content;
  j["heads"] = HeadList(f.Heads);
  j["timestamp"] = base::FormatRFC3339(f.Timestamp);
  return j;
}

base::json::OrderedJson ToJson(const FileDiff& d) {
  base::json::OrderedJson j;
  j["filePath"] = d.FilePath;
  j["documentId"] = d.DocumentID;
  j["baseHeads"] = HeadList(d.BaseHeads);
  j["newHeads"] = HeadList(d.NewHeads);
  return j;
}

base::json::OrderedJson ToJson(const SnapshotDiff& d) {
  base::json::OrderedJson j;
  j["baseSnapshot"] = ToJson(d.BaseSnapshot);
  j["targetSnapshot"] = ToJson(d.TargetSnapshot);
  j["filesAdded"] = List(d.FilesAdded);
  j["filesRemoved"] = List(d.FilesRemoved);
  j["filesModified"] = List(d.FilesModified);
  return j;
}

}  // namespace quirn::snapshot
