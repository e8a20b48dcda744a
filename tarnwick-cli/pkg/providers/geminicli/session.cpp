/*
 * Reads Gemini CLI chat files, as one JSON document or as JSON Lines, into GeminiSession values
 * and writes them out again as compact JSON. ParseSessionFile picks the parser by extension, and
 * both parsers go through decodeMessage, which keeps the raw text of contents and result displays
 * beside the decoded fields so that encoding can copy it. parseAndMergeSessionFiles joins several
 * files of one session into one. The functions at the end derive prompt text, injected context and
 * tool responses from a message. Lenient reading applies to single lines of JSON Lines; a wrong
 * type in a one-document file fails the whole file.
 */
#include "tarnwick-cli/pkg/providers/geminicli/session.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "pkg/base/byte_words.h"
#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/json_record.h"
#include "pkg/base/strings.h"
#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/log/problem_log.h"

namespace tarnwick::geminicli {
namespace {

namespace base = quirn::base;
namespace json = quirn::base::json;
using json::Json;
using quirn::base::TrimSpace;
constexpr std::string_view kComponent = "geminicli";

std::string baseName(std::string_view p) {
  const size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Lasting problems of chat files, reported once per file and line.
log::ProblemLog& problems() {
  // Created on first use and not destroyed, so it can still be used while the program shuts down.
  static log::ProblemLog* const kProblems = new log::ProblemLog();
  return *kProblems;
}

// Gives no members for text that is not an object or cannot be scanned. Callers take that as "no
// raw text at hand" and fall back to encoding the parsed value, so a failed scan is not an error.
std::vector<json::RawMember> rawMembersOf(std::string_view text) {
  if (text.empty() || text.front() != '{') return {};
  return json::RawMembers(text).value_or(std::vector<json::RawMember>{});
}

std::vector<std::string_view> rawElementsOf(const std::vector<json::RawMember>& members,
                                            std::string_view key) {
  const std::string_view* raw = json::FindRaw(members, key);
  // The scan is tried only when the member starts with a bracket, so a null or a value of another
  // type yields no elements.
  if (raw == nullptr || raw->empty() || raw->front() != '[') return {};
  return json::RawElements(*raw).value_or(std::vector<std::string_view>{});
}

// The raw text of `key`, or its encoding when the span cannot be had.
std::string rawValue(const Json& object, const std::vector<json::RawMember>& members,
                     std::string_view key) {
  // Presence is decided on the parsed object, the text on the raw members. An absent key gives an
  // empty string, while an explicit null gives the text "null".
  const Json* value = json::Find(object, key);
  if (value == nullptr) return "";
  if (const std::string_view* raw = json::FindRaw(members, key)) return std::string(*raw);
  return json::Encode(*value);
}

// A member that must be an object (or null) when present.
quirn::Result<const Json*> objectMember(const json::RecordReader& reader, std::string_view key) {
  const Json* v = reader.Member(key);
  if (v == nullptr) return static_cast<const Json*>(nullptr);
  if (!v->is_object()) return quirn::Failf("{}: not an object", key);
  return v;
}

quirn::Result<const Json*> listMember(const json::RecordReader& reader, std::string_view key) {
  const Json* v = reader.Member(key);
  if (v == nullptr) return static_cast<const Json*>(nullptr);
  if (!v->is_array()) return quirn::Failf("{}: not a list", key);
  return v;
}

// The reader holds on to an error from its Text, Int and Flag calls, so a whole run of reads needs
// just one check behind it.
quirn::Status check(const json::RecordReader& reader) {
  if (reader.error()) return quirn::Fail(*reader.error());
  return quirn::Ok();
}

// A null entry becomes a blank call instead of being dropped, which keeps the list's positions. A
// field of the wrong type fails the call, and with it the message that holds it. The raw text is
// used only for resultDisplay.
quirn::Result<GeminiToolCall> decodeToolCall(const Json& value, std::string_view raw) {
  GeminiToolCall call;
  if (value.is_null()) return call;
  if (!value.is_object()) return quirn::Failf("toolCalls: not an object");
  json::RecordReader r(value);
  r.Text("id", call.ID);
  r.Text("name", call.Name);
  r.Text("status", call.Status);
  r.Text("timestamp", call.Timestamp);
  r.Text("displayName", call.DisplayName);
  r.Text("description", call.Description);
  r.Flag("renderOutputAsMarkdown", call.RenderOutputAsMarkdown);
  QUIRN_RETURN_IF_ERROR(check(r));
  QUIRN_ASSIGN_OR_RETURN(const Json* args, objectMember(r, "args"));
  if (args != nullptr) call.Args = *args;
  QUIRN_ASSIGN_OR_RETURN(const Json* results, listMember(r, "result"));
  if (results != nullptr) {
    // The list is created before its items are read, so an empty list in the file stays distinct
    // from a missing one and is written back as [] and not as null.
    call.Result.emplace();
    for (const Json& item : *results) {
      GeminiToolResult result;
      // A null item still adds a blank result behind this block, so the results keep their number
      // and order.
      if (!item.is_null()) {
        if (!item.is_object()) return quirn::Failf("result: not an object");
        json::RecordReader ir(item);
        QUIRN_ASSIGN_OR_RETURN(const Json* fr, objectMember(ir, "functionResponse"));
        if (fr != nullptr) {
          GeminiFunctionResponse response;
          json::RecordReader fir(*fr);
          fir.Text("id", response.ID);
          fir.Text("name", response.Name);
          QUIRN_RETURN_IF_ERROR(check(fir));
          QUIRN_ASSIGN_OR_RETURN(const Json* body, objectMember(fir, "response"));
          if (body != nullptr) response.Response = *body;
          result.FunctionResponse = std::move(response);
        }
      }
      call.Result->push_back(std::move(result));
    }
  }
  // The raw members are scanned only when the key exists, which spares calls without a display a
  // second pass over their text.
  if (json::Find(value, "resultDisplay") != nullptr) {
    call.ResultDisplay = rawValue(value, rawMembersOf(raw), "resultDisplay");
  }
  return call;
}

// Takes the parsed value and its exact source text side by side; the text may be empty, and
// content is then encoded from the value. A failing part fails the whole message, and the caller
// decides whether that costs one line or the file.
quirn::Result<GeminiMessage> decodeMessage(const Json& value, std::string_view raw) {
  GeminiMessage message;
  if (value.is_null()) return message;
  if (!value.is_object()) return quirn::Failf("messages: not an object");
  json::RecordReader r(value);
  r.Text("id", message.ID);
  r.Text("timestamp", message.Timestamp);
  r.Text("type", message.Type);
  r.Text("model", message.Model);
  QUIRN_RETURN_IF_ERROR(check(r));
  const std::vector<json::RawMember> members = rawMembersOf(raw);
  // Kept as written, because EncodeSession copies this text out and toolResponsesOf parses it
  // again when needed.
  message.Content = rawValue(value, members, "content");
  // Decoded here, from the value at hand: the conversion reads the text of
  // every message, and parsing the raw content again would double the work.
  const Json* content = json::Find(value, "content");
  message.ContentText = content != nullptr ? decodeContentValue(*content, message.Content) : "";
  QUIRN_ASSIGN_OR_RETURN(const Json* calls, listMember(r, "toolCalls"));
  if (calls != nullptr) {
    const std::vector<std::string_view> raw_calls = rawElementsOf(members, "toolCalls");
    message.ToolCalls.emplace();
    for (size_t i = 0; i < calls->size(); ++i) {
      // Parsed calls and raw calls are paired by position. When the raw scan gave nothing, each
      // call gets an empty text and falls back to encoding.
      QUIRN_ASSIGN_OR_RETURN(GeminiToolCall call,
                             decodeToolCall((*calls)[i], i < raw_calls.size() ? raw_calls[i] : ""));
      message.ToolCalls->push_back(std::move(call));
    }
  }
  QUIRN_ASSIGN_OR_RETURN(const Json* thoughts, listMember(r, "thoughts"));
  if (thoughts != nullptr) {
    // As with the tool calls, an empty list has to stay different from no list.
    message.Thoughts.emplace();
    for (const Json& item : *thoughts) {
      GeminiThought thought;
      if (!item.is_null()) {
        if (!item.is_object()) return quirn::Failf("thoughts: not an object");
        json::RecordReader tr(item);
        tr.Text("subject", thought.Subject);
        tr.Text("description", thought.Description);
        tr.Text("timestamp", thought.Timestamp);
        QUIRN_RETURN_IF_ERROR(check(tr));
      }
      message.Thoughts->push_back(std::move(thought));
    }
  }
  QUIRN_ASSIGN_OR_RETURN(const Json* tokens, objectMember(r, "tokens"));
  if (tokens != nullptr) {
    GeminiTokens t;
    json::RecordReader tr(*tokens);
    tr.Int("input", t.Input);
    tr.Int("output", t.Output);
    tr.Int("cached", t.Cached);
    tr.Int("thoughts", t.Thoughts);
    tr.Int("tool", t.Tool);
    tr.Int("total", t.Total);
    QUIRN_RETURN_IF_ERROR(check(tr));
    // Set only when the file has a token record, so missing counts are written as null and not as
    // zeros.
    message.Tokens = t;
  }
  return message;
}

quirn::Result<std::vector<GeminiMessage>> decodeMessages(const Json& list, std::string_view raw) {
  if (!list.is_array()) return quirn::Failf("messages: not a list");
  // The raw items run parallel to the parsed list, so item i of one belongs to item i of the
  // other. A list that cannot be split leaves this empty, and the messages are then decoded
  // without raw text.
  const std::vector<std::string_view> raw_items =
      raw.empty() || raw.front() != '['
          ? std::vector<std::string_view>{}
          : json::RawElements(raw).value_or(std::vector<std::string_view>{});
  std::vector<GeminiMessage> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    QUIRN_ASSIGN_OR_RETURN(GeminiMessage m,
                           decodeMessage(list[i], i < raw_items.size() ? raw_items[i] : ""));
    out.push_back(std::move(m));
  }
  return out;
}

// The header fields present in `object`; wrong types fail.
quirn::Status applyHeader(const Json& object, GeminiSession& session) {
  // Used for whole documents, for header lines and for "$set" updates, which may carry just one
  // field; the fields an update does not name keep their values.
  json::RecordReader r(object);
  r.Text("sessionId", session.ID);
  r.Text("projectHash", session.ProjectHash);
  r.Text("startTime", session.StartTime);
  r.Text("lastUpdated", session.LastUpdated);
  return check(r);
}

// Header and messages of a whole one-document record.
quirn::Status applyDocument(const Json& doc, std::string_view raw, GeminiSession& session) {
  // Only an object can be a session, so a file holding a bare list or string fails here with its
  // type named.
  if (!doc.is_object()) return quirn::Failf("json: cannot read {} as a session", doc.type_name());
  QUIRN_RETURN_IF_ERROR(applyHeader(doc, session));
  const Json* messages = json::Find(doc, "messages");
  // Without a list HasMessages stays as it was. On a fresh session that is false, and
  // EncodeSession writes null for the messages; an empty list sets it and is written as [].
  if (messages == nullptr || messages->is_null()) return quirn::Ok();
  const std::vector<json::RawMember> members = rawMembersOf(raw);
  const std::string_view* raw_messages = json::FindRaw(members, "messages");
  // The list replaces what the session held; it is not appended.
  QUIRN_ASSIGN_OR_RETURN(session.Messages,
                         decodeMessages(*messages, raw_messages ? *raw_messages : ""));
  session.HasMessages = true;
  return quirn::Ok();
}

// True when the text breaks off inside a value: the file is still being
// (re)written, not malformed.
bool looksCut(std::string_view text) {
  // Counts open brackets outside strings. The text {"a":[1 ends at depth 2 and counts as cut;
  // {"a":1}} drops to -1 and is malformed, since no further bytes could mend it. An empty text
  // counts as cut because a writer may just have truncated the file. Text that is balanced but
  // wrong gives false.
  text = TrimSpace(text);
  if (text.empty()) return true;
  int depth = 0;
  bool in_string = false, escape = false;
  for (const char c : text) {
    if (in_string) {
      // An escaped character is passed over, so the quote in \" does not end the string and
      // brackets behind it are not counted.
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth < 0) return false;
    }
  }
  return in_string || depth > 0;
}

bool hasDollarKey(const Json& object) {
  for (const auto& [key, value] : object.items()) {
    if (key.starts_with('$')) return true;
  }
  return false;
}

// JSON Lines: header lines, message lines (a repeated id replaces the earlier
// message in place), "$set" updates and "$rewindTo" cuts.
quirn::Result<GeminiSession> parseLines(std::string_view text, bool* incomplete,
                                        std::string_view file) {
  // The session is built up line by line, so the order of the lines decides the result.
  GeminiSession session;
  // Maps a message id to its position in Messages. Whatever moves or removes messages must call
  // reindex afterwards, or a later replacement or rewind would hit the wrong one.
  std::unordered_map<std::string, size_t> index;
  auto reindex = [&] {
    index.clear();
    for (size_t i = 0; i < session.Messages.size(); ++i) index[session.Messages[i].ID] = i;
  };
  // Tells whether at least one record took effect. Without one the text is not a session, even if
  // each line was valid JSON.
  bool any = false;
  int number = 0;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    // A last line without its newline may still be in the middle of being written, so an error in
    // it is judged differently from one in a finished line.
    const bool terminated = end != std::string_view::npos;
    const std::string_view raw_line =
        text.substr(start, terminated ? end - start : std::string_view::npos);
    start = terminated ? end + 1 : text.size();
    ++number;
    const std::string_view line = TrimSpace(raw_line);
    if (line.empty()) continue;
    auto parsed = json::Parse(line);
    // An unfinished last line only sets the flag; the session read up to there is still returned.
    // A last line that lacks the newline but parses is used like the others. A finished line that
    // does not parse is warned about once and skipped.
    if (!parsed || !parsed->is_object()) {
      if (!terminated) {
        if (incomplete != nullptr) *incomplete = true;
        quirn::log::Debug("ParseSessionFile: Skipping incomplete final JSONL line",
                          {{"component", kComponent}, {"file", file}, {"line", number}});
      } else if (problems().Report(fmt::format("{}:{}", file, number),
                                   parsed ? "not an object" : parsed.error().message())) {
        quirn::log::Warn("ParseSessionFile: Skipping undecodable JSONL line",
                         {{"component", kComponent}, {"file", file}, {"line", number}});
      }
      continue;
    }
    const Json& record = *parsed;
    auto skip = [&](const quirn::Error& error) {
      quirn::log::Debug(
          "ParseSessionFile: Skipping malformed JSONL record",
          {{"component", kComponent}, {"file", file}, {"line", number}, {"error", error}});
    };
    // The named message goes too: with a, b and c, a rewind to b finds position 1 and leaves only
    // a. An unknown id clears the list. A target that is not a string is ignored.
    if (const Json* rewind = json::Find(record, "$rewindTo")) {
      if (rewind->is_string()) {
        auto it = index.find(rewind->get<std::string>());
        session.Messages.resize(it == index.end() ? 0 : it->second);
        reindex();
        any = true;
      }
      continue;
    }
    // An update may carry header fields, a message list or both. The list takes the place of
    // everything read so far, so the index has to be rebuilt after it.
    if (const Json* set = json::Find(record, "$set")) {
      if (!set->is_object()) continue;
      if (auto applied = applyHeader(*set, session); !applied) {
        skip(applied.error());
        continue;
      }
      if (const Json* messages = json::Find(*set, "messages"); messages && !messages->is_null()) {
        // Steps down through the raw text in the same way as through the parsed record, from the
        // line to "$set" to "messages", so that the messages keep their exact source text.
        const std::vector<json::RawMember> top = rawMembersOf(line);
        const std::string_view* raw_set = json::FindRaw(top, "$set");
        const std::vector<json::RawMember> set_members = rawMembersOf(raw_set ? *raw_set : "");
        const std::string_view* raw_messages = json::FindRaw(set_members, "messages");
        auto decoded = decodeMessages(*messages, raw_messages ? *raw_messages : "");
        if (!decoded) {
          skip(decoded.error());
          continue;
        }
        session.Messages = std::move(*decoded);
        session.HasMessages = true;
        reindex();
      }
      any = true;
      continue;
    }
    // Has to come before the header and message tests. An unknown "$" record that also carries an
    // id would otherwise be stored as a message.
    if (hasDollarKey(record)) continue;
    const Json* session_id = json::Find(record, "sessionId");
    const Json* project_hash = json::Find(record, "projectHash");
    // Both fields are asked for, so a message line that happens to carry a sessionId is not
    // mistaken for a header.
    if (session_id && session_id->is_string() && project_hash && project_hash->is_string()) {
      // The record is applied to a copy, so one that fails halfway leaves the session untouched.
      // Messages read earlier stay unless the record brings its own list.
      GeminiSession header = session;
      if (auto applied = applyDocument(record, line, header); !applied) {
        skip(applied.error());
        continue;
      }
      session = std::move(header);
      reindex();
      any = true;
      continue;
    }
    const Json* id = json::Find(record, "id");
    if (id == nullptr || !id->is_string()) continue;
    auto message = decodeMessage(record, line);
    if (!message) {
      skip(message.error());
      continue;
    }
    any = true;
    session.HasMessages = true;
    // A later line with the same id is the newer state of that message. It takes over the old
    // position, so the conversation keeps its order.
    if (auto it = index.find(message->ID); it != index.end()) {
      session.Messages[it->second] = std::move(*message);
    } else {
      index[message->ID] = session.Messages.size();
      session.Messages.push_back(std::move(*message));
    }
  }
  // Nothing usable was found. The text counts as incomplete when its last line was cut or when it
  // is blank, and as a lasting failure otherwise. A file holding just {"sessionId":"a is therefore
  // reported as still being written.
  if (!any) {
    const bool cut = incomplete != nullptr && *incomplete;
    if (incomplete != nullptr) *incomplete = cut || TrimSpace(text).empty();
    return quirn::Fail(quirn::Error(TrimSpace(text).empty() ? "empty file" : "no session records"));
  }
  return session;
}

