/*
 * Turns a droid session log, one JSON record per line, into an fdSession full of blocks or into a
 * small fdSessionMetadata. scanSession opens the file, has a Parse built and feeds it line by
 * line; Parse::Line decodes each record by its type, and Finish or FinishMetadata settles the
 * identity fields after the last line. Both modes share Line, but the metadata mode drops blocks
 * and raw text and stops decoding most lines once its answers are fixed. A broken record is logged
 * or passed over and the scan goes on, while a failure to open or read the file ends the parse.
 */
#include "tarnwick-cli/pkg/providers/droidcli/parser.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/json_record.h"
#include "pkg/base/strings.h"
#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/providers/droidcli/scan.h"
#include "tarnwick-cli/pkg/spi/slug.h"

namespace tarnwick::droidcli {
namespace {

namespace json = quirn::base::json;
using json::Json;
constexpr std::string_view kComponent = "droidcli";

// (?s) lets the dot match line breaks, and the lazy ".*?" stops at the first closing tag, so text
// between two reminders survives. The expression is compiled once, on first use, and kept for the
// life of the process.
const RE2& systemReminder() {
  static const RE2* const kExpr = new RE2("(?s)<system-reminder>.*?</system-reminder>");
  return *kExpr;
}

// Changes only the letters A to Z; other bytes, such as those of UTF-8 sequences, pass through
// untouched and no locale is involved.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string baseName(const std::string& p) {
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The member `key` of an object, which must be an object itself when
// present; null when missing or JSON null.
quirn::Result<const Json*> objectMember(const json::RecordReader& reader, std::string_view key) {
  const Json* member = reader.Member(key);
  if (member == nullptr) return static_cast<const Json*>(nullptr);
  if (!member->is_object()) return quirn::Failf("{}: not an object", key);
  return member;
}

// The raw members of `text` when it holds an object; empty otherwise.
std::vector<json::RawMember> rawMembersOf(std::string_view text) {
  if (text.empty() || text.front() != '{') return {};
  // Text that cannot be split is treated like a non-object, so decoding carries on without raw
  // values instead of failing.
  return json::RawMembers(text).value_or(std::vector<json::RawMember>{});
}

std::string rawOf(const std::vector<json::RawMember>& members, std::string_view key) {
  const std::string_view* raw = json::FindRaw(members, key);
  return raw != nullptr ? std::string(*raw) : std::string();
}

// A null part gives a payload with a blank Type, which HandleMessage ignores. Any other non-object
// is an error, and through decodeMessage it rejects the whole message, not just this part.
quirn::Result<contentPayload> decodeContentPayload(const Json& part, std::string_view raw_text) {
  contentPayload out;
  if (part.is_null()) return out;
  if (!part.is_object()) return quirn::Failf("content: not an object");
  json::RecordReader reader(part);
  reader.Text("type", out.Type);
  reader.Text("text", out.Text);
  reader.Text("thinking", out.Thinking);
  reader.Text("id", out.ID);
  reader.Text("name", out.Name);
  reader.Text("tool_use_id", out.ToolUseID);
  reader.Flag("is_error", out.IsError);
  reader.Text("riskLevel", out.RiskLevel);
  reader.Text("riskLevelReason", out.RiskLevelReason);
  if (reader.error()) return quirn::Fail(*reader.error());
  // The raw values only where a part carries them.
  if (json::Find(part, "input") != nullptr || json::Find(part, "content") != nullptr) {
    const std::vector<json::RawMember> members = rawMembersOf(raw_text);
    out.Input = rawOf(members, "input");
    out.Content = rawOf(members, "content");
    // The raw text of the line is preferred. Encoding the decoded value again is the way out when
    // raw_text was empty or could not be split, so a part that has an input does not lose it.
    if (out.Input.empty() && json::Find(part, "input") != nullptr) {
      out.Input = json::Encode(*json::Find(part, "input"));
    }
    if (out.Content.empty() && json::Find(part, "content") != nullptr) {
      out.Content = json::Encode(*json::Find(part, "content"));
    }
    // A result's text comes from the value decoded with the line: decoding
    // its raw text again would parse the largest part of a session twice.
    if (out.Type == "tool_result") {
      if (const Json* content = json::Find(part, "content")) {
        out.ContentText = decodeContentValue(*content, out.Content);
      }
    }
  }
  return out;
}

// `record` must be the decoded form of `line`: values are read from the first, raw text is cut
// from the second.
quirn::Result<messageEvent> decodeMessage(const Json& record, std::string_view line) {
  messageEvent out;
  json::RecordReader reader(record);
  reader.Text("type", out.Type);
  reader.Text("id", out.ID);
  reader.Text("timestamp", out.Timestamp);
  if (reader.error()) return quirn::Fail(*reader.error());
  const std::vector<json::RawMember> top = rawMembersOf(line);
  out.Metadata = rawOf(top, "metadata");
  QUIRN_ASSIGN_OR_RETURN(const Json* message, objectMember(reader, "message"));
  // An event without a message has no parts and yields no block, but its timestamp still counts in
  // Parse::Line.
  if (message == nullptr) return out;
  json::RecordReader inner(*message);
  inner.Text("role", out.Message.Role);
  inner.Text("model", out.Message.Model);
  if (inner.error()) return quirn::Fail(*inner.error());
  const Json* content = inner.Member("content");
  if (content == nullptr) return out;
  if (!content->is_array()) return quirn::Failf("content: not a list");
  std::vector<std::string_view> raw_parts;
  // The raw text is peeled in steps: line, "message", "content", then its elements. If a step
  // finds nothing, raw_parts stays empty and decodeContentPayload encodes the decoded values
  // instead.
  if (const std::string_view* raw_message = json::FindRaw(top, "message")) {
    const std::vector<json::RawMember> message_members = rawMembersOf(*raw_message);
    if (const std::string_view* raw_content = json::FindRaw(message_members, "content")) {
      raw_parts = json::RawElements(*raw_content).value_or(std::vector<std::string_view>{});
    }
  }
  out.Message.Content.reserve(content->size());
  for (size_t i = 0; i < content->size(); ++i) {
    // Raw and decoded parts are paired by index, so part 2 of the list gets raw_parts[2]; past the
    // end it gets an empty view.
    const std::string_view raw = i < raw_parts.size() ? raw_parts[i] : std::string_view();
    QUIRN_ASSIGN_OR_RETURN(contentPayload part, decodeContentPayload((*content)[i], raw));
    out.Message.Content.push_back(std::move(part));
  }
  return out;
}

// Reads the fields both from the top level and from a nested "session" object, without choosing
// between them; Parse::Line ranks them when it fills the session.
quirn::Result<sessionStartEvent> decodeStart(const Json& record) {
  sessionStartEvent out;
  json::RecordReader reader(record);
  reader.Text("type", out.Type);
  reader.Text("timestamp", out.Timestamp);
  reader.Text("id", out.ID);
  reader.Text("title", out.Title);
  reader.Text("sessionTitle", out.SessionTitle);
  reader.Text("created_at", out.CreatedAt);
  reader.Text("cwd", out.CWD);
  reader.Text("workspace_root", out.WorkspaceRoot);
  if (reader.error()) return quirn::Fail(*reader.error());
  QUIRN_ASSIGN_OR_RETURN(const Json* session, objectMember(reader, "session"));
  if (session != nullptr) {
    json::RecordReader inner(*session);
    inner.Text("id", out.Session.ID);
    inner.Text("title", out.Session.Title);
    inner.Text("created_at", out.Session.CreatedAt);
    inner.Text("cwd", out.Session.CWD);
    inner.Text("workspace_root", out.Session.WorkspaceRoot);
    if (inner.error()) return quirn::Fail(*inner.error());
  }
  return out;
}

// "1. [in_progress] Inspect repository": one item per line, its status in
// the brackets (none without them), the numbering dropped.
std::vector<fdTodoItem> todosFromText(std::string_view text) {
  std::vector<fdTodoItem> items;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = trimSpace(text.substr(0, end));
    // On a last line without a line break `end` is npos, so the whole remainder is removed and the
    // loop ends.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    // Digits count as numbering only when '.' or ')' follows: "2) [done] Run tests" becomes
    // "[done] Run tests", while "3 files" keeps its digit.
    if (digits > 0 && digits < line.size() && (line[digits] == '.' || line[digits] == ')')) {
      line = trimSpace(line.substr(digits + 1));
    } else if (line.starts_with("- ") || line.starts_with("* ")) {
      line = trimSpace(line.substr(2));
    }
    if (line.empty()) continue;
    fdTodoItem item;
    if (line.front() == '[') {
      // Without a closing bracket the line is kept whole as the description and the status stays
      // blank.
      if (const size_t close = line.find(']'); close != std::string_view::npos) {
        item.Status = std::string(trimSpace(line.substr(1, close - 1)));
        line = trimSpace(line.substr(close + 1));
      }
    }
    item.Description = std::string(line);
    items.push_back(std::move(item));
  }
  return items;
}

// The todo list in any of the forms Droid writes: a list of items (with
// "description", or "content" as Droid writes today), the list as text, or
// either of those under "todos" of an object.
quirn::Status readTodos(const Json& todos, std::vector<fdTodoItem>& out) {
  if (todos.is_string()) {
    out = todosFromText(todos.get_ref<const std::string&>());
    return quirn::Ok();
  }
  if (todos.is_object()) {
    const Json* inner = json::Find(todos, "todos");
    if (inner == nullptr || inner->is_null()) return quirn::Ok();
    // Refusing an object here limits the recursion to one level, since the inner value can then
    // only be text, a list or something rejected.
    if (inner->is_object()) return quirn::Failf("todos: not a list");
    return readTodos(*inner, out);
  }
  if (!todos.is_array()) return quirn::Failf("todos: not a list");
  for (const Json& item : todos) {
    fdTodoItem todo;
    if (!item.is_null()) {
      if (!item.is_object()) return quirn::Failf("todos: not an object");
      json::RecordReader fields(item);
      fields.Text("description", todo.Description);
      // "content" is read only when the description is blank, so an item carrying both keeps its
      // description.
      if (trimSpace(todo.Description).empty()) fields.Text("content", todo.Description);
      fields.Text("status", todo.Status);
      if (fields.error()) return quirn::Fail(*fields.error());
    }
    out.push_back(std::move(todo));
  }
  return quirn::Ok();
}

quirn::Result<todoEvent> decodeTodo(const Json& record) {
  todoEvent out;
  json::RecordReader reader(record);
  reader.Text("type", out.Type);
  reader.Text("timestamp", out.Timestamp);
  if (reader.error()) return quirn::Fail(*reader.error());
  const Json* todos = reader.Member("todos");
  if (todos == nullptr) return out;
  QUIRN_RETURN_IF_ERROR(readTodos(*todos, out.Todos));
  return out;
}

// The summary as the record holds it: {"title", "body"} under "summary", or,
// as Droid writes today, the text under "summaryText".
quirn::Result<compactionEvent> decodeCompaction(const Json& record) {
  compactionEvent out;
  json::RecordReader reader(record);
  reader.Text("type", out.Type);
  reader.Text("timestamp", out.Timestamp);
  if (reader.error()) return quirn::Fail(*reader.error());
  // A plain text summary becomes the body with a blank title. Anything else must be an object, or
  // be missing or null; a number, for instance, fails the record.
  if (const Json* summary = reader.Member("summary"); summary != nullptr && summary->is_string()) {
    out.Summary.Body = summary->get<std::string>();
  } else {
    QUIRN_ASSIGN_OR_RETURN(const Json* object, objectMember(reader, "summary"));
    if (object != nullptr) {
      json::RecordReader fields(*object);
      fields.Text("title", out.Summary.Title);
      fields.Text("body", out.Summary.Body);
      if (fields.error()) return quirn::Fail(*fields.error());
    }
  }
  // "summaryText" only steps in for a blank body, and is ignored when it is not text.
  if (trimSpace(out.Summary.Body).empty()) {
    if (const Json* text = reader.Member("summaryText"); text != nullptr && text->is_string()) {
      out.Summary.Body = text->get<std::string>();
    }
  }
  return out;
}

// The record's type, from a decoded line.
quirn::Result<std::string> envelopeType(const Json& record) {
  // Null and a missing type both give "", which matches no branch in Parse::Line, so the record
  // passes silently. A non-object or a type that is not text is an error, and the line is then
  // handled as corrupted.
  if (record.is_null()) return std::string();
  if (!record.is_object())
    return quirn::Failf("json: cannot read {} as a record", record.type_name());
  const Json* type = json::Find(record, "type");
  if (type == nullptr || type->is_null()) return std::string();
  if (!type->is_string()) return quirn::Failf("type: not a text");
  return type->get<std::string>();
}

// Whether `line` holds `needle`: memchr for the needle's byte at `anchor`
// (one rare in prose), then a compare; glibc's memmem is several times slower.
bool holds(std::string_view line, std::string_view needle, size_t anchor) {
  const char* const begin = line.data();
  const char* const end = begin + line.size();
  for (const char* p = begin;
       (p = static_cast<const char*>(std::memchr(p, needle[anchor], end - p))) != nullptr; ++p) {
    const size_t at = static_cast<size_t>(p - begin);
    // The first test keeps `at - anchor` from wrapping below zero. With "session_start" and anchor
    // 7, a '_' at index 9 compares from index 2, and one at index 3 is passed over. Near the
    // line's end substr returns fewer bytes, which simply compare unequal.
    if (at >= anchor && line.substr(at - anchor, needle.size()) == needle) return true;
  }
  return false;
}

// Whether `line` can hold a session_start record: its type is written as it
// reads or with an escaped character.
bool mayHoldSessionStart(std::string_view line) {
  return holds(line, "session_start", 7) || holds(line, "\\u", 0);
}

// The working state of one parse. With `metadata`, blocks and raw lines are
// not kept, only what fdSessionMetadata needs of them.
class Parse {
 public:
  // `path` is kept as a reference and `metadata` as a pointer, so both must outlive the Parse. A
  // null `metadata` selects the full mode; `problems` may be null too.
  Parse(const std::string& path, log::ProblemLog* problems, size_t size_hint,
        fdSessionMetadata* metadata = nullptr)
      : path_(path), file_(baseName(path)), problems_(problems), metadata_(metadata) {
    if (metadata_ != nullptr) return;
    session_.Blocks.reserve(64);
    // The raw lines come to nearly the whole file: one allocation, not a
    // copy at every doubling.
    raw_.reserve(size_hint);
  }

