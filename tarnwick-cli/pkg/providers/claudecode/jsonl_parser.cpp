/*
 * Turns the JSONL transcripts under a project folder into sessions, each a time-ordered list of
 * records. parseProjectSessionsInternal drives the stages: walk the folder, parse each file, drop
 * duplicate uuids, build trees from the parent links, merge trees that share a session id, then
 * sort each group into sessions_. Records are moved from stage to stage, so a stage's input must
 * not be used after the call. Unreadable files are left out, while an oversized line fails the
 * whole parse.
 */
#include "tarnwick-cli/pkg/providers/claudecode/jsonl_parser.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <queue>
#include <unordered_map>
#include <utility>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/providers/claudecode/record_fields.h"
#include "tarnwick-cli/pkg/providers/claudecode/tool_format.h"

namespace tarnwick::claudecode {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kComponent = "claudecode";
constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kReadBufferBytes = 64 * 1024;

// Searches the raw text of a line, not parsed JSON, so it also works on lines that would not
// parse. The value must have the 8-4-4-4-12 hex form. The object is built on first use and never
// deleted, so it stays usable until the process ends.
const RE2& SessionIDPattern() {
  static const RE2* const pattern = new RE2(
      "\"sessionId\"\\s*:\\s*\"([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-"
      "[0-9a-fA-F]{12})\"");
  return *pattern;
}

std::string BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string Elapsed(Clock::time_point since) {
  return formatDuration(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count());
}

// Reads a file line by line, lines of any length. Once a line grows past
// `keep_bytes` the rest of it is counted but not kept, so an oversized line
// cannot take the memory with it.
class LineReader {
 public:
  // Takes ownership of `fd`, which the destructor closes. Copying is deleted because two readers
  // would close the same descriptor.
  explicit LineReader(int fd) : fd_(fd), buffer_(kReadBufferBytes) {}
  ~LineReader() { ::close(fd_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its line feed into `line`, its full length into
  // `length`; false at the end of the file (an empty remainder is no line).
  // Fails with the errno of a failed read. Terminated() tells whether the
  // line read last ended with a line feed.
  quirn::Result<bool> Next(std::string& line, size_t& length, size_t keep_bytes) {
    line.clear();
    length = 0;
    for (;;) {
      if (pos_ == end_) {
        if (eof_) {
          terminated_ = false;
          // A last line without a line feed is still returned, once: the next call starts again at
          // length 0 and returns false here.
          return length > 0;
        }
        ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n < 0) {
          // A signal interrupted the read before any byte arrived, so nothing is lost by trying
          // again.
          if (errno == EINTR) continue;
          return quirn::Fail(quirn::base::SysError("read", errno));
        }
        pos_ = 0;
        end_ = static_cast<size_t>(n);
        if (n == 0) {
          // Goes round once more, so that the end is handled in one place, together with whatever
          // part of a line was already gathered.
          eof_ = true;
          continue;
        }
      }
      const char* begin = buffer_.data() + pos_;
      const size_t available = end_ - pos_;
      const void* newline = std::memchr(begin, '\n', available);
      const size_t chunk = newline != nullptr
                               ? static_cast<size_t>(static_cast<const char*>(newline) - begin)
                               : available;
      length += chunk;
      // `length` grows even when nothing more is kept. With keep_bytes 5, a line of 8 bytes leaves
      // 5 in `line` and 8 in `length`, which tells the caller that it was cut.
      if (line.size() < keep_bytes) line.append(begin, std::min(chunk, keep_bytes - line.size()));
      pos_ += chunk;
      if (newline != nullptr) {
        // Steps over the line feed, which is not counted. An empty line therefore returns true
        // with length 0, unlike the end of the file.
        ++pos_;
        terminated_ = true;
        return true;
      }
    }
  }

  bool Terminated() const { return terminated_; }

 private:
  int fd_;
  std::vector<char> buffer_;
  // The bytes from pos_ up to end_ are read but not yet handed out; when the two are equal the
  // buffer must be filled again.
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  bool terminated_ = true;
};

// The descriptor passes to the returned reader, and O_CLOEXEC keeps it out of programs started
// meanwhile. The ErrTranscriptUnreadable kind matters: by it parseProjectSessionsInternal knows to
// leave out this one file and go on.
quirn::Result<std::unique_ptr<LineReader>> OpenLines(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return quirn::Fail(quirn::WrapAs(ErrTranscriptUnreadable,
                                     quirn::base::PathError("open", path, errno),
                                     "failed to open file"));
  }
  return std::make_unique<LineReader>(fd);
}

}  // namespace