// The bytes that end a run copied as it is: inside strings the quote, the
// backslash, <, >, & and the lead byte of U+2028 and U+2029; outside them
// white space and the quote.
struct CompactTables {
  // Indexed by the unsigned byte value; a plain char could be negative, which is why the lookups
  // cast first.
  bool in_string[256] = {};
  bool outside[256] = {};
  CompactTables() {
    // 0xE2 leads many other characters as well, for example the ellipsis (E2 80 A6), so a stop at
    // it still needs the full three-byte comparison in appendCompact.
    const unsigned char string_stops[] = {'"', '\\', '<', '>', '&', 0xE2};
    const unsigned char outside_stops[] = {' ', '\t', '\n', '\r', '"'};
    for (const unsigned char c : string_stops) in_string[c] = true;
    for (const unsigned char c : outside_stops) outside[c] = true;
  }
};
constexpr std::string_view kLineSeparator = "\xE2\x80\xA8";
constexpr std::string_view kParagraphSeparator = "\xE2\x80\xA9";

// The end of the run of bytes inside a string that go out as they are:
// eight at a time while a word holds no candidate stop.
const char* skipStringRun(const char* p, const char* end, const bool* stops) {
  for (;;) {
    // LoadWord takes eight bytes, so the word loop runs only while that many remain; a shorter
    // rest is left to the loop by single bytes.
    while (end - p >= 8) {
      const uint64_t v = base::LoadWord(p);
      // Bytes above 127 also end the fast loop, although only 0xE2 among them is a stop; the table
      // sorts them out below.
      if ((base::WordHasByte(v, '"') | base::WordHasByte(v, '\\') | base::WordHasByte(v, '<') |
           base::WordHasByte(v, '>') | base::WordHasByte(v, '&') | base::WordHasHighByte(v)) != 0) {
        break;
      }
      p += 8;
    }
    // Looks at no more than the next eight bytes singly. If none of them is a stop, as with an "é"
    // (C3 A9), the outer loop goes back to whole words, so one accented letter does not slow down
    // the rest of the string.
    const char* const limit = std::min(end, p + 8);
    while (p < limit && !stops[static_cast<unsigned char>(*p)]) ++p;
    // Being short of the limit means a stop was found. Reaching it without being at the end means
    // the run goes on.
    if (p < limit || p == end) return p;
  }
}

