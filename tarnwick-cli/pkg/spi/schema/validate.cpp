/*
 * Walks a session from its top-level fields through exchanges to messages and checks each against
 * the schema's rules. A broken rule logs a warning and clears a flag instead of returning, so one
 * run reports every violation it finds. Nothing in the session is changed, and the caller gets a
 * single yes or no while the details are in the log. Warnings below the session level carry
 * indexes counted from 0 to locate the culprit.
 */
#include <array>
#include <string_view>

#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/spi/schema/session_data.h"

namespace tarnwick::schema {
namespace {

constexpr std::string_view kComponent = "schema";

// The warning for a bad tool type spells out the same seven names, so a new type has to be added
// there too.
constexpr std::array<std::string_view, 7> kToolTypes = {"write", "read",    "search", "shell",
                                                        "task",  "generic", "unknown"};

// The match is exact and case-sensitive: "write" passes, "Write" does not.
bool IsToolType(std::string_view type) {
  for (std::string_view known : kToolTypes) {
    if (type == known) return true;
  }
  return false;
}

// Checks one message; false when it broke any rule.
bool ValidateMessage(const Message& message, size_t exchange_index, size_t message_index) {
  using quirn::log::Warn;
  bool valid = true;
  // The log fields take the indexes as signed 64-bit integers, so they are converted once here for
  // all the warnings below.
  const int64_t ei = static_cast<int64_t>(exchange_index);
  const int64_t mi = static_cast<int64_t>(message_index);

  // An unknown role skips both role-specific blocks below, but its content parts and tool are
  // still checked.
  if (message.Role != "user" && message.Role != "agent") {
    Warn("schema validation: message.role must be 'user' or 'agent'", {{"component", kComponent},
                                                                       {"exchangeIndex", ei},
                                                                       {"messageIndex", mi},
                                                                       {"got", message.Role}});
    valid = false;
  }
  // These three checks are independent: a user message with no content and the model "m1" logs two
  // warnings.
  if (message.Role == "user") {
    if (message.Content.empty()) {
      Warn("schema validation: user message must have non-empty content",
           {{"component", kComponent}, {"exchangeIndex", ei}, {"messageIndex", mi}});
      valid = false;
    }
    if (message.Tool) {
      Warn("schema validation: user message cannot have tool",
           {{"component", kComponent}, {"exchangeIndex", ei}, {"messageIndex", mi}});
      valid = false;
    }
    if (!message.Model.empty()) {
      Warn("schema validation: user message cannot have model",
           {{"component", kComponent}, {"exchangeIndex", ei}, {"messageIndex", mi}});
      valid = false;
    }
  }
  // Any one of the three is enough, so an agent message that only carries a tool call passes;
  // usage or metadata alone does not count.
  if (message.Role == "agent" && message.Content.empty() && !message.Tool &&
      message.PathHints.empty()) {
    Warn("schema validation: agent message must have content, tool, or pathHints",
         {{"component", kComponent}, {"exchangeIndex", ei}, {"messageIndex", mi}});
    valid = false;
  }
  // Applies to both roles, so a "thinking" part in a user message passes. Only the type is tested;
  // an empty text is accepted.
  for (size_t p = 0; p < message.Content.size(); ++p) {
    const ContentPart& part = message.Content[p];
    if (part.Type != "text" && part.Type != "thinking") {
      Warn("schema validation: contentPart.type must be 'text' or 'thinking'",
           {{"component", kComponent},
            {"exchangeIndex", ei},
            {"messageIndex", mi},
            {"partIndex", static_cast<int64_t>(p)},
            {"got", part.Type}});
      valid = false;
    }
  }
  // A missing tool is fine here, but one that is present needs both a name and a known type.
  if (message.Tool) {
    if (message.Tool->Name.empty()) {
      Warn("schema validation: tool.name is required",
           {{"component", kComponent}, {"exchangeIndex", ei}, {"messageIndex", mi}});
      valid = false;
    }
    if (!IsToolType(message.Tool->Type)) {
      Warn(
          "schema validation: tool.type must be one of: write, read, search, shell, task, "
          "generic, unknown",
          {{"component", kComponent},
           {"exchangeIndex", ei},
           {"messageIndex", mi},
           {"got", message.Tool->Type}});
      valid = false;
    }
  }
  return valid;
}

}  // namespace

// A default-built SessionData shows the rules at work: its schema version passes, the six required
// fields are empty, and the result is false after six warnings. An empty list of exchanges breaks
// no rule.
bool Validate(const SessionData& session) {
  using quirn::log::Warn;
  bool valid = true;
  // Captures by reference so that a failed check can clear the flag of the enclosing function; the
  // return leaves only the lambda, so the next requirement is still tested.
  auto require = [&](bool ok, std::string_view message) {
    if (ok) return;
    Warn(message, {{"component", kComponent}});
    valid = false;
  };

  // Written out instead of using the lambda because this warning also logs the version that was
  // found.
  if (session.SchemaVersion != kSchemaVersion) {
    Warn("schema validation: schemaVersion must be '1.0'",
         {{"component", kComponent}, {"got", session.SchemaVersion}});
    valid = false;
  }
  require(!session.Provider.ID.empty(), "schema validation: provider.id is required");
  require(!session.Provider.Name.empty(), "schema validation: provider.name is required");
  require(!session.Provider.Version.empty(), "schema validation: provider.version is required");
  require(!session.SessionID.empty(), "schema validation: sessionId is required");
  require(!session.CreatedAt.empty(), "schema validation: createdAt is required");
  require(!session.WorkspaceRoot.empty(), "schema validation: workspaceRoot is required");

  for (size_t e = 0; e < session.Exchanges.size(); ++e) {
    const Exchange& exchange = session.Exchanges[e];
    if (exchange.ExchangeID.empty()) {
      Warn("schema validation: exchange.exchangeId is required",
           {{"component", kComponent}, {"exchangeIndex", static_cast<int64_t>(e)}});
      valid = false;
    }
    for (size_t m = 0; m < exchange.Messages.size(); ++m) {
      // The call stands alone in the condition so that it runs for every message; joining it as
      // valid && ValidateMessage(...) would stop checking, and logging, after the first failure.
      if (!ValidateMessage(exchange.Messages[m], e, m)) valid = false;
    }
  }
  return valid;
}

}  // namespace tarnwick::schema