// Every non-folder entry ending ".jsonl" under `root`, depth-first with the
// entries of each folder in lexical order. Symbolic links are not followed
// into folders.
quirn::Result<std::vector<std::string>> WalkJSONLFiles(const std::string& root) {
  // One level of the walk: a folder, its sorted names and the next one to visit. The names are
  // read in full first, so no folder handle stays open while subfolders are walked, however deep
  // they go.
  struct Frame {
    std::string dir;
    std::vector<std::string> names;
    size_t next = 0;
  };
  auto list = [](const std::string& dir) -> quirn::Result<Frame> {
    struct Closer {
      void operator()(DIR* d) const { closedir(d); }
    };
    std::unique_ptr<DIR, Closer> folder(opendir(dir.c_str()));
    if (!folder) return quirn::Fail(quirn::base::PathError("open", dir, errno));
    Frame frame{dir, {}, 0};
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call so that an older value is not taken for a failure.
    errno = 0;
    while (const dirent* entry = readdir(folder.get())) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") frame.names.emplace_back(name);
      errno = 0;
    }
    if (errno != 0) return quirn::Fail(quirn::base::PathError("readdirent", dir, errno));
    std::sort(frame.names.begin(), frame.names.end());
    return frame;
  };

  struct stat root_info {};
  if (::lstat(root.c_str(), &root_info) != 0) {
    return quirn::Fail(quirn::base::PathError("lstat", root, errno));
  }
  std::vector<std::string> files;
  // A root that is no folder is its own only candidate. lstat reports a link itself, so a root
  // that links to a folder is not walked.
  if (!S_ISDIR(root_info.st_mode)) {
    if (root.ends_with(".jsonl")) files.push_back(root);
    return files;
  }
  std::vector<Frame> stack;
  QUIRN_ASSIGN_OR_RETURN(Frame first, list(root));
  stack.push_back(std::move(first));
  while (!stack.empty()) {
    // Taken afresh in each round, because pushing a subfolder can relocate the frames.
    Frame& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string& name = top.names[top.next++];
    std::string child = top.dir + "/" + name;
    struct stat info {};
    if (::lstat(child.c_str(), &info) != 0) {
      if (errno == ENOENT) continue;  // removed while we walked
      return quirn::Fail(quirn::base::PathError("lstat", child, errno));
    }
    if (S_ISDIR(info.st_mode)) {
      QUIRN_ASSIGN_OR_RETURN(Frame sub, list(child));
      stack.push_back(std::move(sub));  // `top` is not used after this
    } else if (name.ends_with(".jsonl")) {
      files.push_back(std::move(child));
    }
  }
  return files;
}

namespace {

std::string_view TimestampOf(const JSONLRecord& record) {
  return fields::TextOr(record.Data, "timestamp");
}

std::string_view UuidOf(const JSONLRecord& record) { return fields::TextOr(record.Data, "uuid"); }

// The parent link: absent or null is a root; any other value is kept as
// text (a non-text link names no record).
struct ParentLink {
  bool is_root = true;
  // Points into the record's Data, so it must not outlive it. With `is_root` false and no uuid
  // here, as for a parentUuid of 5, the record is neither root nor child, and buildDAGs leaves it
  // out.
  const std::string* uuid = nullptr;
};

ParentLink ParentOf(const JSONLRecord& record) {
  const json* parent = fields::Member(record.Data, "parentUuid");
  if (parent == nullptr) return {};
  return {false, parent->is_string() ? parent->get_ptr<const std::string*>() : nullptr};
}

// Wider than UuidOf, which wants text: a numeric uuid counts as present here.
bool HasNonNullUuid(const json& data) { return fields::Member(data, "uuid") != nullptr; }

}  // namespace