// Strips white space outside strings and escapes <, >, &, U+2028 and U+2029
// inside them, as the system's compact encoding writes. Runs of other bytes
// are copied whole: raw values hold most of a session's bytes.
void appendCompact(std::string& out, std::string_view raw) {
  static const CompactTables kTables;
  const char* p = raw.data();
  const char* const end = p + raw.size();
  bool in_string = false;
  while (p < end) {
    const char* run = p;
    if (in_string) {
      p = skipStringRun(p, end, kTables.in_string);
    } else {
      while (p < end && !kTables.outside[static_cast<unsigned char>(*p)]) ++p;
    }
    out.append(run, static_cast<size_t>(p - run));
    if (p == end) break;
    const char c = *p;
    if (!in_string) {
      // Outside strings the stops are white space and the quote, and only the quote is written.
      if (c == '"') {
        in_string = true;
        out.push_back(c);
      }
      ++p;  // white space is dropped
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      ++p;
    } else if (c == '\\') {
      // The escaped byte goes out with its backslash, whatever it is.
      const size_t length = std::min<size_t>(2, static_cast<size_t>(end - p));
      // Taking both bytes at once keeps an escaped quote from ending the string. The length is
      // limited to what is left, so a backslash as the last byte reads nothing beyond the end.
      out.append(p, length);
      p += length;
    } else if (c == '<' || c == '>' || c == '&') {
      out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
      ++p;
    } else {
      // Only 0xE2 can arrive here, the other stops being handled above.
      const std::string_view rest(p, static_cast<size_t>(end - p));
      if (rest.starts_with(kLineSeparator) || rest.starts_with(kParagraphSeparator)) {
        out += rest.starts_with(kLineSeparator) ? "\\u2028" : "\\u2029";
        p += 3;
      } else {
        // For another character with this lead byte just the one byte is written; its two
        // following bytes are no stops and go out with the next run.
        out.push_back(c);
        ++p;
      }
    }
  }
}

