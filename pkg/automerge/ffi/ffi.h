// The binding over the CRDT library's C interface: owning handles for
// documents and sync states, one method per export, every native buffer and
// string copied and freed within the call, and failures as errors whose text
// begins "automerge ffi: ".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"

struct AutomergeDoc;
struct AutomergeSyncState;

namespace quirn::automerge::ffi {

using Bytes = std::vector<uint8_t>;
// An object id in the library's byte form; empty (or {0x10}) is the root map.
using ObjID = Bytes;
// Change hashes, each exactly kHeadSize bytes.
using Heads = std::vector<Bytes>;

inline constexpr size_t kHeadSize = 32;
inline const ObjID kRoot{0x10};

// How a mark grows when text is inserted at its ends.
enum class ExpandMark : uint8_t { kNone = 0, kBefore = 1, kAfter = 2, kBoth = 3 };

struct Mark {
  std::string Name;
  int64_t Start = 0;
  int64_t End = 0;
  std::string Value;
};

struct HistoryEntry {
  std::string Hash;
  std::string Message;
  int64_t Timestamp = 0;
  std::string Actor;
  std::vector<std::string> Deps;
};

struct Patch {
  std::vector<base::json::Json> Path;
  std::string Action;
  int64_t Index = 0;
  base::json::Json Value;
  int64_t Length = 0;
  std::string Key;
  std::vector<base::json::Json> Values;
  std::vector<Mark> Marks;
};

struct SyncResult {
  bool Changed = false;
  Bytes Response;
};

// What one document knows about one peer. Freed once, by Close or when the
// last reference goes.
class SyncState {
 public:
  explicit SyncState(AutomergeSyncState* handle) : handle_(handle) {}
  ~SyncState() { Close(); }
  SyncState(const SyncState&) = delete;
  SyncState& operator=(const SyncState&) = delete;

  void Close();
  bool closed() const { return handle_ == nullptr; }
  AutomergeSyncState* handle() const { return handle_; }

 private:
  AutomergeSyncState* handle_;
};

std::shared_ptr<SyncState> NewSyncState();

// One native document. Shared by reference; the native document is freed
// once, by Close or when the last reference goes.
class Doc {
 public:
  explicit Doc(AutomergeDoc* handle) : handle_(handle) {}
  ~Doc() { Close(); }
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;

  bool closed() const { return handle_ == nullptr; }

  Result<Bytes> Save();
  // The chunk of what changed since the last Save or SaveIncremental, to be
  // appended to the stored bytes; empty when nothing changed.
  Result<Bytes> SaveIncremental();
  void Close();
  // Exchanges the native documents of two handles, so that a stored state can
  // replace this one in place while others keep a reference to this handle.
  void Swap(Doc& other) noexcept { std::swap(handle_, other.handle_); }

  // Maps and lists.
  std::pair<std::string, bool> GetString(const ObjID& obj, std::string_view key);
  std::pair<int64_t, bool> GetInt(const ObjID& obj, std::string_view key);
  std::pair<ObjID, bool> GetObjID(const ObjID& obj, std::string_view key);
  std::pair<ObjID, bool> GetObjIDAtIndex(const ObjID& obj, int64_t index);
  int64_t Length(const ObjID& obj);
  Result<std::vector<std::string>> Keys(const ObjID& obj);
  std::string ListGetString(const ObjID& list, int64_t index, std::string_view key);
  Status PutString(const ObjID& obj, std::string_view key, std::string_view value);
  Status PutInt(const ObjID& obj, std::string_view key, int64_t value);
  Status Delete(const ObjID& obj, std::string_view key);
  Result<ObjID> PutObjectText(const ObjID& obj, std::string_view key);
  Result<ObjID> PutObjectList(const ObjID& obj, std::string_view key);
  Result<ObjID> PutObjectMap(const ObjID& obj, std::string_view key);
  Result<ObjID> InsertObjectMap(const ObjID& list, int64_t index);

  // Text and marks.
  Result<std::string> Text(const ObjID& obj);
  Status SpliceText(const ObjID& obj, int64_t pos, int64_t del, std::string_view text);
  Status UpdateText(const ObjID& obj, std::string_view text);
  // The code-point ranges [start, end) that the update inserted.
  Result<std::vector<std::pair<int64_t, int64_t>>> UpdateTextRanges(const ObjID& obj,
                                                                    std::string_view text);
  Status SetMark(const ObjID& obj, std::string_view name, int64_t start, int64_t end,
                 ExpandMark expand, std::string_view value);
  Result<std::vector<Mark>> Marks(const ObjID& obj);

  // Commits, heads, history and reads at past heads. Heads handed in must be
  // exactly kHeadSize bytes each: the C side reads count × 32 bytes.
  Status Commit(std::string_view message, int64_t time_ms);
  Heads GetHeads();
  Result<std::vector<HistoryEntry>> History(int64_t offset, int64_t limit);
  // The number of changes in the history.
  size_t ChangeCount();
  Result<std::string> GetStringAt(const ObjID& obj, std::string_view key, const Heads& heads);
  Result<std::pair<int64_t, bool>> GetIntAt(const ObjID& obj, std::string_view key,
                                            const Heads& heads);
  Result<std::string> TextAt(const ObjID& obj, const Heads& heads);
  Result<std::vector<Mark>> MarksAt(const ObjID& obj, const Heads& heads);

  // Diff patches.
  void ResetDiffCursor();
  // `with_marks` false leaves out the mark patches, which cost the most.
  Result<std::vector<Patch>> Diff(const Heads& before, const Heads& after, bool with_marks = true);

  // Sync messages.
  Result<Bytes> GenerateSyncMessage(SyncState& state);
  Result<bool> ReceiveSyncMessage(SyncState& state, const Bytes& msg);
  Result<SyncResult> ReceiveAndRespond(SyncState& state, const Bytes& msg);

 private:
  AutomergeDoc* handle_;
};

std::shared_ptr<Doc> NewDoc();
// Bytes of a saved document and any chunks after it, all of which must load.
Result<std::shared_ptr<Doc>> LoadDoc(const Bytes& data);

// A stored document as loaded: a torn last chunk (and what follows it) is
// left out, `used` telling where the loaded bytes end and `whole` where the
// saved document at their front ends.
struct StoredDoc {
  std::shared_ptr<Doc> doc;
  size_t whole = 0;
  size_t used = 0;
};
Result<StoredDoc> LoadStoredDoc(const uint8_t* data, size_t len);

namespace internal {
// The error of a failed C call: the C text when there is one (freed here),
// else "<name> failed".
Error CError(char* err, std::string_view name);
}  // namespace internal

}  // namespace quirn::automerge::ffi