// Stops at the first line with a match, and that id decides for the whole file; ids on later lines
// are not looked at. An empty result means that no line has an id, which is not an error.
quirn::Result<std::string> extractSessionIDFromFile(const std::string& path) {
  QUIRN_ASSIGN_OR_RETURN(std::unique_ptr<LineReader> reader, OpenLines(path));
  std::string line;
  size_t length = 0;
  std::string id;
  for (;;) {
    quirn::Result<bool> more = reader->Next(line, length, std::numeric_limits<size_t>::max());
    if (!more) {
      return quirn::Fail(
          quirn::WrapAs(ErrTranscriptUnreadable, more.error(), "error reading file"));
    }
    if (!*more) return std::string();
    if (RE2::PartialMatch(line, SessionIDPattern(), &id)) return id;
  }
}

// Keeps the records in file order, on which the handling of summaries and side conversations
// depends: both look back to the last record with a uuid. A file that cannot be opened or read
// fails with ErrTranscriptUnreadable, an oversized line with a plain error, and the caller treats
// the two differently.
quirn::Result<std::vector<JSONLRecord>> JSONLParser::parseSessionFile(
    const std::string& path) const {
  quirn::log::Info("Parsing session file", {{"component", kComponent}, {"file", path}});
  QUIRN_ASSIGN_OR_RETURN(std::unique_ptr<LineReader> reader, OpenLines(path));
  const std::string base_name = BaseName(path);

  std::vector<JSONLRecord> records;
  // The last kept record with a non-null uuid: summaries and side
  // conversations attach to it.
  std::optional<size_t> last_with_uuid;
  std::string pending_summary;
  std::string line;
  size_t length = 0;
  int64_t line_number = 0;
  // Without the test, adding 1 to the largest size_t would wrap to 0, and no byte of any line
  // would be kept.
  const size_t keep_bytes = limits_.max_line_bytes == std::numeric_limits<size_t>::max()
                                ? limits_.max_line_bytes
                                : limits_.max_line_bytes + 1;
  for (;;) {
    quirn::Result<bool> more = reader->Next(line, length, keep_bytes);
    if (!more) {
      // `line_number` counts the lines already read, so the one that failed is the next.
      return quirn::Fail(quirn::WrapAs(ErrTranscriptUnreadable, more.error(),
                                       fmt::format("error reading line {}", line_number + 1)));
    }
    if (!*more) break;
    ++line_number;
    // Blank lines are skipped but counted, so that the numbers match the file.
    if (length == 0) continue;
    if (length > limits_.max_line_bytes) {
      const int64_t limit_mb = static_cast<int64_t>(limits_.max_line_bytes / kMiB);
      quirn::Error refused = quirn::Errorf(
          "line {} exceeds reasonable size limit ({} MB): refusing to process potentially "
          "malformed file",
          line_number, limit_mb);
      if (Report("oversized:" + path, refused.message())) {
        quirn::log::Warn("line exceeds reasonable size limit",
                         {{"component", kComponent},
                          {"lineNumber", line_number},
                          {"sizeMB", static_cast<int64_t>(length / kMiB)},
                          {"limitMB", limit_mb},
                          {"file", base_name}});
      }
      // Not an ErrTranscriptUnreadable, so the caller ends the whole parse and does not merely
      // leave this file out.
      return quirn::Fail(std::move(refused));
    }
    if (length > limits_.large_line_bytes) {
      quirn::log::Debug("processing large JSONL line",
                        {{"component", kComponent},
                         {"lineNumber", line_number},
                         {"sizeMB", static_cast<int64_t>(length / kMiB)},
                         {"file", base_name}});
    }

    quirn::Result<json> parsed = quirn::base::json::Parse(line);
    // A line such as [1,2] is valid JSON but no record. Turning it into an error sends it down the
    // same path as a corrupted line.
    if (parsed && !parsed->is_object()) {
      parsed =
          quirn::Fail(quirn::Errorf("cannot decode {} into a JSON object", parsed->type_name()));
    }
    if (!parsed) {
      // Only a line that failed to parse gets here, so a complete last record that merely lacks
      // its line feed is still kept.
      if (!reader->Terminated()) {
        // Claude Code is still writing it; the next change reads it whole.
        quirn::log::Debug("Skipping incomplete final JSONL line",
                          {{"component", kComponent}, {"file", base_name}, {"line", line_number}});
      } else if (Report(fmt::format("corrupted:{}:{}", path, line_number),
                        parsed.error().message())) {
        quirn::log::Warn("Skipping corrupted JSONL line", {{"component", kComponent},
                                                           {"file", base_name},
                                                           {"line", line_number},
                                                           {"error", parsed.error()}});
      }
      continue;
    }
    json data = std::move(*parsed);

    // A summary line never becomes a record. It is attached to the last record with a uuid,
    // replacing a summary already there, or waits in `pending_summary` until the first record
    // comes; if several wait, the last one wins.
    if (fields::TextOr(data, "type") == "summary") {
      if (last_with_uuid) {
        records[*last_with_uuid].Data["summary"] = std::move(data);
      } else if (const std::string* summary = fields::Text(data, "summary")) {
        pending_summary = *summary;
      }
      continue;
    }

    // A side conversation that starts without a parent is hung under the last record with a uuid,
    // so that buildDAGs puts it in that record's tree. After u1 and u2, such a record gets the
    // parentUuid "u2". With no earlier record to link to, it stays a root.
    if (fields::IsTrue(data, "isSidechain") && fields::Member(data, "parentUuid") == nullptr &&
        last_with_uuid) {
      if (const std::string* previous = fields::Text(records[*last_with_uuid].Data, "uuid")) {
        data["parentUuid"] = *previous;
      }
    }
    if (!pending_summary.empty()) {
      // Wrapped in an object so that the text is found under summary.summary, just as when a whole
      // summary line is attached above.
      data["summary"] = json{{"summary", pending_summary}};
    }
    pending_summary.clear();

    const bool has_uuid = HasNonNullUuid(data);
    records.push_back(JSONLRecord{std::move(data), path, line_number});
    // An index and not a pointer, because a later push_back can move the records.
    if (has_uuid) last_with_uuid = records.size() - 1;
  }
  // Reached only when no line was over the limit, so an earlier oversized entry for this file no
  // longer holds.
  Clear("oversized:" + path);
  return records;
}