  // Returns Ok on every path, so no single record can stop the scan. `terminated` is false for a
  // last line still lacking its line break.
  quirn::Status Line(int number, std::string_view line, bool terminated) {
    if (metadata_ == nullptr) {
      // This comes before any check, so RawData also keeps blank, corrupted and incomplete lines,
      // and the last one gains a line break if it had none.
      raw_.append(line);
      raw_.push_back('\n');
    } else if (MetadataSettled() && !mayHoldSessionStart(line)) {
      // Most of a session: nothing in it can change the metadata any more.
      return quirn::Ok();
    }
    const std::string_view trimmed = trimSpace(line);
    if (trimmed.empty()) return quirn::Ok();
    auto record = json::Parse(trimmed);
    // A line that is not JSON and JSON that is no record are folded into one result, so the branch
    // below treats them alike.
    quirn::Result<std::string> type =
        record ? envelopeType(*record) : quirn::Result<std::string>(quirn::Fail(record.error()));
    // Only an unterminated line that fails to decode is put off; one that already decodes is used
    // like any other.
    if (!type) {
      if (!terminated) {
        // Droid is still appending this record; the next change reads it whole.
        quirn::log::Debug("droidcli: skipping incomplete final JSONL line",
                          {{"component", kComponent}, {"file", file_}, {"line", number}});
      } else if (problems_ == nullptr ||
                 problems_->Report(fmt::format("corrupted:{}:{}", path_, number),
                                   type.error().message())) {
        // Reached when there is no problem log, or when Report returned true for the key made of
        // path and line number.
        quirn::log::Warn("Skipping corrupted JSONL line", {{"component", kComponent},
                                                           {"file", file_},
                                                           {"line", number},
                                                           {"error", type.error()}});
      }
      return quirn::Ok();
    }
    if (*type == "message") {
      // The trimmed text is passed because rawMembersOf expects '{' as the first byte.
      auto event = decodeMessage(*record, trimmed);
      if (!event) return Malformed("droidcli: skipping malformed message event", event.error());
      NoteTime(event->Timestamp);
      // This moves inputs and result texts out of the event but leaves each part's Text in place,
      // which firstUserContent still needs below.
      HandleMessage(*event);
      if (lower(event->Message.Role) == "user" && first_user_text_.empty()) {
        // The result is blank when the message holds nothing but system reminders, for example;
        // the next user message is then tried.
        first_user_text_ = firstUserContent(event->Message.Content);
      }
    } else if (*type == "todo_state") {
      auto event = decodeTodo(*record);
      if (!event) return Malformed("droidcli: skipping malformed todo_state event", event.error());
      NoteTime(event->Timestamp);
      // An empty list makes no block, though its timestamp has been noted.
      if (!event->Todos.empty()) {
        fdBlock block;
        block.Kind = fdBlockTodo;
        block.Role = "agent";
        block.Timestamp = event->Timestamp;
        block.Todo = std::make_shared<fdTodoState>(fdTodoState{event->Todos});
        Keep(std::move(block));
      }
    } else if (*type == "session_start") {
      auto event = decodeStart(*record);
      if (!event) {
        return Malformed("droidcli: skipping malformed session_start event", event.error());
      }
      // In each Fill the order of the values is their rank, and a field already set is left alone,
      // so a later session_start can only fill gaps. With a blank cwd and workspace_root "/w",
      // WorkspaceRoot becomes "/w".
      Fill(session_.ID, {event->ID, event->Session.ID});
      Fill(session_.Title, {event->Title, event->Session.Title, event->SessionTitle});
      // The record's own timestamp ranks last. It is not passed to NoteTime, so first_record_time_
      // comes from the other record types.
      Fill(session_.CreatedAt, {event->CreatedAt, event->Session.CreatedAt, event->Timestamp});
      Fill(session_.WorkspaceRoot,
           {event->CWD, event->WorkspaceRoot, event->Session.CWD, event->Session.WorkspaceRoot});
    } else if (*type == "compaction_state") {
      auto event = decodeCompaction(*record);
      if (!event) {
        return Malformed("droidcli: skipping malformed compaction_state event", event.error());
      }
      NoteTime(event->Timestamp);
      if (!trimSpace(event->Summary.Body).empty()) {
        fdBlock block;
        block.Kind = fdBlockSummary;
        block.Role = "agent";
        block.Timestamp = event->Timestamp;
        block.Summary = std::make_shared<fdSummary>(event->Summary);
        Keep(std::move(block));
      }
    }
    return quirn::Ok();
  }

