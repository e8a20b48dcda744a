// The exchanges note of a commit, read through libgit2: git_note_commit_read
// finds a note both in a flat notes tree and in the fan-out folders git makes
// once the tree grows.
#include <git2.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/git/git.h"

namespace quirn::git {
namespace {

void InitLibgit2() {
  // Never shut down: other threads may still read while the process ends.
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

Error LastError(std::string_view context) {
  const git_error* e = git_error_last();
  return Errorf("{}: {}", context, e != nullptr && e->message != nullptr ? e->message : "unknown");
}

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

}  // namespace

Result<std::optional<std::string>> ProvenanceFromNotes(const std::string& repo_dir,
                                                       const std::string& commit_id) {
  InitLibgit2();
  git_repository* raw_repo = nullptr;
  if (git_repository_open_ext(&raw_repo, repo_dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH,
                              nullptr) != 0) {
    return Fail(LastError("open repo"));
  }
  Owned<git_repository, git_repository_free> repo(raw_repo);

  git_oid notes_commit_id;
  int rc = git_reference_name_to_id(&notes_commit_id, repo.get(),
                                    std::string(kExchangesNotesRef).c_str());
  if (rc == GIT_ENOTFOUND) return std::optional<std::string>();
  if (rc != 0) return Fail(LastError("get notes ref"));

  git_commit* raw_commit = nullptr;
  if (git_commit_lookup(&raw_commit, repo.get(), &notes_commit_id) != 0) {
    return Fail(LastError("load note commit"));
  }
  Owned<git_commit, git_commit_free> notes_commit(raw_commit);

  // A text that is no object id names no note.
  git_oid target;
  if (git_oid_fromstrn(&target, commit_id.data(), commit_id.size()) != 0 ||
      commit_id.size() != GIT_OID_HEXSZ) {
    return std::optional<std::string>();
  }

  git_note* raw_note = nullptr;
  rc = git_note_commit_read(&raw_note, repo.get(), notes_commit.get(), &target);
  if (rc == GIT_ENOTFOUND) return std::optional<std::string>();
  if (rc != 0) return Fail(LastError("read note"));
  Owned<git_note, git_note_free> note(raw_note);

  // The blob itself, so the bytes come back whole (the note's message stops
  // at a zero byte).
  git_blob* raw_blob = nullptr;
  if (git_blob_lookup(&raw_blob, repo.get(), git_note_id(note.get())) != 0) {
    return Fail(LastError("load note blob"));
  }
  Owned<git_blob, git_blob_free> blob(raw_blob);
  auto size = static_cast<size_t>(git_blob_rawsize(blob.get()));
  if (size == 0) return std::optional<std::string>();
  return std::optional<std::string>(
      std::string(static_cast<const char*>(git_blob_rawcontent(blob.get())), size));
}

}  // namespace quirn::git