// Keeps one record for each uuid, the one with the earliest timestamp, and returns them in
// timestamp order. If a1 comes with 10:00:05 and later with 10:00:01, the second takes the place
// of the first; on equal timestamps the first one met stays. Records without a text uuid are
// dropped. Timestamps are compared as text, which is time order only while they share one format.
std::vector<JSONLRecord> eliminateDuplicates(std::vector<JSONLRecord> records) {
  std::vector<JSONLRecord> kept;
  kept.reserve(records.size());
  std::unordered_map<std::string, size_t> index;
  index.reserve(records.size());
  for (JSONLRecord& record : records) {
    const std::string_view uuid = UuidOf(record);
    if (uuid.empty()) continue;
    // kept.size() is the slot the record takes if its uuid is new; otherwise `it` leads to the
    // slot of the earlier one.
    auto [it, inserted] = index.try_emplace(std::string(uuid), kept.size());
    if (inserted) {
      kept.push_back(std::move(record));
      continue;
    }
    JSONLRecord& old = kept[it->second];
    const std::string_view new_timestamp = TimestampOf(record);
    const std::string_view old_timestamp = TimestampOf(old);
    if (new_timestamp < old_timestamp) {
      quirn::log::Debug("eliminateDuplicates: Duplicate uuid - keeping newer timestamp",
                        {{"component", kComponent},
                         {"uuid", it->first},
                         {"newTimestamp", new_timestamp},
                         {"oldTimestamp", old_timestamp}});
      // Overwrites the slot in place, so the positions in `index` stay right. The two timestamp
      // views must not be read after this.
      old = std::move(record);
    } else if (new_timestamp != old_timestamp) {
      quirn::log::Debug("eliminateDuplicates: Duplicate uuid - keeping older timestamp",
                        {{"component", kComponent},
                         {"uuid", it->first},
                         {"oldTimestamp", old_timestamp},
                         {"newTimestamp", new_timestamp}});
    }
  }
  // Keys are read once up front: looking them up in every comparison costs
  // more than the sort itself.
  std::vector<std::string_view> timestamps(kept.size());
  std::vector<size_t> order(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    timestamps[i] = TimestampOf(kept[i]);
    order[i] = i;
  }
  // Sorts positions, not records, so each record is moved just once, afterwards, when the views
  // into `kept` are no longer needed. Ties keep the order in which their uuids were first met.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return timestamps[a] < timestamps[b]; });
  std::vector<JSONLRecord> sorted;
  sorted.reserve(kept.size());
  for (const size_t i : order) sorted.push_back(std::move(kept[i]));
  return sorted;
}