  // Moves the session out, so it may be called once, after the last line. Token usage is looked up
  // by path and does not come from the lines.
  fdSession Finish() {
    FinishIdentity();
    session_.RawData = std::move(raw_);
    session_.TokenUsage = readSessionSettings(path_);
    return std::move(session_);
  }

  // Fills the metadata given to the constructor.
  void FinishMetadata() {
    // Has to run before the moves below, because the slug may be built from the title and the
    // creation time.
    FinishIdentity();
    metadata_->ID = std::move(session_.ID);
    metadata_->Title = std::move(session_.Title);
    metadata_->CreatedAt = std::move(session_.CreatedAt);
    metadata_->Slug = std::move(session_.Slug);
    metadata_->HasBlocks = has_blocks_;
    metadata_->FirstUserText = std::move(first_user_block_text_);
  }

 private:
  void FinishIdentity() {
    if (session_.ID.empty()) session_.ID = fileStem(path_);
    // CreatedAt must be settled before the slug, which falls back on it when neither user text nor
    // title gives one.
    if (session_.CreatedAt.empty()) {
      session_.CreatedAt = fallback(first_record_time_, deriveTimestampFromFilename(path_));
    }
    session_.Slug = slugFromContent(first_user_text_, session_.Title, session_.CreatedAt);
  }

