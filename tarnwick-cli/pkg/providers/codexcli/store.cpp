/*
 * Finds a project's recorded sessions and loads their content, opening files for reading only.
 * findCodexSessions walks the year, month and day folders in descending name order, has
 * loadCodexSessionMeta decode the first line of each candidate file, and keeps those whose
 * normalised working directory passes sessionMatchesProject. readSessionRawData stands apart:
 * given one path, it scans the whole file into parsed records and raw text. A caller may pass the
 * same ProblemLog to repeated reads to hold back repeated warnings; a successful read clears the
 * file's header or oversized subject, so a later failure is logged again.
 */
#include "tarnwick-cli/pkg/providers/codexcli/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/log/log.h"

namespace tarnwick::codexcli {
namespace {

constexpr std::string_view kComponent = "codexcli";
// Lines above 10 MB (10485760 bytes) only earn a debug message; refusal starts at kMaxLineBytes.
constexpr size_t kLargeLineBytes = 10ull * 1024 * 1024;
constexpr size_t kReadChunk = 4096;

// Lets a unique_ptr close the stream on every return from readDir. The pointer skips its deleter
// when null, so a failed opendir needs no check here.
struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// Closes a file descriptor on every way out.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copying is off because two owners would close the same number twice, and the second close
  // could hit a descriptor reused for another file.
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// Looks at the last dot only and compares letter case exactly: "a.jsonl" passes, "a.jsonl.bak" and
// "notes.JSONL" do not.
bool hasJsonlExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && name.substr(dot) == ".jsonl";
}

std::string baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Reads up to `size` bytes, retrying short reads; stops early only at the end.
quirn::Result<size_t> readFull(int fd, char* buffer, size_t size, const std::string& path) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buffer + got, size - got);
    if (n < 0) {
      // A signal can interrupt the call before data arrives; the bytes gathered so far stay in
      // place and the read is repeated.
      if (errno == EINTR) continue;
      return quirn::Fail(quirn::base::PathError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// A missing key and a value that is not a string both give an empty string, so a numeric id looks
// the same as no id.
std::string textOf(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = quirn::base::json::Find(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

// Called afresh by each search, so a replacement takes effect from the next findCodexSessions on.
std::function<quirn::Result<std::string>()> userHomeDir = [] { return quirn::base::HomeDir(); };

// The result is a view into `text` and must not outlive it. For "  a b\n" the first kept index is
// 2 and the last is 4, so 3 characters, "a b", come back.
std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::string sessionsRoot(std::string_view home) {
  return quirn::base::path::Join(quirn::base::path::Join(home, ".codex"), "sessions");
}

quirn::Result<std::vector<DirEntry>> readDir(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> folder(opendir(dir.c_str()));
  if (!folder) return quirn::Fail(quirn::base::PathError("open", dir, errno));
  std::vector<DirEntry> entries;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it has to
  // be zero before the call.
  errno = 0;
  while (const dirent* entry = readdir(folder.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    DirEntry out{std::string(name), entry->d_type == DT_DIR};
    // Some file systems do not report the entry type, so ask for it. lstat rather than stat keeps
    // a symbolic link from counting as a folder, as with d_type; if lstat fails the entry is
    // listed as no folder.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      const std::string full = quirn::base::path::Join(dir, name);
      out.is_dir = ::lstat(full.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }
    entries.push_back(std::move(out));
    // The lstat or the allocations above may have left a value in errno, which the check after the
    // loop would take for a readdir failure.
    errno = 0;
  }
  if (errno != 0) return quirn::Fail(quirn::base::PathError("readdirent", dir, errno));
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// Newest first holds only while names sort like dates: zero-padded "2026" comes before "2025", and
// "T18-00-00" before "T09-00-00" on the same day.
quirn::Result<std::vector<DirEntry>> readDirSortedDesc(const std::string& dir) {
  QUIRN_ASSIGN_OR_RETURN(std::vector<DirEntry> entries, readDir(dir));
  std::reverse(entries.begin(), entries.end());
  return entries;
}

// Trimming only decides whether the path is blank; a path with other characters keeps its outer
// spaces. Both the project path and a session's recorded folder go through here, so that two
// spellings of one folder compare equal.
std::string normalizeCodexPath(std::string_view path) {
  if (trimSpace(path).empty()) return "";
  std::string cleaned = quirn::base::path::Clean(path);
  if (!cleaned.starts_with('/')) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) cleaned = quirn::base::path::Join(cwd, cleaned);
  }
  // realpath fails for a folder that no longer exists; the cleaned path then stands, so sessions
  // of a deleted project can still be matched. With a null buffer it allocates the result, which
  // has to be freed here.
  if (char* resolved = ::realpath(cleaned.c_str(), nullptr)) {
    cleaned = resolved;
    std::free(resolved);
  }
  return quirn::base::path::Clean(cleaned);
}

bool sessionMatchesProject(std::string_view session_cwd, std::string_view normalized_project,
                           std::string_view project_path) {
  const std::string_view project = normalized_project.empty() ? project_path : normalized_project;
  if (session_cwd == project) return true;
  // Past this line the session path starts with the project and differs from it, so it is longer
  // and the index project.size() below is in range. A project of "/" needs the ends_with test,
  // since in "/w" the character at index 1 is "w".
  if (project.empty() || !session_cwd.starts_with(project)) return false;
  // Whole components only: /w/proj holds /w/proj/src, not /w/proj-old.
  return project.ends_with('/') || session_cwd[project.size()] == '/';
}

namespace {

// The first line of `fd`, without its line end, read up to `limit` bytes;
// `terminated` tells whether its end was found.
quirn::Result<std::string> readFirstLine(int fd, const std::string& path, size_t limit,
                                         bool& terminated) {
  std::string line;
  char chunk[64 * 1024];
  terminated = false;
  for (;;) {
    QUIRN_ASSIGN_OR_RETURN(const size_t got, readFull(fd, chunk, sizeof chunk, path));
    const std::string_view piece(chunk, got);
    const size_t end = piece.find('\n');
    // Without a line feed the whole piece belongs to the line. Bytes after a line feed are
    // dropped, and the descriptor is left somewhere past the line, so it cannot be used to read on
    // from line two.
    const size_t take = end == std::string_view::npos ? got : end;
    // Checked before appending, so the string never grows beyond the limit. The line feed is not
    // counted: with a limit of 1000, a line of 1000 bytes passes and one of 1001 fails.
    if (line.size() + take > limit) {
      return quirn::Failf(
          "codex session meta line exceeds reasonable size limit ({} MB): refusing to process "
          "potentially malformed file",
          limit / (1024 * 1024));
    }
    line.append(piece.substr(0, take));
    if (end != std::string_view::npos) {
      terminated = true;
      return line;
    }
    // readFull returns less than a full chunk only at the end of the file. If the file ends
    // exactly on a chunk boundary, the next round reads 0 bytes and returns here.
    if (got < sizeof chunk) return line;  // the end of the file
  }
}

quirn::Result<codexSessionMeta> decodeCodexSessionMeta(int fd, const std::string& path,
                                                       size_t max_line_bytes) {
  bool terminated = false;
  QUIRN_ASSIGN_OR_RETURN(const std::string first,
                         readFirstLine(fd, path, max_line_bytes, terminated));
  // Only a file without a single byte gets here; a file starting with a line feed has an empty
  // line that is terminated and is reported as empty below.
  if (first.empty() && !terminated) return quirn::Fail("codex session meta not found");
  const std::string_view line = trimSpace(first);
  if (line.empty()) {
    // Blanks with no line end may be the start of a header still to come, so this counts as
    // incomplete rather than broken.
    if (!terminated) return quirn::Fail(ErrHeaderIncomplete);
    return quirn::Fail("codex session meta is empty");
  }

  auto parsed = quirn::base::json::Parse(line);
  // The missing line end matters only when parsing fails. A last line that decodes without one is
  // accepted, so a finished header is not held back for want of a line feed.
  if (!parsed && !terminated) {
    return quirn::Fail(
        quirn::WrapAs(ErrHeaderIncomplete, parsed.error(), "codex session meta is incomplete"));
  }
  if (!parsed)
    return quirn::Fail(quirn::Wrap(parsed.error(), "failed to parse codex session meta"));
  if (!parsed->is_object()) {
    return quirn::Fail(
        quirn::Errorf("failed to parse codex session meta: value of type {} is not an object",
                      parsed->type_name()));
  }
  codexSessionMeta meta;
  meta.Type = textOf(*parsed, "type");
  meta.Timestamp = textOf(*parsed, "timestamp");
  if (const nlohmann::json* payload = quirn::base::json::Find(*parsed, "payload");
      payload != nullptr && payload->is_object()) {
    meta.Payload.ID = textOf(*payload, "id");
    meta.Payload.Timestamp = textOf(*payload, "timestamp");
    meta.Payload.CWD = textOf(*payload, "cwd");
  }
  // Tested after the fields are read, so a record without a "type" string fails here too, with an
  // empty type in the message.
  if (meta.Type != "session_meta") {
    return quirn::Failf("unexpected codex session record type: {}", meta.Type);
  }
  return meta;
}

}  // namespace

quirn::Result<codexSessionMeta> loadCodexSessionMeta(const std::string& path,
                                                     log::ProblemLog* problems,
                                                     size_t max_line_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return quirn::Fail(quirn::base::PathError("open", path, errno));
  FdCloser closer(fd);
  // The prefix keeps header problems apart from the "oversized:" and "corrupted:" subjects that
  // readSessionRawData files for the same path.
  const std::string subject = "header:" + path;
  quirn::Result<codexSessionMeta> meta = decodeCodexSessionMeta(fd, path, max_line_bytes);
  if (meta) {
    // Forgetting the earlier problem lets a later breakage of the same file be warned about again.
    if (problems != nullptr) problems->Clear(subject);
    return meta;
  }
  // An incomplete header neither reports nor clears, so a problem recorded earlier for this path
  // stays as it was.
  if (meta.error().Is(ErrHeaderIncomplete)) {
    quirn::log::Debug("loadCodexSessionMeta: Session header still being written",
                      {{"component", kComponent}, {"path", path}});
  } else if (problems == nullptr || problems->Report(subject, meta.error().message())) {
    // Without its header the session is never delivered: say so.
    quirn::log::Warn("loadCodexSessionMeta: Session header unusable, session left out",
                     {{"component", kComponent}, {"path", path}, {"error", meta.error()}});
  }
  return meta;
}

quirn::Result<SessionRawData> readSessionRawData(const std::string& path,
                                                 log::ProblemLog* problems) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return quirn::Fail(
        quirn::Wrap(quirn::base::PathError("open", path, errno), "failed to open session file"));
  }
  FdCloser closer(fd);
  const std::string file = baseName(path);

  SessionRawData data;
  std::string line;
  int line_number = 0;
  auto report = [&](const std::string& subject, std::string_view problem) {
    return problems == nullptr || problems->Report(subject, problem);
  };
  // Builds the error in any case and logs it only if `report` agrees. `size` is what had been
  // gathered when the limit was passed, not the full length of the line.
  auto too_long = [&](size_t size) -> quirn::Error {
    quirn::Error refused = quirn::Errorf(
        "line {} exceeds reasonable size limit ({} MB): refusing to process potentially "
        "malformed file",
        line_number, kMaxLineBytes / (1024 * 1024));
    if (report("oversized:" + path, refused.message())) {
      quirn::log::Warn("line exceeds reasonable size limit",
                       {{"component", kComponent},
                        {"lineNumber", line_number},
                        {"sizeMB", size / (1024 * 1024)},
                        {"limitMB", kMaxLineBytes / (1024 * 1024)},
                        {"file", file}});
    }
    return refused;
  };
  // `terminated`: the line ended with a line feed.
  auto finish_line = [&](bool terminated) {
    if (line.size() > kLargeLineBytes) {
      quirn::log::Debug("processing large JSONL line", {{"component", kComponent},
                                                        {"lineNumber", line_number},
                                                        {"sizeMB", line.size() / (1024 * 1024)},
                                                        {"file", file}});
    }
    // A view into `line`, valid until the next line clears that buffer; trimming also removes the
    // carriage return of a "\r\n" ending.
    const std::string_view trimmed = trimSpace(line);
    if (trimmed.empty()) return;
    // The raw text keeps every non-blank line, decodable or not.
    data.raw.append(trimmed);
    data.raw.push_back('\n');
    auto parsed = quirn::base::json::Parse(trimmed);
    // A bare null counts as an empty object and becomes a record, while the raw text keeps "null".
    if (parsed && parsed->is_null()) parsed = nlohmann::json::object();
    if (!parsed || !parsed->is_object()) {
      const quirn::Error err =
          parsed ? quirn::Errorf("value of type {} is not an object", parsed->type_name())
                 : parsed.error();
      // Checked before reporting, so an unfinished last line never enters the problem log and is
      // not mistaken for corruption at this line number later.
      if (!terminated) {
        // Codex CLI is still writing it; the next change reads it whole.
        quirn::log::Debug("Skipping incomplete final JSONL line",
                          {{"component", kComponent}, {"file", file}, {"line", line_number}});
      } else if (report(fmt::format("corrupted:{}:{}", path, line_number), err.message())) {
        quirn::log::Warn(
            "Skipping corrupted JSONL line",
            {{"component", kComponent}, {"file", file}, {"line", line_number}, {"error", err}});
      }
      return;
    }
    data.records.push_back(std::move(*parsed));
  };

  char chunk[kReadChunk];
  // True while a line has begun and its line feed has not been seen. It carries a line across
  // chunks: a line of 10000 bytes needs at least three reads of 4096.
  bool in_line = false;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      return quirn::Fail(quirn::Wrapf(quirn::base::PathError("read", path, saved),
                                      "error reading line {}", line_number + 1));
    }
    if (n == 0) break;
    std::string_view rest(chunk, static_cast<size_t>(n));
    while (!rest.empty()) {
      if (!in_line) {
        // Counted when the first byte of a line turns up, blank lines included, so the numbers in
        // the log agree with those an editor shows.
        ++line_number;
        in_line = true;
        line.clear();
      }
      const size_t end = rest.find('\n');
      const std::string_view piece = rest.substr(0, end);
      // Checked before appending, which bounds the buffer at kMaxLineBytes. The whole read fails
      // here, and records gathered so far are not returned.
      if (line.size() + piece.size() > kMaxLineBytes) {
        return quirn::Fail(too_long(line.size() + piece.size()));
      }
      line.append(piece);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
      finish_line(true);
      in_line = false;
    }
  }
  // Handles a last line without a line feed. If the file ends with one, in_line is false and no
  // extra empty line is counted.
  if (in_line) finish_line(false);
  // Reached only when the whole file was read, so no line was over the limit and an earlier
  // oversized report no longer applies.
  if (problems != nullptr) problems->Clear("oversized:" + path);
  return data;
}