// Returns one tree for each root, parents before their children. Given u1 without a parent, a1
// under u1, a2 under a1 and b1 under an absent x9, the result is the single tree u1, a1, a2.
// Nothing leads from a root to b1, so it is left out, as are records that form a cycle. Expects
// unique uuids, as eliminateDuplicates leaves them.
std::vector<std::vector<JSONLRecord>> buildDAGs(std::vector<JSONLRecord> records) {
  // Children of each uuid, in timestamp order (ties in input order).
  std::unordered_map<std::string_view, std::vector<size_t>> children;
  std::vector<size_t> roots;
  for (size_t i = 0; i < records.size(); ++i) {
    const ParentLink parent = ParentOf(records[i]);
    if (parent.is_root) {
      roots.push_back(i);
    } else if (parent.uuid != nullptr) {
      children[*parent.uuid].push_back(i);
    }
  }
  std::vector<std::string_view> timestamps(records.size());
  for (size_t i = 0; i < records.size(); ++i) timestamps[i] = TimestampOf(records[i]);
  for (auto& [uuid, list] : children) {
    std::stable_sort(list.begin(), list.end(),
                     [&](size_t a, size_t b) { return timestamps[a] < timestamps[b]; });
  }

  // Every record has one parent link, so a record belongs to at most one
  // tree; one visited mark for all trees also stops cycles.
  std::vector<bool> visited(records.size(), false);
  std::vector<std::vector<size_t>> trees;
  std::vector<size_t> stack;
  for (const size_t root : roots) {
    std::vector<size_t> tree;
    stack.assign(1, root);
    while (!stack.empty()) {
      const size_t node = stack.back();
      stack.pop_back();
      // A root without a text uuid is passed over here, which leaves its tree empty, and empty
      // trees are not returned.
      if (visited[node] || !fields::Text(records[node].Data, "uuid")) continue;
      visited[node] = true;
      tree.push_back(node);
      auto it = children.find(UuidOf(records[node]));
      if (it == children.end()) continue;
      // Pushed in reverse, so the earliest child is walked first.
      for (auto child = it->second.rbegin(); child != it->second.rend(); ++child) {
        if (!visited[*child]) stack.push_back(*child);
      }
    }
    if (!tree.empty()) trees.push_back(std::move(tree));
  }

  // Moving the records out last keeps the uuid views above valid while they are used.
  children.clear();
  std::vector<std::vector<JSONLRecord>> dags;
  dags.reserve(trees.size());
  for (const std::vector<size_t>& tree : trees) {
    std::vector<JSONLRecord> dag;
    dag.reserve(tree.size());
    // A node is in one tree at most, so no record is moved out twice.
    for (const size_t node : tree) dag.push_back(std::move(records[node]));
    dags.push_back(std::move(dag));
  }
  return dags;
}

// Joins trees under the first non-empty sessionId found in each. Trees with the ids A, B, A give
// two groups, A with the records of both its trees and then B. Joined records are only appended,
// so a group is out of time order until sortFlattened has run.
std::vector<std::vector<JSONLRecord>> mergeDagsWithSameSessionId(
    std::vector<std::vector<JSONLRecord>> dags) {
  // These three run in parallel: a push to one needs a push to the others. `by_key` holds
  // positions in them.
  std::vector<std::vector<JSONLRecord>> groups;
  std::vector<std::string> group_keys;
  std::vector<size_t> group_counts;
  std::unordered_map<std::string, size_t> by_key;
  for (std::vector<JSONLRecord>& dag : dags) {
    std::string key;
    for (const JSONLRecord& record : dag) {
      const std::string_view session_id = fields::TextOr(record.Data, "sessionId");
      if (!session_id.empty()) {
        key = session_id;
        break;
      }
    }
    if (key.empty()) {
      // Never merged; skipped later for want of a session id.
      groups.push_back(std::move(dag));
      group_keys.emplace_back();
      group_counts.push_back(1);
      continue;
    }
    auto [it, inserted] = by_key.try_emplace(key, groups.size());
    if (inserted) {
      groups.push_back(std::move(dag));
      group_keys.push_back(key);
      group_counts.push_back(1);
      continue;
    }
    std::vector<JSONLRecord>& group = groups[it->second];
    group.insert(group.end(), std::make_move_iterator(dag.begin()),
                 std::make_move_iterator(dag.end()));
    ++group_counts[it->second];
  }
  for (size_t i = 0; i < groups.size(); ++i) {
    if (group_counts[i] > 1) {
      quirn::log::Debug("Merging multiple DAGs for session",
                        {{"component", kComponent},
                         {"sessionId", group_keys[i]},
                         {"dagCount", static_cast<int64_t>(group_counts[i])}});
    }
  }
  return groups;
}