void appendRaw(std::string& out, std::string_view raw) {
  // A member the file did not have is stored as an empty text and is written as null, so the
  // output stays valid JSON.
  if (TrimSpace(raw).empty()) {
    out += "null";
  } else {
    appendCompact(out, raw);
  }
}

// Puts the comma in front of the key, so the first member of each object must pass first = true; a
// wrong flag breaks the JSON.
void appendKey(std::string& out, std::string_view key, bool first = false) {
  if (!first) out.push_back(',');
  json::AppendString(out, key);
  out.push_back(':');
}

void appendText(std::string& out, std::string_view key, std::string_view value,
                bool first = false) {
  appendKey(out, key, first);
  json::AppendString(out, value);
}

void appendInt(std::string& out, std::string_view key, int64_t value) {
  appendKey(out, key);
  out += std::to_string(value);
}

void appendObject(std::string& out, const Json& value) {
  out += value.is_null() ? std::string("null") : json::Encode(value);
}

// A list the file may not have had: null, or its items written by `each`.
template <typename T, typename Each>
void appendList(std::string& out, const std::optional<std::vector<T>>& list, Each each) {
  // The missing list and the empty list are kept apart here, which is why the decoders set the
  // optional even for a list without items.
  if (!list) {
    out += "null";
    return;
  }
  out.push_back('[');
  for (size_t i = 0; i < list->size(); ++i) {
    if (i > 0) out.push_back(',');
    each((*list)[i]);
  }
  out.push_back(']');
}

