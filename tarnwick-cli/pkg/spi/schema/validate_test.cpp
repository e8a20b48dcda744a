/*
 * Checks which sessions Validate accepts and which warnings it logs for the ones it rejects. Each
 * test sets up a LogCapture before calling Validate; the rejecting tests then pass it to Warnings,
 * which turns the captured records into comparable message-and-attribute values. The comparison is
 * ordered, so a change in the sequence of the rules or of a warning's attributes fails a test even
 * when the same rules fire.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tarnwick-cli/pkg/spi/log_capture_for_test.h"
#include "tarnwick-cli/pkg/spi/schema/session_data.h"

namespace tarnwick::schema {
namespace {

using Attrs = std::vector<std::pair<std::string, std::string>>;

// Attrs is a vector, so the defaulted equality also compares the order of the attributes: the same
// pairs in another order make an unequal warning.
struct Warning {
  std::string message;
  Attrs attrs;
  bool operator==(const Warning&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Warning; a failed match then prints readable text.
void PrintTo(const Warning& w, std::ostream* os) {
  *os << w.message;
  for (const auto& [k, v] : w.attrs) *os << " " << k << "=" << v;
}

// The warnings logged, without the component attribute every record carries.
std::vector<Warning> Warnings(const testing::LogCapture& logs) {
  std::vector<Warning> out;
  for (const testing::CapturedRecord& record : logs.Records()) {
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so needs a void
    // function. A record of another level fails the test but is still collected.
    EXPECT_EQ(record.level, quirn::log::Level::kWarn) << record.message;
    Warning w{record.message, {}};
    for (const auto& attr : record.attrs) {
      if (attr.first != "component") w.attrs.push_back(attr);
    }
    out.push_back(std::move(w));
  }
  return out;
}

Message MakeMessage(std::string role, std::vector<ContentPart> content) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// Sets no schema version and no exchanges. The first test shows that this passes as it stands, so
// a warning in a test built on it comes from what that test adds.
SessionData ValidBase() {
  SessionData s;
  s.Provider = {"codex-cli", "Codex CLI", "unknown"};
  s.SessionID = "s";
  s.CreatedAt = "2025-01-01T00:00:00Z";
  s.WorkspaceRoot = "/p";
  return s;
}

TEST(ValidateTest, ValidSessionsLogNothing) {
  testing::LogCapture logs;
  SessionData s = ValidBase();
  EXPECT_TRUE(Validate(s));  // no exchanges

  Exchange e;
  e.ExchangeID = "s:0";
  e.Messages.push_back(MakeMessage("user", {{"text", ""}}));  // parts are counted, not characters
  // An agent message without content passes on its path hints alone.
  Message hinted = MakeMessage("agent", {});
  hinted.PathHints = {"a.txt"};
  e.Messages.push_back(hinted);
  Message tooled = MakeMessage("agent", {{"thinking", "t"}});
  ToolInfo tool;
  tool.Name = "Bash";
  tool.Type = "shell";
  tooled.Tool = tool;
  e.Messages.push_back(tooled);
  s.Exchanges = {e, Exchange{}};
  // The id is needed even here: an exchange may lack messages but not an id.
  s.Exchanges[1].ExchangeID = "s:1";  // no messages
  EXPECT_TRUE(Validate(s));
  // The capture spans both calls of Validate, and the raw records are checked, so a record of any
  // level from either call fails the test.
  EXPECT_THAT(logs.Records(), ::testing::IsEmpty());
}

TEST(ValidateTest, SessionRulesAreAllChecked) {
  testing::LogCapture logs;
  SessionData s;
  // The other fields stay at their defaults, so one call has to report seven problems: validation
  // goes on after the first failure.
  s.SchemaVersion = "2.0";
  EXPECT_FALSE(Validate(s));
  EXPECT_THAT(Warnings(logs),
              ::testing::ElementsAre(
                  Warning{"schema validation: schemaVersion must be '1.0'", {{"got", "2.0"}}},
                  Warning{"schema validation: provider.id is required", {}},
                  Warning{"schema validation: provider.name is required", {}},
                  Warning{"schema validation: provider.version is required", {}},
                  Warning{"schema validation: sessionId is required", {}},
                  Warning{"schema validation: createdAt is required", {}},
                  Warning{"schema validation: workspaceRoot is required", {}}));
}

TEST(ValidateTest, ExchangeAndMessageRulesInOrder) {
  testing::LogCapture logs;
  SessionData s = ValidBase();
  Exchange first;
  first.ExchangeID = "s:0";
  // This valid message takes index 0, so the faulty one after it must be reported with
  // messageIndex 1.
  first.Messages.push_back(MakeMessage("user", {{"text", "ok"}}));
  // A user message with a tool and a model but no content.
  Message user = MakeMessage("user", {});
  user.Model = "m";
  ToolInfo read;
  read.Name = "Read";
  read.Type = "read";
  user.Tool = read;
  first.Messages.push_back(user);

  Exchange second;  // no exchange id
  second.Messages.push_back(MakeMessage("agent", {}));
  // "assistant" is no role; the content and tool rules still apply.
  Message assistant = MakeMessage("assistant", {{"text", "a"}, {"image", "b"}});
  ToolInfo edit;
  // Name is left unset and "edit" is not among the accepted types, so this one tool gives two
  // warnings.
  edit.Type = "edit";
  assistant.Tool = edit;
  second.Messages.push_back(assistant);
  s.Exchanges = {first, second};

  EXPECT_FALSE(Validate(s));
  // The digits in these names are the exchange index and then the message index, both counted from
  // 0.
  const Attrs at01 = {{"exchangeIndex", "0"}, {"messageIndex", "1"}};
  const Attrs at10 = {{"exchangeIndex", "1"}, {"messageIndex", "0"}};
  const Attrs at11 = {{"exchangeIndex", "1"}, {"messageIndex", "1"}};
  // Takes the attributes by value, so at11 stays as it is for the next use. The extra pairs go to
  // the end, where the ordered comparison expects them.
  auto with = [](Attrs attrs, std::vector<std::pair<std::string, std::string>> more) {
    attrs.insert(attrs.end(), more.begin(), more.end());
    return attrs;
  };
  // An exchange's own rule comes before those of its messages, and a message's warnings stay
  // together: three for 0/1, then the missing id of exchange 1, one for 1/0 and four for 1/1.
  EXPECT_THAT(
      Warnings(logs),
      ::testing::ElementsAre(
          Warning{"schema validation: user message must have non-empty content", at01},
          Warning{"schema validation: user message cannot have tool", at01},
          Warning{"schema validation: user message cannot have model", at01},
          Warning{"schema validation: exchange.exchangeId is required", {{"exchangeIndex", "1"}}},
          Warning{"schema validation: agent message must have content, tool, or pathHints", at10},
          Warning{"schema validation: message.role must be 'user' or 'agent'",
                  with(at11, {{"got", "assistant"}})},
          Warning{"schema validation: contentPart.type must be 'text' or 'thinking'",
                  with(at11, {{"partIndex", "1"}, {"got", "image"}})},
          Warning{"schema validation: tool.name is required", at11},
          Warning{"schema validation: tool.type must be one of: write, read, search, shell, "
                  "task, generic, unknown",
                  with(at11, {{"got", "edit"}})}));
}

}  // namespace
}  // namespace tarnwick::schema