// Reorders the records in place by timestamp. Parent links count only among equal timestamps: a
// parent with a later timestamp than its child still comes after it.
void sortFlattened(std::vector<JSONLRecord>& records) {
  // Sorting by (timestamp, uuid) first keeps the comparison a strict order;
  // parents are then moved before their children inside each run of equal
  // timestamps, which a pairwise parent test alone could not do consistently.
  std::vector<size_t> order(records.size());
  std::vector<std::string_view> timestamps(records.size());
  std::vector<std::string_view> uuids(records.size());
  for (size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
    timestamps[i] = TimestampOf(records[i]);
    uuids[i] = UuidOf(records[i]);
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (timestamps[a] != timestamps[b]) return timestamps[a] < timestamps[b];
    return uuids[a] < uuids[b];
  });

  std::vector<size_t> sorted;
  sorted.reserve(order.size());
  size_t run_begin = 0;
  while (run_begin < order.size()) {
    // Finds the run of equal timestamps from run_begin up to, but not including, run_end. A run of
    // one needs no parent check.
    size_t run_end = run_begin + 1;
    const std::string_view timestamp = timestamps[order[run_begin]];
    while (run_end < order.size() && timestamps[order[run_end]] == timestamp) ++run_end;
    const size_t run_size = run_end - run_begin;
    if (run_size == 1) {
      sorted.push_back(order[run_begin]);
      run_begin = run_end;
      continue;
    }
    // Kahn's order within the run; among the records that are free to go,
    // the smallest uuid (the earliest run position) goes first.
    std::unordered_map<std::string_view, size_t> position;
    // Positions are relative to the start of the run, and a smaller one means a smaller uuid.
    for (size_t i = 0; i < run_size; ++i) position.emplace(uuids[order[run_begin + i]], i);
    std::vector<std::vector<size_t>> below(run_size);
    // How many parents must still be placed before a record may go: 0 or 1, since a record has one
    // parent link.
    std::vector<size_t> waiting(run_size, 0);
    for (size_t i = 0; i < run_size; ++i) {
      const ParentLink parent = ParentOf(records[order[run_begin + i]]);
      if (parent.uuid == nullptr) continue;
      auto it = position.find(*parent.uuid);
      // A parent outside the run was settled by its timestamp, and a record naming itself must not
      // wait for itself.
      if (it == position.end() || it->second == i) continue;
      below[it->second].push_back(i);
      ++waiting[i];
    }
    // For a0 under u1 at the same timestamp, uuid order alone would put a0 first. But a0 waits
    // with count 1, so only u1 is ready; placing it brings a0 down to 0 and into the queue, which
    // gives u1, a0.
    std::priority_queue<size_t, std::vector<size_t>, std::greater<>> ready;
    for (size_t i = 0; i < run_size; ++i) {
      if (waiting[i] == 0) ready.push(i);
    }
    std::vector<bool> placed(run_size, false);
    size_t placed_count = 0;
    while (placed_count < run_size) {
      if (ready.empty()) {
        // A cycle of parent links: the rest keeps its uuid order.
        for (size_t i = 0; i < run_size; ++i) {
          if (!placed[i]) ready.push(i);
          // Zero for the whole run keeps the loop below from queueing a child a second time, or
          // counting an unsigned value down past 0. Two records that name each other both start at
          // 1, are both queued here, and come out in uuid order.
          waiting[i] = 0;
        }
      }
      const size_t i = ready.top();
      ready.pop();
      if (placed[i]) continue;
      placed[i] = true;
      ++placed_count;
      sorted.push_back(order[run_begin + i]);
      for (const size_t child : below[i]) {
        if (waiting[child] > 0 && --waiting[child] == 0) ready.push(child);
      }
    }
    run_begin = run_end;
  }

  std::vector<JSONLRecord> out;
  out.reserve(records.size());
  // Records are moved only now, because the timestamp, uuid and parent views used above point into
  // them.
  for (const size_t i : sorted) out.push_back(std::move(records[i]));
  records = std::move(out);
}