// The keys come in a fixed order and are written even when their values are empty, so equal calls
// give equal text whatever the order in the source file.
void appendToolCall(std::string& out, const GeminiToolCall& call) {
  out.push_back('{');
  appendText(out, "id", call.ID, true);
  appendText(out, "name", call.Name);
  appendKey(out, "args");
  appendObject(out, call.Args);
  appendKey(out, "result");
  appendList(out, call.Result, [&](const GeminiToolResult& result) {
    // Each item is wrapped in its object even without a response, so a null item from the file
    // comes back as one with a null functionResponse.
    out += "{\"functionResponse\":";
    if (!result.FunctionResponse) {
      out += "null";
    } else {
      out.push_back('{');
      appendText(out, "id", result.FunctionResponse->ID, true);
      appendText(out, "name", result.FunctionResponse->Name);
      appendKey(out, "response");
      appendObject(out, result.FunctionResponse->Response);
      out.push_back('}');
    }
    out.push_back('}');
  });
  appendText(out, "status", call.Status);
  appendText(out, "timestamp", call.Timestamp);
  appendKey(out, "resultDisplay");
  appendRaw(out, call.ResultDisplay);
  appendText(out, "displayName", call.DisplayName);
  appendText(out, "description", call.Description);
  appendKey(out, "renderOutputAsMarkdown");
  out += call.RenderOutputAsMarkdown ? "true" : "false";
  out.push_back('}');
}

// Content is copied from its raw text and not from ContentText, which is only a decoded form for
// reading. A change to ContentText therefore does not show in the output.
void appendMessage(std::string& out, const GeminiMessage& m) {
  out.push_back('{');
  appendText(out, "id", m.ID, true);
  appendText(out, "timestamp", m.Timestamp);
  appendText(out, "type", m.Type);
  appendKey(out, "content");
  appendRaw(out, m.Content);
  appendKey(out, "toolCalls");
  appendList(out, m.ToolCalls, [&](const GeminiToolCall& call) { appendToolCall(out, call); });
  appendKey(out, "thoughts");
  appendList(out, m.Thoughts, [&](const GeminiThought& t) {
    out.push_back('{');
    appendText(out, "subject", t.Subject, true);
    appendText(out, "description", t.Description);
    appendText(out, "timestamp", t.Timestamp);
    out.push_back('}');
  });
  appendText(out, "model", m.Model);
  appendKey(out, "tokens");
  if (!m.Tokens) {
    out += "null";
  } else {
    out.push_back('{');
    // Written by hand because appendInt has no way to leave out the comma, which the first member
    // must not have.
    appendKey(out, "input", true);
    out += std::to_string(m.Tokens->Input);
    appendInt(out, "output", m.Tokens->Output);
    appendInt(out, "cached", m.Tokens->Cached);
    appendInt(out, "thoughts", m.Tokens->Thoughts);
    appendInt(out, "tool", m.Tokens->Tool);
    appendInt(out, "total", m.Tokens->Total);
    out.push_back('}');
  }
  out.push_back('}');
}

// About the length of a message's text in the session's JSON form; the keys
// and the small values of the records are covered by the constants.
size_t estimatedSize(const GeminiMessage& m) {
  // Tool arguments and responses are not measured, since that would mean encoding them twice; the
  // allowance of 1024 per call stands for them. An estimate that is too low costs a reallocation,
  // not a wrong result.
  size_t size =
      256 + m.ID.size() + m.Timestamp.size() + m.Type.size() + m.Content.size() + m.Model.size();
  for (const GeminiToolCall& call : listOrEmpty(m.ToolCalls)) {
    size += 1024 + call.ID.size() + call.Name.size() + call.Status.size() + call.Timestamp.size() +
            call.ResultDisplay.size() + call.DisplayName.size() + call.Description.size();
  }
  for (const GeminiThought& thought : listOrEmpty(m.Thoughts)) {
    size += 64 + thought.Subject.size() + thought.Description.size() + thought.Timestamp.size();
  }
  return size;
}

const RE2& contextBlocks() {
  // The (?s) lets a block span lines, and the lazy .*? ends it at the first closing tag. With a
  // greedy match, the prompt between two blocks would be deleted along with them.
  static const RE2* const kExpr =
      new RE2("(?s)<session_context>.*?</session_context>|<hook_context>.*?</hook_context>");
  return *kExpr;
}

}  // namespace