  // In metadata mode the block is dropped after two facts are taken from it: that there was one,
  // and the first user text left after cleaning. Tool blocks of a user message have no Text, so
  // they leave that text blank for a later block.
  void Keep(fdBlock&& block) {
    if (metadata_ == nullptr) {
      session_.Blocks.push_back(std::move(block));
      return;
    }
    has_blocks_ = true;
    if (first_user_block_text_.empty() && block.Role == "user") {
      first_user_block_text_ = cleanUserText(block.Text);
    }
  }

  // Whether only a later session_start can still change the metadata, and
  // only by filling a blank identity field.
  bool MetadataSettled() const {
    // These four values do not change once set, which is what makes skipping lines valid. If one
    // stays unset, as in a session whose user messages hold only reminders, every line is decoded
    // to the end.
    return has_blocks_ && !first_user_text_.empty() && !first_user_block_text_.empty() &&
           !first_record_time_.empty();
  }

  // Returns Ok so that a caller can return it directly and the scan goes on. Unlike a corrupted
  // line, such a record does not reach the problem log.
  quirn::Status Malformed(std::string_view message, const quirn::Error& error) {
    quirn::log::Debug(message, {{"component", kComponent}, {"error", error}, {"file", path_}});
    return quirn::Ok();
  }
  // Keeps the first timestamp in file order that is not blank, which need not be the earliest.
  void NoteTime(std::string_view timestamp) {
    if (first_record_time_.empty()) first_record_time_ = std::string(trimSpace(timestamp));
  }
  static void Fill(std::string& field, std::initializer_list<std::string_view> values) {
    if (trimSpace(field).empty()) field = firstNonEmpty(values);
  }