quirn::Result<std::vector<codexSessionInfo>> findCodexSessions(const std::string& project_path,
                                                               const std::string& target_session_id,
                                                               bool stop_at_first) {
  const std::string normalized = normalizeCodexPath(project_path);
  // Not an error: the search goes on and sessionMatchesProject falls back to the path as given.
  if (normalized.empty()) {
    quirn::log::Debug("findCodexSessions: Unable to normalize project path",
                      {{"component", kComponent}, {"projectPath", project_path}});
  }

  auto home = userHomeDir();
  if (!home) {
    quirn::log::Debug("findCodexSessions: Failed to resolve user home directory",
                      {{"component", kComponent}, {"error", home.error()}});
    return quirn::Fail(quirn::Wrap(home.error(), "failed to determine home directory"));
  }
  const std::string root = sessionsRoot(*home);
  struct stat info {};
  // stat follows symbolic links, so the root itself may be a link to a folder; linked year, month
  // or day folders are passed over, because DirEntry does not follow links.
  if (::stat(root.c_str(), &info) != 0) {
    const quirn::Error err = quirn::base::PathError("stat", root, errno);
    if (err.Is(quirn::base::ErrNotExist)) {
      quirn::log::Debug("findCodexSessions: Codex sessions directory not found",
                        {{"component", kComponent}, {"path", root}});
    } else {
      quirn::log::Debug("findCodexSessions: Failed to stat Codex sessions directory",
                        {{"component", kComponent}, {"path", root}, {"error", err}});
    }
    return quirn::Fail(quirn::Wrap(err, "sessions directory not accessible"));
  }
  if (!S_ISDIR(info.st_mode)) {
    quirn::log::Debug("findCodexSessions: Codex sessions root is not a directory",
                      {{"component", kComponent}, {"path", root}});
    return quirn::Failf("sessions root is not a directory: {}", root);
  }
  // Failure to list the root ends the search with an error, whereas an unreadable folder further
  // down is logged and skipped, so one bad folder does not hide the rest.
  auto years = readDirSortedDesc(root);
  if (!years) {
    quirn::log::Debug("findCodexSessions: Failed to read Codex sessions root",
                      {{"component", kComponent}, {"path", root}, {"error", years.error()}});
    return quirn::Fail(quirn::Wrap(years.error(), "failed to read sessions root"));
  }

  // Lists the subfolders of `dir`, newest first; an unreadable one is logged.
  auto subfolders = [](const std::string& dir,
                       std::string_view failure) -> std::vector<std::string> {
    std::vector<std::string> out;
    auto entries = readDirSortedDesc(dir);
    if (!entries) {
      quirn::log::Debug(failure,
                        {{"component", kComponent}, {"path", dir}, {"error", entries.error()}});
      return out;
    }
    for (const DirEntry& entry : *entries) {
      if (entry.is_dir) out.push_back(quirn::base::path::Join(dir, entry.name));
    }
    return out;
  };

  std::vector<codexSessionInfo> sessions;
  for (const DirEntry& year : *years) {
    if (!year.is_dir) continue;
    for (const std::string& month :
         subfolders(quirn::base::path::Join(root, year.name),
                    "findCodexSessions: Failed to read Codex year directory")) {
      for (const std::string& day :
           subfolders(month, "findCodexSessions: Failed to read Codex month directory")) {
        auto files = readDirSortedDesc(day);
        if (!files) {
          quirn::log::Debug("findCodexSessions: Failed to read Codex day directory",
                            {{"component", kComponent}, {"path", day}, {"error", files.error()}});
          continue;
        }
        for (const DirEntry& file : *files) {
          if (file.is_dir || !hasJsonlExtension(file.name)) continue;
          const std::string file_path = quirn::base::path::Join(day, file.name);
          // Called without a problem log, so an unusable header is warned about on each search
          // that reaches it.
          auto meta = loadCodexSessionMeta(file_path);
          if (!meta) {
            quirn::log::Debug(
                "findCodexSessions: Failed to load Codex session meta",
                {{"component", kComponent}, {"path", file_path}, {"error", meta.error()}});
            continue;
          }
          const std::string id(trimSpace(meta->Payload.ID));
          const std::string cwd = normalizeCodexPath(meta->Payload.CWD);
          // Tested before matching, because an empty folder would equal an empty project path in
          // sessionMatchesProject.
          if (cwd.empty()) {
            quirn::log::Debug("findCodexSessions: Session meta missing cwd",
                              {{"component", kComponent}, {"sessionID", id}, {"path", file_path}});
            continue;
          }
          if (!sessionMatchesProject(cwd, normalized, project_path)) continue;
          // The header's id was trimmed above but the target is compared as passed in. Since the
          // project is checked first, an id belonging to another project is not found.
          if (!target_session_id.empty() && id != target_session_id) continue;
          quirn::log::Debug(
              "findCodexSessions: Codex CLI session matched project",
              {{"component", kComponent}, {"sessionID", id}, {"sessionPath", file_path}});
          // `id` is a copy of its own, so moving the header out is harmless to it. Meta keeps the
          // id and folder as recorded, neither trimmed nor normalised.
          sessions.push_back(codexSessionInfo{
              id, file_path, std::make_shared<codexSessionMeta>(std::move(*meta))});
          if (!target_session_id.empty()) {
            quirn::log::Debug("findCodexSessions: Found target session, stopping search",
                              {{"component", kComponent}, {"sessionID", id}});
            return sessions;
          }
          if (stop_at_first) return sessions;
        }
      }
    }
  }
  // No match gives an empty list, not an error, for an unknown target id as well.
  return sessions;
}

}  // namespace tarnwick::codexcli