// Replaces sessions_, which is cleared first, so after a failure it is empty and does not hold old
// results. An empty `target_session_id` takes every file; otherwise only files whose first session
// id equals it are parsed in full.
quirn::Status JSONLParser::parseProjectSessionsInternal(const std::string& project_dir,
                                                        std::string_view target_session_id,
                                                        const spi::ProgressCallback& progress) {
  sessions_.clear();
  const Clock::time_point start = Clock::now();
  quirn::log::Info("ParseProjectSessions: Starting JSONL parsing", {{"component", kComponent}});

  quirn::Result<std::vector<std::string>> walked = WalkJSONLFiles(project_dir);
  if (!walked) {
    return quirn::Fail(
        quirn::Wrapf(walked.error(), "failed to scan project directory {}", project_dir));
  }
  // A file that cannot be read is left out, so that one broken link or
  // unreadable transcript does not keep every other session from delivery.
  auto leave_out = [&](const std::string& file, const quirn::Error& err) {
    // The innermost cause names the state (gone, no permission, a folder),
    // whichever step met it.
    const quirn::Error* cause = &err;
    while (cause->cause() != nullptr) cause = cause->cause();
    if (Report("unreadable:" + file, cause->message())) {
      quirn::log::Warn("ParseProjectSessions: Leaving out unreadable file",
                       {{"component", kComponent}, {"file", file}, {"error", err}});
    }
  };
  std::vector<std::string> files;
  for (std::string& file : *walked) {
    if (!target_session_id.empty()) {
      quirn::Result<std::string> id = extractSessionIDFromFile(file);
      if (!id) {
        leave_out(file, id.error());
        continue;
      }
      if (*id != target_session_id) {
        // Looking for the id showed that the file can be read, so an earlier unreadable entry is
        // lifted although the file is not used.
        Clear("unreadable:" + file);
        continue;
      }
    }
    files.push_back(std::move(file));
  }
  quirn::log::Info("ParseProjectSessions: Found JSONL files",
                   {{"component", kComponent}, {"count", static_cast<int64_t>(files.size())}});

  std::vector<JSONLRecord> all;
  for (size_t i = 0; i < files.size(); ++i) {
    quirn::Result<std::vector<JSONLRecord>> records = parseSessionFile(files[i]);
    // Only this kind of failure is tolerated. Any other, such as an oversized line, ends the parse
    // with no sessions.
    if (!records && records.error().Is(ErrTranscriptUnreadable)) {
      leave_out(files[i], records.error());
    } else if (!records) {
      return quirn::Fail(quirn::Wrapf(records.error(), "failed to parse file {}", files[i]));
    } else {
      Clear("unreadable:" + files[i]);
      // The first batch is taken over whole, which saves moving its records one by one.
      if (all.empty()) {
        all = std::move(*records);
      } else {
        all.insert(all.end(), std::make_move_iterator(records->begin()),
                   std::make_move_iterator(records->end()));
      }
    }
    // Called for files left out as well, so the count always reaches the total: with three files,
    // 1, 2 and 3 of 3. With a target id, the total covers only the matching files.
    if (progress) progress(static_cast<int>(i + 1), static_cast<int>(files.size()));
  }
  const std::string scan_duration = Elapsed(start);
  quirn::log::Info("ParseProjectSessions: File scanning completed",
                   {{"component", kComponent},
                    {"duration", scan_duration},
                    {"records", static_cast<int64_t>(all.size())}});

  Clock::time_point step = Clock::now();
  quirn::log::Debug("ParseProjectSessions: Eliminating duplicates",
                    {{"component", kComponent}, {"records", static_cast<int64_t>(all.size())}});
  std::vector<JSONLRecord> unique = eliminateDuplicates(std::move(all));
  quirn::log::Debug(
      "ParseProjectSessions: After deduplication",
      {{"component", kComponent}, {"uniqueRecords", static_cast<int64_t>(unique.size())}});
  const std::string dedup_duration = Elapsed(step);
  quirn::log::Debug("ParseProjectSessions: Deduplication completed",
                    {{"component", kComponent}, {"duration", dedup_duration}});

  step = Clock::now();
  quirn::log::Debug("ParseProjectSessions: Building DAGs", {{"component", kComponent}});
  std::vector<std::vector<JSONLRecord>> dags = buildDAGs(std::move(unique));
  const size_t dag_count = dags.size();
  quirn::log::Debug("ParseProjectSessions: DAG building completed",
                    {{"component", kComponent},
                     {"duration", Elapsed(step)},
                     {"dagCount", static_cast<int64_t>(dag_count)}});
  const Clock::time_point merge_start = Clock::now();
  std::vector<std::vector<JSONLRecord>> groups = mergeDagsWithSameSessionId(std::move(dags));
  quirn::log::Debug("ParseProjectSessions: DAG merging completed",
                    {{"component", kComponent},
                     {"duration", Elapsed(merge_start)},
                     {"beforeCount", static_cast<int64_t>(dag_count)},
                     {"afterCount", static_cast<int64_t>(groups.size())}});
  // `step` was last set before buildDAGs, so this time covers both building and merging.
  const std::string dag_duration = Elapsed(step);

  step = Clock::now();
  for (std::vector<JSONLRecord>& group : groups) {
    // Sorted before the id is read, so the id comes from the earliest record that has one.
    sortFlattened(group);
    std::string session_id;
    for (const JSONLRecord& record : group) {
      if (const std::string* id = fields::Text(record.Data, "sessionId")) {
        session_id = *id;
        break;
      }
    }
    if (session_id.empty()) {
      quirn::log::Debug("Skipping DAG with no valid sessionId", {{"component", kComponent}});
      continue;
    }
    quirn::log::Debug("Creating session",
                      {{"component", kComponent},
                       {"sessionId", session_id},
                       {"rootTimestamp", group.empty() ? "" : TimestampOf(group.front())},
                       {"recordCount", static_cast<int64_t>(group.size())}});
    sessions_.push_back(Session{std::move(session_id), std::move(group)});
  }
  const std::string flatten_duration = Elapsed(step);
  quirn::log::Debug("ParseProjectSessions: Flattening completed",
                    {{"component", kComponent}, {"duration", flatten_duration}});
  quirn::log::Info("ParseProjectSessions: Completed parsing",
                   {{"component", kComponent},
                    {"sessions", static_cast<int64_t>(sessions_.size())},
                    {"duration", Elapsed(start)}});
  quirn::log::Debug("ParseProjectSessions: Performance breakdown", {{"component", kComponent},
                                                                    {"scan", scan_duration},
                                                                    {"dedup", dedup_duration},
                                                                    {"dag", dag_duration},
                                                                    {"flatten", flatten_duration}});
  return quirn::Ok();
}

// Tells the caller whether to log the problem. Without a `problems_` store the answer is always
// yes, so a lasting problem is logged on every parse.
bool JSONLParser::Report(std::string_view subject, std::string_view problem) const {
  return problems_ == nullptr || problems_->Report(subject, problem);
}

void JSONLParser::Clear(std::string_view subject) const {
  if (problems_ != nullptr) problems_->Clear(subject);
}

quirn::Status JSONLParser::ParseSingleSession(const std::string& project_dir,
                                              const std::string& session_id) {
  QUIRN_RETURN_IF_ERROR(parseProjectSessionsInternal(project_dir, session_id, {}));
  // Files are chosen by their first session id but can hold records of other sessions too, and
  // those become sessions of their own. They are removed here, so that just the requested one is
  // left.
  std::erase_if(sessions_, [&](const Session& s) { return s.SessionUuid != session_id; });
  if (sessions_.empty()) {
    return quirn::Fail(
        quirn::Error(ErrNoSessionForUUID, fmt::format("no session found for UUID {}", session_id)));
  }
  return quirn::Ok();
}

}  // namespace tarnwick::claudecode
