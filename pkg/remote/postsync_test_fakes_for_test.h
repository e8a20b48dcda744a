// Fakes for the post-sync handlers and the blob client: an engine that
// answers the dispatch operations from tables the test fills (and records
// the mapping updates), and a recording skip list.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/remote/blob_sync.h"
#include "pkg/remote/handlers.h"

namespace quirn::remote {

// The tables are keyed by episode and id, so the same id in two episodes means two documents.
// Every public method takes mu_, which lets a test fill tables on one thread while code under test
// calls from another.
class FakeBridge : public bridgeClient, public documentLister {
 public:
  using ValueMap = automerge::ValueMap;

  // The root keys of a document as "get_document_by_id" returns them.
  void PutDocument(const std::string& episode, const std::string& id, ValueMap fields) {
    std::lock_guard lock(mu_);
    docs_[{episode, id}] = std::move(fields);
  }
  // What "get_file_path_for_document" answers for the document.
  void PutPaths(const std::string& episode, const std::string& id, std::string primary,
                std::vector<std::string> paths) {
    std::lock_guard lock(mu_);
    paths_[{episode, id}] = {std::move(primary), std::move(paths)};
  }
  // The contents of the document's versions, oldest first.
  void PutVersions(const std::string& episode, const std::string& id,
                   std::vector<std::string> contents) {
    std::lock_guard lock(mu_);
    versions_[{episode, id}] = std::move(contents);
  }
  // Feeds "get_document_id_for_file" only. An "update_file_mapping" call is recorded but does not
  // change this table, so later lookups still answer what the test put in.
  void PutMapping(const std::string& episode, const std::string& path, const std::string& id) {
    std::lock_guard lock(mu_);
    mapping_[{episode, path}] = id;
  }
  void PutType(const std::string& episode, const std::string& id, const std::string& type) {
    std::lock_guard lock(mu_);
    types_[{episode, id}] = type;
  }

  Result<ValueMap> Call(std::string_view method, const ValueMap& params) override {
    std::lock_guard lock(mu_);
    const std::string episode = automerge::GetText(params, "episodeName");
    const std::string id = automerge::GetText(params, "documentId");
    calls_.push_back(std::string(method));
    if (method == "get_document_by_id") {
      auto it = docs_.find({episode, id});
      // An unknown document is a successful call without a "document" key, not a failed one. This
      // takes callers down their not-found path rather than their engine-error path.
      if (it == docs_.end()) return ValueMap{{"status", "error"}};
      // Copied, so the stored document can be fetched again.
      ValueMap fields = it->second;
      return ValueMap{{"status", "ok"}, {"document", std::move(fields)}};
    }
    if (method == "get_file_path_for_document") {
      auto it = paths_.find({episode, id});
      ValueMap out{{"documentId", id}, {"episodeName", episode}};
      automerge::ValueList list;
      // A document without paths gets an empty "filePaths" list and no "filePath" key at all.
      if (it != paths_.end()) {
        out["filePath"] = it->second.first;
        for (const auto& p : it->second.second) list.emplace_back(p);
      }
      out["filePaths"] = std::move(list);
      return out;
    }
    if (method == "update_file_mapping") {
      // Kept whole and in order of arrival, for Updates() to hand out.
      updates_.push_back(params);
      return ValueMap{{"status", "updated"}};
    }
    if (method == "get_document_id_for_file") {
      auto it = mapping_.find({episode, automerge::GetText(params, "filePath")});
      // An unknown path gives an empty id, not an error.
      return ValueMap{{"documentId", it == mapping_.end() ? "" : it->second}};
    }
    if (method == "get_document_history") {
      automerge::ValueList history;
      // The entries are empty maps because only their number counts. For an unknown document
      // operator[] adds an empty list, so the history is empty too.
      for (size_t i = 0; i < versions_[{episode, id}].size(); ++i) history.emplace_back(ValueMap{});
      return ValueMap{{"history", std::move(history)}};
    }
    if (method == "get_document_at_version") {
      const auto& v = versions_[{episode, id}];
      // A missing index becomes -1 and fails the range check below. With two versions put in, 0 is
      // the oldest, 1 the newest, and 2 is an error.
      const int64_t i = automerge::GetInteger(params, "versionIndex").value_or(-1);
      if (i < 0 || i >= static_cast<int64_t>(v.size())) return Fail("version out of range");
      return ValueMap{{"documentId", id}, {"content", v[static_cast<size_t>(i)]}};
    }
    // A method without a branch above fails, so an unexpected operation shows up in the test.
    return Failf("automerge engine: unknown method {}", method);
  }

  Result<std::vector<std::string>> ListAllDocumentIDs(const std::string& episode) override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    // The map is sorted by episode and then id, so the ids come out in text order whatever the
    // order of the puts. An episode without documents gives an empty list.
    for (const auto& [key, doc] : docs_) {
      if (key.first == episode) out.push_back(key.second);
    }
    return out;
  }
  Result<std::string> GetDocumentType(const std::string& episode,
                                      const std::string& id) override {
    std::lock_guard lock(mu_);
    auto it = types_.find({episode, id});
    // Documents count as "file" unless PutType said otherwise.
    return it == types_.end() ? std::string("file") : it->second;
  }

  // Returns a copy, which stays valid while further calls add updates.
  std::vector<ValueMap> Updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }

 private:
  using Key = std::pair<std::string, std::string>;
  std::mutex mu_;
  std::map<Key, ValueMap> docs_;
  std::map<Key, std::pair<std::string, std::vector<std::string>>> paths_;
  std::map<Key, std::vector<std::string>> versions_;
  std::map<Key, std::string> mapping_;
  std::map<Key, std::string> types_;
  std::vector<std::string> calls_;
  std::vector<ValueMap> updates_;
};

// Keeps every Add in order, repeated paths included, so a test can check both what was skipped and
// how often.
class RecordingSkipList : public SkipList {
 public:
  void Add(const std::string& path, std::optional<std::string_view> content) override {
    std::lock_guard lock(mu_);
    // The view is copied, since the caller's text may be gone when the test looks. No content
    // stays nullopt and so remains distinct from empty content.
    entries_.emplace_back(path, content ? std::optional<std::string>(std::string(*content))
                                        : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  bool Has(const std::string& path) {
    // Entries() takes the lock itself. Locking mu_ here as well would deadlock, as std::mutex is
    // not recursive.
    for (const auto& [p, c] : Entries()) {
      if (p == path) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::optional<std::string>>> entries_;
};

}  // namespace quirn::remote