  void AppendText(const std::string& role, const std::string& model, const std::string& timestamp,
                  std::string_view text, bool reasoning, std::string_view message_id) {
    const std::string_view trimmed = trimSpace(text);
    // A blank part makes no block, so it does not set has_blocks_ either.
    if (trimmed.empty()) return;
    fdBlock block;
    block.Kind = fdBlockText;
    block.Role = role;
    block.MessageID = std::string(trimSpace(message_id));
    block.Timestamp = timestamp;
    block.Model = model;
    block.Text = std::string(trimmed);
    block.IsReasoning = reasoning;
    Keep(std::move(block));
  }

  // Each part becomes a block of its own, in the order of the message, except a result that finds
  // its call. "User" is stored as "user" and a blank role as "agent"; part types not named below
  // are dropped.
  void HandleMessage(messageEvent& event) {
    std::string role = lower(trimSpace(event.Message.Role));
    if (role.empty()) role = "agent";
    const std::string model(trimSpace(event.Message.Model));
    for (contentPayload& part : event.Message.Content) {
      if (part.Type == "text") {
        AppendText(role, model, event.Timestamp, part.Text, false, event.ID);
      } else if (part.Type == "thought" || part.Type == "thinking" || part.Type == "reasoning") {
        AppendText(role, model, event.Timestamp, part.Thinking.empty() ? part.Text : part.Thinking,
                   true, event.ID);
      } else if (part.Type == "tool_use") {
        auto call = std::make_shared<fdToolCall>();
        call->ID = part.ID;
        call->Name = part.Name;
        call->Input = std::move(part.Input);
        call->RiskLevel = part.RiskLevel;
        call->RiskReason = part.RiskLevelReason;
        call->InvokedAt = event.Timestamp;
        // The index and the block share one call object, so a result read later shows up in a
        // block already kept. If an ID occurs twice, the later call takes its place here and
        // receives the results that follow.
        if (!call->ID.empty()) index_[call->ID] = call;
        Keep(ToolBlock(role, model, event, std::move(call)));
      } else if (part.Type == "tool_result") {
        auto result =
            std::make_shared<fdToolResult>(fdToolResult{std::move(part.ContentText), part.IsError});
        // For a call "t1" followed by a result naming "t1", the result is attached to the existing
        // block and no new one is made. A second result for "t1" replaces the first.
        if (auto it = index_.find(part.ToolUseID); it != index_.end()) {
          it->second->Result = std::move(result);
          continue;
        }
        // A result whose call was not seen gets a block of its own. It is not put in the index, so
        // another result with the same ID makes another block.
        auto call = std::make_shared<fdToolCall>();
        call->ID = part.ToolUseID;
        call->Name = "tool_result";
        call->Result = std::move(result);
        call->InvokedAt = event.Timestamp;
        Keep(ToolBlock(role, model, event, std::move(call)));
      }
    }
  }