// Finds log entries by message text, ignoring case and outer blanks. The index is built on the
// first call and then reused, so Logs has to be complete before that, or buildLogIndex must be
// called again. Since that first call changes the session, it must not run at the same time as
// another use of it.
std::vector<GeminiLogEntry> GeminiSession::LogsForMessage(std::string_view text) {
  if (Logs.empty()) return {};
  if (!logIndex) buildLogIndex();
  const std::string key = normalizeLogKey(text);
  if (key.empty() || !logIndex) return {};
  auto it = logIndex->find(key);
  return it == logIndex->end() ? std::vector<GeminiLogEntry>{} : it->second;
}

void GeminiSession::buildLogIndex() {
  if (Logs.empty()) return;
  // Starts a fresh map, so a repeated call replaces the old index rather than doubling its
  // entries.
  logIndex.emplace();
  for (const GeminiLogEntry& entry : Logs) {
    std::string key = normalizeLogKey(entry.Message);
    // The same text sent several times collects under one key, in the order of Logs. Blank
    // messages get no key, which matches LogsForMessage returning nothing for blank text.
    if (!key.empty()) (*logIndex)[std::move(key)].push_back(entry);
  }
}

quirn::Result<GeminiSession> parseSessionText(std::string_view text, bool jsonl, bool* incomplete) {
  // Cleared first, so the caller can read the flag on each way out. With JSON Lines it can be true
  // beside a successful result, when only the last line was cut.
  if (incomplete != nullptr) *incomplete = false;
  if (jsonl) return parseLines(text, incomplete, "");
  auto doc = json::Parse(text);
  if (!doc) {
    if (incomplete != nullptr) *incomplete = looksCut(text);
    return quirn::Fail(doc.error());
  }
  GeminiSession session;
  // The raw text is trimmed because rawMembersOf expects the opening brace as its first byte; a
  // leading newline would cost the messages their source text.
  QUIRN_RETURN_IF_ERROR(applyDocument(*doc, TrimSpace(text), session));
  return session;
}

quirn::Result<GeminiSession> ParseSessionFile(const std::string& path) {
  quirn::log::Debug("ParseSessionFile: Reading session file",
                    {{"component", kComponent}, {"path", path}});
  auto text = quirn::base::ReadFile(path);
  if (!text) {
    quirn::log::Error("ParseSessionFile: Failed to read session file",
                      {{"component", kComponent}, {"path", path}, {"error", text.error()}});
    return quirn::Fail(quirn::Wrap(text.error(), "failed to read file"));
  }
  bool incomplete = false;
  const bool jsonl = path.ends_with(".jsonl");
  // The line parser is called directly so that its log lines carry the file's name, which
  // parseSessionText does not know.
  auto session = jsonl ? parseLines(*text, &incomplete, baseName(path))
                       : parseSessionText(*text, false, &incomplete);
  // The incomplete flag matters only on failure. A session with a cut last line is returned as it
  // stands.
  if (!session) {
    if (incomplete) {
      // Gemini CLI is writing the file right now; its next write reads whole.
      quirn::log::Debug("ParseSessionFile: Session file still being written",
                        {{"component", kComponent}, {"path", path}, {"error", session.error()}});
    } else {
      quirn::log::Error("ParseSessionFile: Failed to parse session JSON",
                        {{"component", kComponent}, {"path", path}, {"error", session.error()}});
    }
    quirn::Error error = quirn::Wrap(session.error(), "failed to parse JSON");
    // The incomplete case gets an error kind of its own, so a caller can tell a file to read again
    // later from one that is broken.
    if (incomplete)
      error = quirn::WrapAs(ErrSessionIncomplete, session.error(), "failed to parse JSON");
    return quirn::Fail(std::move(error));
  }
  // A merge takes the session that starts earliest as its base, so the merged session keeps that
  // file's path.
  session->FilePath = path;
  quirn::log::Info("ParseSessionFile: Successfully parsed session",
                   {{"component", kComponent},
                    {"path", path},
                    {"sessionId", session->ID},
                    {"startTime", session->StartTime},
                    {"messageCount", session->Messages.size()}});
  return session;
}

// The short id is the last part of the name when that is eight hexadecimal digits:
// "session-2025-11-04T10-00-cccc3333.json" gives cccc3333. Otherwise it is the first eight
// characters after "session-", so "session-folder-notes.json" gives "folder-n" and
// "session-abc.jsonl" gives "abc". An empty result means the name has no short id.
std::string extractSessionIDFromFilename(std::string_view name) {
  std::string_view stem;
  if (name.ends_with(".jsonl")) {
    stem = name.substr(0, name.size() - 6);
  } else if (name.ends_with(".json")) {
    stem = name.substr(0, name.size() - 5);
  } else {
    return "";
  }
  if (!stem.starts_with("session-")) return "";
  // 8 is the length of "session-".
  const std::string_view rest = stem.substr(8);
  if (const size_t dash = rest.rfind('-'); dash != std::string_view::npos) {
    const std::string_view last = rest.substr(dash + 1);
    if (last.size() == 8 && std::all_of(last.begin(), last.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        })) {
      return std::string(last);
    }
  }
  return std::string(rest.substr(0, std::min<size_t>(8, rest.size())));
}

