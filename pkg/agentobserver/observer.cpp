/*
 * Turns each update of an agent's session into three records: provenance hints in the journal, the
 * session's markdown in the active episode's document, and an event in the outbox.
 * HandleSessionUpdate drives this, using the free functions to find the file operations of each
 * exchange. An update carries the whole session, so hints get IDs computed from their content and
 * those already stored are skipped. Failures are logged and not returned, and one step failing
 * does not stop the next. The outbox store may be swapped at run time under its lock; the clock
 * has none and must be set before updates arrive.
 */
#include "pkg/agentobserver/observer.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "pkg/agentobserver/shell_paths.h"
#include "pkg/base/json.h"
#include "pkg/base/uuid.h"
#include "pkg/crdt/document.h"
#include "pkg/pathutil/pathutil.h"
#include "tarnwick-cli/pkg/session/markdown.h"

namespace quirn::agentobserver {
namespace {

using namespace std::chrono_literals;
using tarnwick::schema::Exchange;
using tarnwick::schema::JsonMap;
using tarnwick::schema::Message;

constexpr std::string_view kComponent = "agent-observer";
// Covers the check for an existing hint and its append together; the next hint starts with a fresh
// limit.
constexpr auto kHintTimeLimit = 2s;
constexpr auto kMarkdownTimeLimit = 5s;
constexpr auto kEnqueueTimeLimit = 2s;

// Reduces the full manager to the two calls the observer needs, so that another CrdtManager can
// take its place. It shares ownership, so the manager lives at least as long as the adapter.
class ManagerAdapter final : public CrdtManager {
 public:
  explicit ManagerAdapter(std::shared_ptr<crdt::Manager> manager) : manager_(std::move(manager)) {}
  Status AppendAgentSessionMarkdown(const base::Context& ctx, const std::string& episode,
                                    const std::string& session_id,
                                    const std::string& markdown) override {
    return manager_->AppendAgentSessionMarkdown(ctx, episode, session_id, markdown);
  }
  std::string GetActiveEpisode() const override { return manager_->GetActiveEpisode(); }

