/*
 * Fixes the encoded form of a session as exact text, covering key order, escaping and which fields
 * vanish when empty. A small two-message session serves both the golden comparison and the message
 * count, so changing it means changing both expectations. Default-built values then show which
 * keys remain when nothing is set.
 */
#include "tarnwick-cli/pkg/spi/schema/session_data.h"

#include <gtest/gtest.h>

#include "pkg/base/json.h"

namespace tarnwick::schema {
namespace {

// Mixes filled and empty fields on purpose: UpdatedAt, the exchange's EndTime and the agent's ID
// and Timestamp stay unset, so their keys must be missing from the golden text.
SessionData SmallSession() {
  SessionData session;
  session.Provider = {"claude-code", "Claude Code", "unknown"};
  session.SessionID = "abc";
  session.CreatedAt = "2025-03-01T13:05:09Z";
  session.Slug = "fix-it";
  session.WorkspaceRoot = "/p";

  Message user;
  user.ID = "u1";
  user.Timestamp = "2025-03-01T13:05:09Z";
  user.Role = "user";
  user.Content = {{"text", "fix <it> & go"}};

  Message agent;
  agent.Role = "agent";
  agent.Model = "m1";
  agent.Content = {{"thinking", "hmm"}};
  ToolInfo tool;
  tool.Name = "Write";
  tool.Type = "write";
  tool.UseID = "t1";
  // Given with file_path first, but JsonMap sorts its keys, so the golden text has content first.
  tool.Input = {{"file_path", "/p/a.txt"}, {"content", "x"}};
  tool.Output = JsonMap::object();  // present but empty: left out
  tool.Summary = "";                // present but empty: kept
  agent.Tool = tool;
  agent.PathHints = {"a.txt"};
  // Two of the ten counts are set; the other eight stay zero and must leave no key.
  Usage usage;
  usage.InputTokens = 10;
  usage.CacheReadInputTokens = 3;
  agent.Usage = usage;
  // A false value is still content: the object is not empty, so metadata is written.
  agent.Metadata = {{"isSidechain", false}};

  Exchange exchange;
  exchange.ExchangeID = "abc:0";
  exchange.StartTime = "2025-03-01T13:05:09Z";
  exchange.Messages = {user, agent};
  session.Exchanges = {exchange};
  return session;
}

TEST(SessionDataJsonTest, GoldenSmallSession) {
  EXPECT_EQ(
      EncodeSession(SmallSession()),
      R"({"schemaVersion":"1.0","provider":{"id":"claude-code","name":"Claude Code","version":"unknown"},)"
      R"("sessionId":"abc","createdAt":"2025-03-01T13:05:09Z","slug":"fix-it","workspaceRoot":"/p",)"
      R"("exchanges":[{"exchangeId":"abc:0","startTime":"2025-03-01T13:05:09Z","messages":[)"
      R"({"id":"u1","timestamp":"2025-03-01T13:05:09Z","role":"user",)"
      R"("content":[{"type":"text","text":"fix \u003cit\u003e \u0026 go"}]},)"
      R"({"role":"agent","model":"m1","content":[{"type":"thinking","text":"hmm"}],)"
      R"("tool":{"name":"Write","type":"write","useId":"t1",)"
      R"("input":{"content":"x","file_path":"/p/a.txt"},"summary":""},)"
      R"("pathHints":["a.txt"],"usage":{"inputTokens":10,"cacheReadInputTokens":3},)"
      R"("metadata":{"isSidechain":false}}]}]})");
}

// The default session keeps its schemaVersion because the struct initialises it to "1.0"; the
// other mandatory keys appear with empty values.
TEST(SessionDataJsonTest, AlwaysWrittenKeysOfAnEmptySession) {
  EXPECT_EQ(EncodeSession(SessionData{}),
            R"({"schemaVersion":"1.0","provider":{"id":"","name":"","version":""},)"
            R"("sessionId":"","createdAt":"","workspaceRoot":"","exchanges":[]})");
  SessionData with_metadata;
  // The inner array is built explicitly, so the single command is encoded as a one-element list.
  with_metadata.Metadata = {{"localCommands", nlohmann::json::array({"/model"})}};
  EXPECT_EQ(EncodeSession(with_metadata),
            R"({"schemaVersion":"1.0","provider":{"id":"","name":"","version":""},)"
            R"("sessionId":"","createdAt":"","workspaceRoot":"","exchanges":[],)"
            R"("metadata":{"localCommands":["/model"]}})");
  Message message;
  message.Role = "agent";
  ToolInfo tool;
  tool.Name = "Bash";
  tool.Type = "shell";
  tool.FormattedMarkdown = "";
  message.Tool = tool;
  // Present but all zero, so the key stays with an empty object, just as the empty
  // formattedMarkdown stays as "".
  message.Usage = Usage{};
  EXPECT_EQ(quirn::base::json::Encode(ToJson(message)),
            R"({"role":"agent","tool":{"name":"Bash","type":"shell","formattedMarkdown":""},)"
            R"("usage":{}})");
}

TEST(SessionDataTest, MessageTotalCountsEveryExchange) {
  SessionData session = SmallSession();
  Exchange second;
  second.ExchangeID = "abc:1";
  // One default message is enough, because only the number counts: two in the first exchange plus
  // one here make three.
  second.Messages.resize(1);
  session.Exchanges.push_back(second);
  EXPECT_EQ(MessageTotal(session), 3u);
}

}  // namespace
}  // namespace tarnwick::schema