  static fdBlock ToolBlock(const std::string& role, const std::string& model,
                           const messageEvent& event, std::shared_ptr<fdToolCall> call) {
    fdBlock block;
    block.Kind = fdBlockToolCall;
    block.Role = role;
    block.MessageID = std::string(trimSpace(event.ID));
    block.Timestamp = event.Timestamp;
    block.Model = model;
    block.Tool = std::move(call);
    return block;
  }

  const std::string& path_;
  const std::string file_;
  log::ProblemLog* problems_;
  fdSessionMetadata* metadata_;
  bool has_blocks_ = false;
  // Cleaned text of the first user block that has any, reasoning blocks included; unlike
  // first_user_text_ it is filled only in metadata mode.
  std::string first_user_block_text_;
  fdSession session_;
  std::unordered_map<std::string, std::shared_ptr<fdToolCall>> index_;
  std::string raw_;
  // Taken from "text" parts of user messages only, and the first source tried for the slug.
  std::string first_user_text_;
  std::string first_record_time_;
};

}  // namespace

// The result is a view into `text` and is valid only as long as the caller's characters are. Text
// made up of blanks gives an empty view.
std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

quirn::Result<std::string> decodeEnvelope(std::string_view line) {
  QUIRN_ASSIGN_OR_RETURN(const Json record, json::Parse(line));
  return envelopeType(record);
}