 private:
  std::shared_ptr<crdt::Manager> manager_;
};

// Changes only A to Z, whatever the locale, and leaves other bytes alone, so UTF-8 text passes
// through whole. The result goes into hint IDs, which must not vary between machines.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A member of a JSON object that is a non-empty text; empty otherwise.
std::string_view LastPathElement(std::string_view path) {
  // "/usr/bin/bash" gives "bash", and a path without a slash is returned whole.
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A value that is no object, a missing key, a value of another type and an empty text all give an
// empty view, so callers need one test. The view points into `object` and is valid only while that
// lives unchanged.
std::string_view NonEmptyText(const JsonMap& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// The command of a shell tool's input as one shell text: the text itself, or
// an argument list ("command": ["rm", "a.txt"]) as the line that runs it, a
// shell's own -c script taken whole. Empty when there is none.
std::string ShellCommandText(const JsonMap& input) {
  if (std::string_view text = NonEmptyText(input, "command"); !text.empty()) {
    return std::string(text);
  }
  if (!input.is_object()) return "";
  auto it = input.find("command");
  if (it == input.end() || !it->is_array() || it->empty()) return "";
  std::vector<std::string> argv;
  for (const auto& word : *it) {
    // One word that is not text discards the whole command; a line with a word left out could name
    // the wrong files.
    if (!word.is_string()) return "";
    argv.push_back(word.get<std::string>());
  }
  const std::string shell(LastPathElement(argv[0]));
  // The script is already shell text and is used as it stands: ["/bin/bash", "-lc", "rm a.txt &&
  // ls"] gives "rm a.txt && ls". Arguments after the script are left out.
  if (argv.size() >= 3 && (shell == "bash" || shell == "sh" || shell == "zsh") &&
      (argv[1] == "-c" || argv[1] == "-lc")) {
    return argv[2];
  }
  // The words are joined with single blanks, so ["rm", "my file.txt"] becomes rm 'my file.txt'.
  std::string line;
  for (const std::string& word : argv) {
    if (!line.empty()) line.push_back(' ');
    // A word with blanks stays one word for the text rules.
    if (word.find_first_of(" \t\n;&|<>") != std::string::npos) {
      line += "'" + word + "'";
    } else {
      line += word;
    }
  }
  return line;
}

// Two decimal digits of `text` at `at`, or -1.
int TwoDigits(std::string_view text, size_t at) {
  if (at + 2 > text.size()) return -1;
  const char a = text[at], b = text[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
  return (a - '0') * 10 + (b - '0');
}

// The per-exchange agent type: metadata "agentType", else "agent", else the
// provider id.
std::string AgentTypeOf(const Exchange& exchange, const std::string& provider_id) {
  if (std::string_view t = NonEmptyText(exchange.Metadata, "agentType"); !t.empty()) {
    return std::string(t);
  }
  if (std::string_view t = NonEmptyText(exchange.Metadata, "agent"); !t.empty()) {
    return std::string(t);
  }
  return provider_id;
}

// The model of the first agent message that names one.
std::string AgentModelOf(const Exchange& exchange) {
  for (const Message& message : exchange.Messages) {
    if (message.Role == "agent" && !message.Model.empty()) return message.Model;
  }
  return "";
}

// Drops the second half of the result, the flag for a changed text, so a shortened or altered
// prompt is not logged from here. Hints and session events both take their texts through this
// function and so carry the same wording.
std::string LimitedText(const Exchange& exchange, std::string_view role) {
  return sanitizeAgentObserverText(extractTextByRole(exchange, role), kMaxObserverTextChars).first;
}

// An empty text and one that does not parse are treated alike.
base::Time TimeOr(std::string_view text, base::Time fallback) {
  std::optional<ZonedTime> parsed = parseTimestamp(text);
  return parsed ? parsed->Time : fallback;
}

}  // namespace

// A null manager must give a null adapter. The observer tests only the adapter pointer, and an
// adapter around null would pass that test and then crash on its first call.
std::shared_ptr<CrdtManager> AdaptCrdtManager(std::shared_ptr<crdt::Manager> manager) {
  if (!manager) return nullptr;
  return std::make_shared<ManagerAdapter>(std::move(manager));
}

// ---- pure steps

std::optional<ZonedTime> parseTimestamp(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Result<base::Time> parsed = base::ParseRFC3339(text);
  if (!parsed) return std::nullopt;
  // The parsed value holds the instant alone, so the offset is read from the text again below, to
  // let the event show the time as the agent wrote it.
  ZonedTime out{*parsed, 0};
  const char last = text.back();
  if (last != 'Z' && last != 'z' && text.size() >= 6) {
    // The last six characters have the form "+hh:mm". For "2025-06-01T12:00:00-03:30" they are
    // "-03:30", giving 3 hours and 30 minutes, so the offset is -(10800 + 1800) = -12600 seconds.
    const std::string_view zone = text.substr(text.size() - 6);
    const int hours = TwoDigits(zone, 1), minutes = TwoDigits(zone, 4);
    if ((zone[0] == '+' || zone[0] == '-') && zone[3] == ':' && hours >= 0 && minutes >= 0) {
      out.OffsetSeconds = (zone[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    }
  }
  // The zero time stands for "no time" and is kept without an offset.
  if (base::IsZero(out.Time)) out.OffsetSeconds = 0;
  return out;
}

// A zero time or offset takes the plain form. Otherwise the instant is moved by the offset, split
// into date and time as if it were UTC, and labelled with the offset: 12:00:00Z with 7200 seconds
// becomes 14:00:00+02:00. This form holds whole seconds only.
std::string FormatRFC3339Zoned(const ZonedTime& time) {
  if (base::IsZero(time.Time) || time.OffsetSeconds == 0) return base::FormatRFC3339(time.Time);
  const base::CivilTime c =
      base::ToCivil(time.Time + std::chrono::seconds(time.OffsetSeconds), false);
  // Split without the sign, since dividing a negative number would put a minus on both parts:
  // -12600 becomes 210 minutes, then 03 and 30, and the sign is written separately.
  const int offset = std::abs(time.OffsetSeconds) / 60;
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{:02d}:{:02d}", c.year, c.month,
                     c.day, c.hour, c.minute, c.second, time.OffsetSeconds < 0 ? '-' : '+',
                     offset / 60, offset % 60);
}

// Joins the text parts of all messages of one role with line breaks, in order. Empty parts and
// parts of other types are passed over before the separator is written, so "a", "" and "b" give
// "a\nb" without a blank line.
std::string extractTextByRole(const Exchange& exchange, std::string_view role) {
  std::string out;
  bool first = true;
  for (const Message& message : exchange.Messages) {
    if (message.Role != role) continue;
    for (const tarnwick::schema::ContentPart& part : message.Content) {
      if (part.Type != "text" || part.Text.empty()) continue;
      if (!first) out.push_back('\n');
      out += part.Text;
      first = false;
    }
  }
  return out;
}

// The fallback for a message without path hints: reads the path from the tool's own input. It
// needs both an input and a result, a tool of type "write", and a non-empty "file_path" or,
// failing that, "path".
std::optional<FileOperation> extractFromToolInput(const Message& message,
                                                  std::string_view project_root,
                                                  base::Time message_time) {
  if (!message.Tool) return std::nullopt;
  const tarnwick::schema::ToolInfo& tool = *message.Tool;
  if (tool.Input.is_null() || tool.Output.is_null()) return std::nullopt;
  std::string_view path = NonEmptyText(tool.Input, "file_path");
  if (path.empty()) path = NonEmptyText(tool.Input, "path");
  if (path.empty() || tool.Type != "write") return std::nullopt;
  return FileOperation{pathutil::NormalizePath(path, project_root),
                       "write",
                       tool.Name,
                       message_time,
                       "declared",
                       message.ID};
}

// Hashes the parts into a name-based UUID, so the same operation gets the same ID each time the
// session is seen, which is what lets appendHint recognise it. A change to the format string or
// the order of its parts gives new IDs, and operations already in the journal would be recorded
// again.
std::string buildHintID(std::string_view session_id, std::string_view exchange_id,
                        std::string_view file_path, std::string_view change_type,
                        std::string_view message_id, size_t index) {
  const std::string name = fmt::format("agent:{}:{}:{}:{}:{}:{}", session_id, exchange_id,
                                       file_path, Lower(change_type), message_id, index);
  return base::NewSha1Uuid(base::kNamespaceUrl, name).String();
}

// Collects candidates message by message and then removes repeats. Write tools give "declared"
// operations, from the path hints or else from the tool input; shell tools give "inferred" ones,
// from the command text and from the hints. Other tools add nothing. The order of the result
// matters, because an operation's position becomes part of its hint ID.
std::vector<FileOperation> ExtractFileOperations(const Exchange& exchange,
                                                 std::string_view project_root) {
  // Stands in for messages whose own timestamp is missing or unreadable; if this one is unusable
  // too, they get the zero time.
  const base::Time exchange_time = TimeOr(exchange.StartTime, base::kZeroTime);
  std::vector<FileOperation> found;
  for (const Message& message : exchange.Messages) {
    if (message.Role != "agent") continue;
    const tarnwick::schema::ToolInfo* tool = message.Tool ? &*message.Tool : nullptr;
    // A tool use without a result yields nothing.
    if (tool != nullptr && tool->Output.is_null()) continue;
    const base::Time message_time = TimeOr(message.Timestamp, exchange_time);

    bool has_hints = false;
    for (const std::string& hint : message.PathHints) {
      if (hint.empty()) continue;
      // Set for any tool type, so one non-empty hint is enough to turn off the fallback to the
      // tool input further down.
      has_hints = true;
      if (tool != nullptr && tool->Type == "write") {
        found.push_back({pathutil::NormalizePath(hint, project_root), "write", tool->Name,
                         message_time, "declared", message.ID});
      }
    }
    if (tool != nullptr && tool->Type == "shell") {
      const std::string command = ShellCommandText(tool->Input);
      // A removal says so, so that it never stands for an earlier write of
      // the path.
      std::vector<std::string> removed;
      // Holds `removed` by reference and so sees the list filled in below. With an empty command
      // the list stays empty and hinted paths count as writes. The comparison is by exact text,
      // which is why hints are normalised before they are passed in.
      auto kind = [&](const std::string& path) {
        return std::find(removed.begin(), removed.end(), path) != removed.end() ? "delete"
                                                                                : "write";
      };
      if (!command.empty()) {
        removed = ExtractRemovedPathsFromShellCommand(command, project_root);
        for (std::string& path : ExtractPathsFromShellCommand(command, project_root)) {
          // Taken before the path is moved: a braced list is evaluated from left to right, so a
          // call to kind(path) inside it would see the moved-from string.
          const char* type = kind(path);
          found.push_back(
              {std::move(path), type, tool->Name, message_time, "inferred", message.ID});
        }
      }
      // The provider read the command too, in forms the text rules above do
      // not see: argument lists, "cmd" inputs, patches fed to apply_patch,
      // quoting and here-documents.
      for (const std::string& hint : message.PathHints) {
        if (hint.empty()) continue;
        std::string path = pathutil::NormalizePath(hint, project_root);
        // The folder a command ran in is no file it wrote.
        if (path.empty() || path == ".") continue;
        const char* type = kind(path);
        found.push_back({std::move(path), type, tool->Name, message_time, "inferred", message.ID});
      }
    }
    if (!has_hints && tool != nullptr) {
      // Only tools of type "write" get anything from this; for a shell tool without hints it
      // returns nothing.
      if (std::optional<FileOperation> op =
              extractFromToolInput(message, project_root, message_time)) {
        found.push_back(std::move(*op));
      }
    }
  }

  // A path found in both the command text and the hints of one message is kept once, at its first
  // place. The key holds the change type and the message, so a write and a delete of one file both
  // stay, and so do writes of one file by two messages. Confidence is not in the key; the first
  // one found wins.
  std::vector<FileOperation> ops;
  std::unordered_set<std::string> seen;
  for (FileOperation& op : found) {
    std::string key = op.FilePath + "|" + op.ChangeType + "|" + op.ToolName + "|" + op.MessageID;
    if (seen.insert(std::move(key)).second) ops.push_back(std::move(op));
  }
  return ops;
}

// ---- the observer

Observer::Observer(std::shared_ptr<journal::Journal> journal,
                   std::shared_ptr<journal::OutboxWriter> outbox_writer,
                   std::shared_ptr<actor::Resolver> actor_resolver,
                   std::shared_ptr<CrdtManager> crdt_manager, std::string project_root)
    : journal_(std::move(journal)),
      outbox_writer_(std::move(outbox_writer)),
      actor_resolver_(std::move(actor_resolver)),
      crdt_manager_(std::move(crdt_manager)),
      project_root_(std::move(project_root)),
      logger_(log::Default().With("component", kComponent)) {}

// Brings the project root into canonical form before building the observer. If that fails, the
// root is used as given and a warning is logged, so creation does not fail over it.
std::shared_ptr<Observer> NewObserver(std::shared_ptr<journal::Journal> journal,
                                      std::shared_ptr<journal::OutboxWriter> outbox_writer,
                                      std::shared_ptr<actor::Resolver> actor_resolver,
                                      std::shared_ptr<CrdtManager> crdt_manager,
                                      std::string project_root) {
  Result<std::string> canonical = pathutil::CanonicalProjectRoot(project_root);
  if (canonical) {
    project_root = std::move(*canonical);
  } else {
    log::Default()
        .With("component", kComponent)
        .Warn("Failed to canonicalize project root",
              {{"projectRoot", project_root}, {"error", canonical.error()}});
  }
  return std::make_shared<Observer>(std::move(journal), std::move(outbox_writer),
                                    std::move(actor_resolver), std::move(crdt_manager),
                                    std::move(project_root));
}

// Takes the lock exclusively, against the shared lock in emitSessionEvent, so a store can be set
// or replaced while updates are running. A null store turns session events off.
void Observer::SetOutboxStore(std::shared_ptr<outbox::Store> store) {
  std::unique_lock lock(outbox_mu_);
  outbox_store_ = std::move(store);
}

// Takes no lock, although now() reads the clock during an update, so call it before the first one.
void Observer::SetClock(std::shared_ptr<base::Clock> clock) { clock_ = std::move(clock); }

base::Time Observer::now() const { return clock_ ? clock_->Now() : base::Now(); }

// Without a resolver the actor fields are simply empty.
actor::Info Observer::resolveActor() const {
  return actor_resolver_ ? actor_resolver_->Get() : actor::Info{};
}

// Sends one update through the three steps in order: hints for each exchange with file operations,
// then the markdown, then the event. A session without data is ignored. Calling it again with the
// same session adds no second copy of a hint, while the markdown and event steps run each time.
void Observer::HandleSessionUpdate(const std::string& provider_id,
                                   const tarnwick::spi::AgentChatSession& session) {
  if (!session.SessionData) return;
  const tarnwick::schema::SessionData& data = *session.SessionData;
  // The configured root wins; the session's own folder is used only when none was configured.
  const std::string& root = project_root_.empty() ? data.WorkspaceRoot : project_root_;
  // A difference is logged and nothing more: the session is still processed, with its paths taken
  // relative to `root`.
  if (!data.WorkspaceRoot.empty() && !root.empty() &&
      !pathutil::PathsEqual(data.WorkspaceRoot, root)) {
    logger_.Debug("Agent workspace root differs from Quirn project root",
                  {{"agentWorkspaceRoot", data.WorkspaceRoot},
                   {"quirnProjectRoot", root},
                   {"sessionID", session.SessionID}});
  }
  logger_.Debug("Session update", {{"provider", provider_id},
                                   {"sessionID", session.SessionID},
                                   {"exchanges", static_cast<int64_t>(data.Exchanges.size())},
                                   {"projectRoot", root}});

  // Resolved on the first exchange that has operations and then reused, so all hints of one update
  // name the same actor and an update without hints does not ask for one here.
  std::optional<actor::Info> actor;
  for (size_t i = 0; i < data.Exchanges.size(); ++i) {
    const Exchange& exchange = data.Exchanges[i];
    const std::vector<FileOperation> ops = ExtractFileOperations(exchange, root);
    // Such an exchange gets no hint but still appears in the markdown and the event.
    if (ops.empty()) continue;
    const ExchangeContext context =
        exchangeContext(provider_id, session.SessionID, exchange, i, ops.size());
    if (!actor) actor = resolveActor();
    for (size_t j = 0; j < ops.size(); ++j) {
      appendHint(buildProvenanceEntry(session.SessionID, context, ops[j], j, *actor));
    }
  }
  if (!data.Exchanges.empty()) appendSessionMarkdown(session);
  emitSessionEvent(provider_id, session);
}

ExchangeContext Observer::exchangeContext(const std::string& provider_id,
                                          const std::string& session_id, const Exchange& exchange,
                                          size_t index, size_t file_ops) const {
  ExchangeContext context;
  // The fallback uses the position in the session: the third exchange of session "s1" becomes
  // "ex_2_s1". It goes into the hint IDs, so it stays stable only while earlier exchanges keep
  // their places.
  context.ExchangeID = exchange.ExchangeID.empty() ? fmt::format("ex_{}_{}", index, session_id)
                                                   : exchange.ExchangeID;
  context.AgentType = AgentTypeOf(exchange, provider_id);
  context.AgentModel = AgentModelOf(exchange);
  context.UserText = LimitedText(exchange, "user");
  context.AgentText = LimitedText(exchange, "agent");
  context.FileOps = static_cast<int64_t>(file_ops);
  return context;
}

// Fills one journal entry from one operation and the context shared by its exchange. `index` is
// the operation's place in the list from ExtractFileOperations and serves only to form the ID.
journal::Entry Observer::buildProvenanceEntry(const std::string& session_id,
                                              const ExchangeContext& exchange,
                                              const FileOperation& op, size_t index,
                                              const actor::Info& actor) const {
  journal::Entry entry;
  entry.ChangeType = Lower(op.ChangeType);
  entry.ID = buildHintID(session_id, exchange.ExchangeID, op.FilePath, entry.ChangeType,
                         op.MessageID, index);
  // The time of recording, not the message's time in `op`. It is not part of the ID, so a later
  // pass over the same session still finds the entry.
  entry.Timestamp = now();
  entry.Source = std::string(journal::kSourceAgent);
  entry.Type = std::string(journal::kTypeProvenanceHint);
  entry.FilePath = op.FilePath;
  entry.ExchangeID = exchange.ExchangeID;
  entry.SessionID = session_id;
  entry.AgentType = exchange.AgentType;
  entry.AgentModel = exchange.AgentModel;
  entry.ActorHost = actor.Hostname;
  entry.ActorUsername = actor.Username;
  entry.MessageID = op.MessageID;

  base::json::Json payload = base::json::Json::object();  // keys in ascending order
  payload["userPrompt"] = exchange.UserText;
  payload["agentReply"] = exchange.AgentText;
  payload["fileOps"] = exchange.FileOps;
  if (!op.Confidence.empty()) payload["confidence"] = op.Confidence;
  entry.Payload = base::json::Encode(payload);
  return entry;
}

// Counts entries with this ID, so zero means the hint is new. A missing journal is an error and
// not zero, which keeps "unknown" apart from "not there".
Result<int64_t> Observer::hintExists(const base::Context& ctx, const std::string& id) {
  if (!journal_) return Fail(Error("journal not initialised"));
  journal::Filter filter;
  filter.IDs = {id};
  return journal_->Count(ctx, filter);
}

// Stores a hint unless one with its ID is already there. Each path cancels the context once the
// journal work is over, before the final log line.
void Observer::appendHint(const journal::Entry& entry) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kHintTimeLimit);
  Result<int64_t> count = hintExists(ctx, entry.ID);
  if (!count) {
    // A failed check does not end the attempt: the append below still runs with what is left of
    // the time limit, because giving up here would lose a hint that may be new.
    logger_.Warn("Failed to check for existing hint", {{"id", entry.ID}, {"error", count.error()}});
  } else if (*count > 0) {
    cancel();
    return;
  }
  // The journal is tested again because a failed check, including the one for a missing journal,
  // also leads here.
  Status appended = journal_
                        ? journal::AppendWithOutbox(ctx, outbox_writer_.get(), *journal_, entry)
                        : Status(Fail(Error("journal not initialised")));
  cancel();
  if (!appended) {
    logger_.Error("Failed to append provenance hint",
                  {{"filePath", entry.FilePath}, {"error", appended.error()}});
    return;
  }
  logger_.Debug("Appended provenance hint", {{"filePath", entry.FilePath},
                                             {"changeType", entry.ChangeType},
                                             {"sessionID", entry.SessionID},
                                             {"messageID", entry.MessageID}});
}

// Renders the whole session as markdown and hands it to the active episode's document under the
// session's ID. It reads session.SessionData without a check and relies on HandleSessionUpdate
// having turned away sessions without data.
void Observer::appendSessionMarkdown(const tarnwick::spi::AgentChatSession& session) {
  if (!crdt_manager_) {
    logger_.Debug("No CRDT manager, skipping session markdown append",
                  {{"sessionID", session.SessionID}});
    return;
  }
  // Read once and kept, so that the append and its log lines name the same episode even if the
  // active one changes meanwhile.
  const std::string episode = crdt_manager_->GetActiveEpisode();
  if (episode.empty()) {
    logger_.Warn("No active episode, skipping session markdown append",
                 {{"sessionID", session.SessionID}});
    return;
  }
  Result<std::string> generated =
      tarnwick::session::GenerateMarkdownFromAgentSession(session.SessionData.get(), true, false);
  if (!generated) {
    logger_.Error("Failed to generate session markdown",
                  {{"sessionID", session.SessionID}, {"error", generated.error()}});
    return;
  }
  auto [markdown, changed] = sanitizeAgentObserverText(*generated, 0);
  if (changed) {
    // Both lengths are in bytes and show how much the clean-up changed; the text itself is not
    // logged.
    logger_.Warn("Sanitized session markdown before CRDT append",
                 {{"sessionID", session.SessionID},
                  {"originalLength", static_cast<int64_t>(generated->size())},
                  {"sanitizedLength", static_cast<int64_t>(markdown.size())}});
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kMarkdownTimeLimit);
  Status stored =
      crdt_manager_->AppendAgentSessionMarkdown(ctx, episode, session.SessionID, markdown);
  cancel();
  if (!stored) {
    logger_.Error(
        "Failed to append session markdown to CRDT",
        {{"sessionID", session.SessionID}, {"episodeName", episode}, {"error", stored.error()}});
    return;
  }
  logger_.Debug("Appended session markdown to CRDT",
                {{"sessionID", session.SessionID},
                 {"episodeName", episode},
                 {"markdownLength", static_cast<int64_t>(markdown.size())}});
}

// Builds the event twice side by side: as a payload structure for a caller that passes
// `payload_out`, and as the JSON text that is returned. The structure holds plain instants, while
// the JSON keeps the offset each timestamp was written with. A field added to one has to be added
// to the other by hand.
std::string Observer::buildSessionEventJson(const std::string& provider_id,
                                            const tarnwick::schema::SessionData& data,
                                            const std::string& session_id, const actor::Info& actor,
                                            outbox::SessionUpdatedPayload* payload_out) const {
  const base::Time current = now();
  // Read once, with the local offset, so all missing or unreadable times within one event fall
  // back to the same moment.
  const ZonedTime now_zoned{current, base::ToCivil(current, true).offset_seconds};
  auto zoned_or_now = [&](std::string_view text) {
    std::optional<ZonedTime> parsed = parseTimestamp(text);
    return parsed ? *parsed : now_zoned;
  };

  // The session starts with its first exchange; without exchanges, or with an unreadable start
  // time, it starts now.
  const ZonedTime started =
      data.Exchanges.empty() ? now_zoned : zoned_or_now(data.Exchanges.front().StartTime);
  outbox::SessionUpdatedPayload payload;
  payload.SessionID = session_id;
  payload.AgentType = provider_id;
  payload.StartedAt = started.Time;
  payload.ActorHost = actor.Hostname;
  payload.ActorUsername = actor.Username;

  base::json::OrderedJson exchanges = base::json::OrderedJson::array();
  for (size_t i = 0; i < data.Exchanges.size(); ++i) {
    const Exchange& exchange = data.Exchanges[i];
    const ZonedTime when = zoned_or_now(exchange.StartTime);
    outbox::ExchangePayload e;
    // The position in the session stands in for a missing ID: the third exchange of "s1" becomes
    // "s1:2". Hints use a different form, "ex_2_s1", so the two cannot be matched by this text.
    e.ExchangeID =
        exchange.ExchangeID.empty() ? fmt::format("{}:{}", session_id, i) : exchange.ExchangeID;
    e.Index = static_cast<int64_t>(i);
    e.Timestamp = when.Time;
    e.AgentType = AgentTypeOf(exchange, provider_id);
    e.AgentModel = AgentModelOf(exchange);
    e.ActorHost = actor.Hostname;
    e.ActorUsername = actor.Username;
    e.UserPrompt = LimitedText(exchange, "user");
    e.AgentReply = LimitedText(exchange, "agent");

    // OrderedJson keeps the order of insertion, so the order of these lines is the order of the
    // keys in the text.
    base::json::OrderedJson x = base::json::OrderedJson::object();
    x["exchangeId"] = e.ExchangeID;
    x["index"] = e.Index;
    x["timestamp"] = FormatRFC3339Zoned(when);
    x["agentType"] = e.AgentType;
    x["agentModel"] = e.AgentModel;
    x["actorHost"] = e.ActorHost;
    x["actorUsername"] = e.ActorUsername;
    x["userPrompt"] = e.UserPrompt;
    x["agentReply"] = e.AgentReply;
    exchanges.push_back(std::move(x));
    payload.Exchanges.push_back(std::move(e));
  }

  base::json::OrderedJson out = base::json::OrderedJson::object();
  out["sessionId"] = payload.SessionID;
  out["agentType"] = payload.AgentType;
  out["startedAt"] = FormatRFC3339Zoned(started);
  out["actorHost"] = payload.ActorHost;
  out["actorUsername"] = payload.ActorUsername;
  out["exchanges"] = std::move(exchanges);
  // Comes last because the lines above still read from `payload`, which is emptied by the move.
  if (payload_out != nullptr) *payload_out = std::move(payload);
  return base::json::Encode(out);
}

// Queues one event holding the full session. Nothing here looks for an earlier event of the same
// session, so each update that gets this far adds a message of its own.
void Observer::emitSessionEvent(const std::string& provider_id,
                                const tarnwick::spi::AgentChatSession& session) {
  // The pointer is copied under the lock and used after its release. Building and queuing the
  // event therefore do not hold up SetOutboxStore, and the copy keeps the store alive if it is
  // replaced in the meantime.
  std::shared_ptr<outbox::Store> store;
  {
    std::shared_lock lock(outbox_mu_);
    store = outbox_store_;
  }
  if (!store || !session.SessionData) return;
  const actor::Info actor = resolveActor();
  const std::string json =
      buildSessionEventJson(provider_id, *session.SessionData, session.SessionID, actor);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kEnqueueTimeLimit);
  Result<int64_t> id = store->Enqueue(
      ctx, outbox::EnqueueParams{
               .Topic = "ambrel.session", .Type = "updated", .Payload = json, .Metadata = {}});
  cancel();
  if (!id) {
    logger_.Error("Failed to enqueue session event",
                  {{"sessionID", session.SessionID}, {"error", id.error()}});
    return;
  }
  logger_.Debug("Emitted session update event",
                {{"sessionID", session.SessionID},
                 {"exchangeCount", static_cast<int64_t>(session.SessionData->Exchanges.size())}});
}

}  // namespace quirn::agentobserver