// Reads the files, sets aside those of other sessions and folds the rest into the one that starts
// earliest. It fails when no file fits the short id, but left_out may have been filled by then, so
// the caller should look at it on failure too.
quirn::Result<GeminiSession> parseAndMergeSessionFiles(std::string_view short_id,
                                                       const std::vector<std::string>& paths,
                                                       std::vector<GeminiSession>* left_out) {
  if (paths.empty())
    return quirn::Failf("no files provided for session with short ID {}", short_id);
  quirn::log::Debug(
      "parseAndMergeSessionFiles: Parsing session files",
      {{"component", kComponent}, {"shortID", short_id}, {"fileCount", paths.size()}});
  std::vector<GeminiSession> sessions;
  for (const std::string& file : paths) {
    auto session = ParseSessionFile(file);
    // One unreadable file does not cost the session its other files.
    if (!session) {
      quirn::log::Warn("parseAndMergeSessionFiles: Failed to parse session file, skipping",
                       {{"component", kComponent},
                        {"shortID", short_id},
                        {"file", file},
                        {"error", session.error()}});
      continue;
    }
    // The id inside the file decides, not its name. An empty short id is a prefix of everything,
    // so it lets each file through.
    if (!session->ID.starts_with(short_id)) {
      // Another session whose name happens to share the short id: merging it
      // would mix two conversations.
      quirn::log::Warn("parseAndMergeSessionFiles: Session ID mismatch",
                       {{"component", kComponent},
                        {"expectedPrefix", short_id},
                        {"actualID", session->ID},
                        {"file", file}});
      if (left_out != nullptr) left_out->push_back(std::move(*session));
      continue;
    }
    sessions.push_back(std::move(*session));
  }
  if (sessions.empty())
    return quirn::Failf("no valid session files found for short ID {}", short_id);
  // A single file is returned as read: its messages are neither sorted nor cleared of repeated ids
  // here.
  if (sessions.size() == 1) return std::move(sessions.front());
  // The times are compared as text, which gives the time order as long as they share one format.
  // The earliest session comes first and lends its id, project hash and start time to the result;
  // files with equal times keep the order of the given paths.
  std::stable_sort(
      sessions.begin(), sessions.end(),
      [](const GeminiSession& a, const GeminiSession& b) { return a.StartTime < b.StartTime; });
  GeminiSession base = std::move(sessions.front());
  for (size_t i = 1; i < sessions.size(); ++i) {
    GeminiSession& other = sessions[i];
    base.Messages.insert(base.Messages.end(), std::make_move_iterator(other.Messages.begin()),
                         std::make_move_iterator(other.Messages.end()));
    base.HasMessages = base.HasMessages || other.HasMessages;
    base.Logs.insert(base.Logs.end(), other.Logs.begin(), other.Logs.end());
    // The merged session is as recent as its latest file.
    if (other.LastUpdated > base.LastUpdated) base.LastUpdated = other.LastUpdated;
  }
  // This sort must come before the removal of repeated ids, which keeps the first one it meets.
  // Being stable, it leaves messages of equal time in file order, so a message found in two files
  // with the same time is taken from the session that started earlier.
  std::stable_sort(
      base.Messages.begin(), base.Messages.end(),
      [](const GeminiMessage& a, const GeminiMessage& b) { return a.Timestamp < b.Timestamp; });
  std::unordered_set<std::string> seen;
  std::vector<GeminiMessage> kept;
  kept.reserve(base.Messages.size());
  for (GeminiMessage& m : base.Messages) {
    // insert reports false for an id already seen, and the later copy is dropped.
    if (seen.insert(m.ID).second) kept.push_back(std::move(m));
  }
  base.Messages = std::move(kept);
  quirn::log::Info("parseAndMergeSessionFiles: Successfully merged session files",
                   {{"component", kComponent},
                    {"sessionId", base.ID},
                    {"fileCount", sessions.size()},
                    {"totalMessages", base.Messages.size()},
                    {"startTime", base.StartTime},
                    {"lastUpdated", base.LastUpdated}});
  return base;
}

// Log entries and prompts both pass through this function, so a match needs only the same letters,
// in whatever case. Lowering goes code point by code point, which covers letters beyond ASCII as
// well.
std::string normalizeLogKey(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  std::string out;
  out.reserve(trimmed.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(trimmed.data());
  const auto size = static_cast<utf8proc_ssize_t>(trimmed.size());
  for (utf8proc_ssize_t pos = 0; pos < size;) {
    utf8proc_int32_t codepoint = 0;
    const utf8proc_ssize_t step = utf8proc_iterate(bytes + pos, size - pos, &codepoint);
    // A byte that is not valid UTF-8 is copied unchanged and passed over by one, so the loop moves
    // on and broken text still gets a usable key.
    if (step <= 0) {
      out.push_back(static_cast<char>(bytes[pos]));
      ++pos;
      continue;
    }
    // Four bytes hold the longest UTF-8 form of a character.
    utf8proc_uint8_t buffer[4];
    const utf8proc_ssize_t length = utf8proc_encode_char(utf8proc_tolower(codepoint), buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
    pos += step;
  }
  return out;
}

namespace {

// What is left of the raw text when its value has no text of its own.
std::string unquoted(std::string_view raw) {
  while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
  return std::string(raw);
}

}  // namespace

// Text that does not parse is treated as the content itself, less its outer quotes, so nothing the
// user wrote is lost over a syntax error.
std::string decodeContent(std::string_view raw) {
  if (raw.empty() || raw == "null") return "";
  auto value = json::Parse(raw);
  if (!value) return unquoted(raw);
  return decodeContentValue(*value, raw);
}

std::string decodeContentValue(const Json& value, std::string_view raw) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    // A single item that is neither an object nor null, such as a bare string, makes the whole
    // list fall through to its raw text.
    const bool objects = std::all_of(value.begin(), value.end(), [](const Json& item) {
      return item.is_object() || item.is_null();
    });
    if (objects) {
      std::string out;
      for (const Json& item : value) {
        const Json* text = item.is_object() ? json::Find(item, "text") : nullptr;
        if (text == nullptr || !text->is_string() || text->get_ref<const std::string&>().empty()) {
          continue;
        }
        // Parts are joined by line breaks, so [{"text":"a"},null,{"text":"b"}] gives a and b on
        // two lines. Parts without text leave no blank line behind.
        if (!out.empty()) out.push_back('\n');
        out += text->get_ref<const std::string&>();
      }
      if (!out.empty()) return out;
    }
  } else if (value.is_object()) {
    const Json* text = json::Find(value, "text");
    if (text != nullptr && text->is_string() && !text->get_ref<const std::string&>().empty()) {
      return text->get<std::string>();
    }
    // An object with no usable text is shown as its JSON rather than as nothing.
    if (!value.empty()) return json::Encode(value);
  }
  // Reached by lists without text, by empty objects and by numbers and booleans: [1,2] comes back
  // as "[1,2]" and [] as "[]".
  return unquoted(raw);
}