// Does not check the type. A line holding valid JSON that is no object, such as 3, gives a blank
// event; only invalid JSON or a field of the wrong kind is an error.
quirn::Result<sessionStartEvent> decodeSessionStart(std::string_view line) {
  QUIRN_ASSIGN_OR_RETURN(const Json record, json::Parse(line));
  if (!record.is_object()) return sessionStartEvent{};
  return decodeStart(record);
}

quirn::Result<messageEvent> decodeMessageEvent(std::string_view line) {
  QUIRN_ASSIGN_OR_RETURN(const Json record, json::Parse(line));
  if (!record.is_object()) return messageEvent{};
  return decodeMessage(record, line);
}

namespace {

// Opens `path` and passes its lines to the parse that `make` builds from the
// file's size.
template <typename MakeParse>
quirn::Status scanSession(const std::string& path, MakeParse make) {
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile, and UniqueFd closes it on
  // each return.
  quirn::base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return quirn::Fail(quirn::Wrapf(quirn::base::PathError("open", path, errno),
                                    "droidcli: unable to open session {}", path));
  }
  struct stat info {};
  // The size only guides the reservation in Parse, so a failing fstat costs some copying and is no
  // error.
  const size_t size_hint = ::fstat(fd.get(), &info) == 0 ? static_cast<size_t>(info.st_size) : 0;
  // The parse is built only after the file has opened. Each path returning Ok has passed this
  // call, which is why the callers may use their optional without a check.
  Parse& parse = make(size_hint);
  // Whole files are read: large reads, and most lines lie whole in one.
  constexpr size_t kReadBytes = 256 * 1024;
  auto scanned = scanLines(
      fdReader(fd.get(), path),
      [&](int number, std::string_view line, bool terminated) {
        return parse.Line(number, line, terminated);
      },
      kMaxLineBytes, kReadBytes);
  if (!scanned) {
    // Line accepts broken records, so an error here comes from reading or splitting the file.
    return quirn::Fail(quirn::Wrapf(scanned.error(), "droidcli: failed scanning {}", path));
  }
  return quirn::Ok();
}

}  // namespace

