// A test fixture: an engine over a fresh temporary project, with the calls
// the engine tests share (documents live in episode "main"), and a reader of
// the provenance marks a save leaves on a file document.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/automerge/engine.h"
#include "pkg/automerge/save_file_change.h"
#include "pkg/base/files.h"
#include "pkg/base/json.h"

namespace quirn::automerge::testing {

// A provenance mark as (start, end, exchangeId).
struct MarkSpan {
  int64_t start;
  int64_t end;
  std::string exchange;
  bool operator==(const MarkSpan&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const MarkSpan& m) {
  return os << "[" << m.start << "," << m.end << ") " << m.exchange;
}

// The marks over a document's "content" text, in order, each expected to be
// a provenance mark; none when the document has no content text.
inline std::vector<MarkSpan> ProvenanceMarks(ffi::Doc& doc) {
  std::vector<MarkSpan> out;
  auto [obj, ok] = doc.GetObjID(ffi::kRoot, "content");
  if (!ok) return out;
  auto marks = doc.Marks(obj).value();
  for (const auto& m : marks) {
    EXPECT_EQ(m.Name, kProvenanceMark);
    auto value = base::json::Parse(m.Value).value();
    out.push_back({m.Start, m.End, value["exchangeId"].get<std::string>()});
  }
  return out;
}

class EngineTestFixture : public ::testing::Test {
 protected:
  // `temp_prefix` names the project's temporary folder, so a leftover one
  // tells which tests made it.
  explicit EngineTestFixture(std::string temp_prefix) : temp_prefix_(std::move(temp_prefix)) {}

  void SetUp() override {
    dir_ = base::MakeTempDir("", temp_prefix_).value();
    engine_ = std::make_unique<AutomergeEngine>(dir_);
  }
  void TearDown() override {
    engine_.reset();
    (void)base::RemoveAll(dir_);
  }

  // Runs `op` in episode "main" unless `params` name another.
  Result<ValueMap> Try(std::string_view op, ValueMap params) {
    params.emplace("episodeName", "main");
    return engine_->Call(op, params);
  }
  // As Try, expecting success; an empty map when it fails.
  ValueMap Call(std::string_view op, ValueMap params) {
    auto r = Try(op, std::move(params));
    EXPECT_TRUE(r) << op << ": " << (r ? "" : r.error().message());
    return r.value_or(ValueMap{});
  }

  // Records one "modify" change of `path` through save_file_change; `extra`
  // adds or replaces parameters. The document id, or "" when it fails.
  std::string SaveFile(const std::string& path, const std::string& content,
                       const std::string& exchange, const ValueMap& extra = {}) {
    ValueMap params{{"episodeName", "main"},  {"filePath", path},
                    {"content", content},     {"exchangeId", exchange},
                    {"changeType", "modify"}, {"timestamp", int64_t{1700000000}}};
    for (const auto& [key, value] : extra) params[key] = value;
    auto r = engine_->Call("save_file_change", params);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? GetText(*r, "documentId") : "";
  }

  // A root text of a document of "main", "" when it has none.
  std::string Root(const std::string& document_id, std::string_view key) {
    auto locked = engine_->GetOrLoadDocLocked("main", document_id).value();
    return locked.doc->GetString(ffi::kRoot, key).first;
  }

  std::string dir_;
  std::unique_ptr<AutomergeEngine> engine_;

 private:
  std::string temp_prefix_;
};

}  // namespace quirn::automerge::testing