// Prefers the text that decodeMessage stored; a message built by hand without it is decoded on
// each call. Code that changes Content must also update or clear ContentText, or the old text is
// returned.
std::string contentText(const GeminiMessage& message) {
  return message.ContentText ? *message.ContentText : decodeContent(message.Content);
}

std::string resultDisplayString(std::string_view raw) {
  if (raw.empty() || raw == "null") return "";
  auto value = json::Parse(raw);
  // Unlike decodeContent, this gives nothing for text that does not parse.
  if (!value) return "";
  if (value->is_string()) return value->get<std::string>();
  if (value->is_object()) {
    // The order is a preference: a display holding both a diff and an output shows the diff. An
    // empty diff is passed over in favour of the output.
    for (const char* key : {"fileDiff", "output"}) {
      const Json* text = json::Find(*value, key);
      if (text != nullptr && text->is_string() && !text->get_ref<const std::string&>().empty()) {
        return text->get<std::string>();
      }
    }
  }
  return "";
}

std::string EncodeSession(const GeminiSession& session) {
  // Room for the whole text up front: growing a text of megabytes copies it.
  size_t estimate = 256;
  for (const GeminiMessage& m : session.Messages) estimate += estimatedSize(m);
  std::string out;
  // The extra eighth leaves room for escapes, since a "<" grows from one byte to six.
  out.reserve(estimate + estimate / 8);
  out.push_back('{');
  appendText(out, "sessionId", session.ID, true);
  appendText(out, "projectHash", session.ProjectHash);
  appendText(out, "startTime", session.StartTime);
  appendText(out, "lastUpdated", session.LastUpdated);
  appendKey(out, "messages");
  // Null stands for a session whose file had no message list; a list that was there but empty is
  // written as [].
  if (!session.HasMessages && session.Messages.empty()) {
    out += "null";
  } else {
    out.push_back('[');
    for (size_t i = 0; i < session.Messages.size(); ++i) {
      if (i > 0) out.push_back(',');
      appendMessage(out, session.Messages[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
  return out;
}

std::string EncodeMessage(const GeminiMessage& message) {
  std::string out;
  appendMessage(out, message);
  return out;
}

std::string stripInjectedContext(std::string_view text) {
  std::string out(text);
  // The plain search is much cheaper than the expression, and the opening and closing tags of both
  // block kinds contain "_context>", so no block is missed by skipping the rest.
  if (out.find("_context>") != std::string::npos) RE2::GlobalReplace(&out, contextBlocks(), "");
  return std::string(TrimSpace(out));
}

std::string userPromptText(const GeminiMessage& message) {
  return stripInjectedContext(TrimSpace(contentText(message)));
}

// True when a user message consists of context blocks and nothing else. A prompt behind the block
// survives the stripping and makes it false, and so does a block without its closing tag, because
// the expression does not match it. An empty message is not context.
bool isContextOnly(const GeminiMessage& message) {
  if (message.Type != "user") return false;
  const std::string text(TrimSpace(contentText(message)));
  return !text.empty() &&
         (text.starts_with("<session_context>") || text.starts_with("<hook_context>")) &&
         stripInjectedContext(text).empty();
}

// Either the entire content consists of function responses or the result is none; a message that
// mixes them with text stays an ordinary prompt.
std::optional<std::vector<GeminiFunctionResponse>> toolResponsesOf(const GeminiMessage& message) {
  // Prompts are never parsed again: only a content naming the key can qualify.
  if (message.Type != "user" || message.Content.find("\"functionResponse\"") == std::string::npos) {
    return std::nullopt;
  }
  auto value = json::Parse(message.Content);
  if (!value) return std::nullopt;
  // A single response may stand without a list around it; wrapping it lets the loop below treat
  // both forms alike.
  if (value->is_object()) *value = Json::array({std::move(*value)});
  // An empty list has to be refused here, or it would pass the loop and qualify as a message with
  // no responses.
  if (!value->is_array() || value->empty()) return std::nullopt;
  std::vector<GeminiFunctionResponse> responses;
  for (const Json& part : *value) {
    const Json* response = part.is_object() ? json::Find(part, "functionResponse") : nullptr;
    if (response == nullptr || !response->is_object()) return std::nullopt;
    GeminiFunctionResponse out;
    // Fields that are missing or of another type are left blank. At this point the message is
    // being recognised, not checked, so they do not disqualify it.
    if (const Json* id = json::Find(*response, "id"); id && id->is_string()) out.ID = *id;
    if (const Json* name = json::Find(*response, "name"); name && name->is_string()) {
      out.Name = *name;
    }
    if (const Json* body = json::Find(*response, "response"); body && body->is_object()) {
      out.Response = *body;
    }
    responses.push_back(std::move(out));
  }
  return responses;
}

}  // namespace tarnwick::geminicli