quirn::Result<fdSession> parseFactorySession(const std::string& path, log::ProblemLog* problems) {
  // Starts empty because the size is known only inside scanSession, which constructs the Parse in
  // place through the lambda.
  std::optional<Parse> parse;
  QUIRN_RETURN_IF_ERROR(scanSession(
      path, [&](size_t size_hint) -> Parse& { return parse.emplace(path, problems, size_hint); }));
  return parse->Finish();
}

quirn::Result<fdSessionMetadata> parseFactorySessionMetadata(const std::string& path) {
  fdSessionMetadata metadata;
  std::optional<Parse> parse;
  // The size is ignored, as raw lines are not kept here. With no problem log, each corrupted line
  // that gets decoded is logged as a warning.
  QUIRN_RETURN_IF_ERROR(scanSession(
      path, [&](size_t) -> Parse& { return parse.emplace(path, nullptr, 0, &metadata); }));
  parse->FinishMetadata();
  return metadata;
}

// A reminder without its closing tag does not match and stays in the text.
std::string cleanUserText(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, systemReminder(), "");
  return std::string(trimSpace(out));
}

// For a value at hand only as raw text: "\"ok\"" gives ok, and text that is not valid JSON comes
// back unchanged.
std::string decodeContent(std::string_view raw) {
  if (raw.empty() || raw == "null") return "";
  auto value = json::Parse(raw);
  if (!value) return std::string(raw);
  return decodeContentValue(*value, raw);
}

// `raw` must be the text of `value`; it is returned as it stands for numbers, booleans and lists
// holding anything but objects.
std::string decodeContentValue(const Json& value, std::string_view raw) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    bool objects = true;
    for (const Json& item : value) objects = objects && item.is_object();
    // The texts are joined by line breaks, and items without text are left out:
    // [{"text":"a"},{"type":"image"},{"text":"b"}] gives "a", a line break and "b". An empty list
    // also comes here and gives "".
    if (objects) {
      std::string out;
      bool first = true;
      for (const Json& item : value) {
        const Json* text = json::Find(item, "text");
        if (text == nullptr || !text->is_string()) continue;
        const std::string& s = text->get_ref<const std::string&>();
        if (trimSpace(s).empty()) continue;
        if (!first) out.push_back('\n');
        out += s;
        first = false;
      }
      return out;
    }
    return std::string(raw);
  }
  if (value.is_object()) {
    const Json* text = json::Find(value, "text");
    if (text != nullptr && text->is_string()) return text->get<std::string>();
    return json::Encode(value);
  }
  return std::string(raw);
}

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view value : values) {
    const std::string_view trimmed = trimSpace(value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

// `value` is returned untrimmed, the default trimmed. In FinishIdentity this makes no difference,
// since NoteTime has already trimmed the value.
std::string fallback(std::string_view value, std::string_view default_value) {
  if (!trimSpace(value).empty()) return std::string(value);
  return std::string(trimSpace(default_value));
}

std::string slugFromContent(std::string_view first_user_text, std::string_view title,
                            std::string_view created_at) {
  if (std::string slug = spi::GenerateFilenameFromUserMessage(first_user_text); !slug.empty()) {
    return slug;
  }
  if (std::string slug = spi::GenerateFilenameFromUserMessage(title); !slug.empty()) return slug;
  if (!created_at.empty()) {
    // Colons are replaced and letters lowered, so a time ending in "T10:20:30Z" ends in
    // "t10-20-30z".
    std::string slug = lower(created_at);
    std::replace(slug.begin(), slug.end(), ':', '-');
    return slug;
  }
  return "factory-session";
}

// Returns the stem as it is, without checking that it reads as a time, so a session with no
// timestamps gets its file name as CreatedAt.
std::string deriveTimestampFromFilename(const std::string& path) { return fileStem(path); }

std::string firstUserContent(const std::vector<contentPayload>& parts) {
  for (const contentPayload& part : parts) {
    if (part.Type != "text") continue;
    // Cleaning happens per part, so a part holding only a reminder is passed over and a following
    // "fix it" is returned.
    std::string cleaned = cleanUserText(trimSpace(part.Text));
    if (!cleaned.empty()) return cleaned;
  }
  return "";
}

}  // namespace tarnwick::droidcli
