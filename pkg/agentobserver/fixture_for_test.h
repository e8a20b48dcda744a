// For tests: SessionData fixtures (testdata/agentobserver/*.json, in the
// schema's JSON form, "$ROOT" standing for the project root) and a temporary
// project with a real SQLite journal, an outbox store that is never started
// (so its messages stay in outbox_messages) and a real document manager.
#pragma once

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "pkg/actor/actor.h"
#include "pkg/agentobserver/observer.h"
#include "pkg/base/clock.h"
#include "pkg/base/files.h"
#include "pkg/crdt/document.h"
#include "pkg/journal/outbox_writer.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/outbox/store.h"
#include "pkg/sqlite/test_util.h"
#include "tarnwick-cli/pkg/spi/schema/session_data.h"

namespace quirn::agentobserver::testing {

// Resolves symbolic links, so that paths built from the result compare equal to paths that were
// resolved elsewhere. A path that cannot be resolved, such as one that does not exist, comes back
// unchanged.
inline std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, since an empty text matches everywhere and the loop
// would not end.
inline std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A missing key and a value that is not a string both give an empty text, so a fixture can leave
// out fields a test does not need.
inline std::string Str(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing key gives JSON null. Looping over null runs zero times, which is why the loops in
// ParseSessionData need no check for absent arrays.
inline nlohmann::json Member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() ? *it : nlohmann::json();
}

// The session of a JSON text in the schema's form.
inline tarnwick::schema::SessionData ParseSessionData(const std::string& text) {
  using namespace tarnwick::schema;
  // Malformed JSON throws here and fails the test that loads it.
  const nlohmann::json j = nlohmann::json::parse(text);
  SessionData data;
  data.SchemaVersion = Str(j, "schemaVersion");
  const nlohmann::json provider = Member(j, "provider");
  if (provider.is_object()) {
    data.Provider = {Str(provider, "id"), Str(provider, "name"), Str(provider, "version")};
  }
  data.SessionID = Str(j, "sessionId");
  data.CreatedAt = Str(j, "createdAt");
  data.UpdatedAt = Str(j, "updatedAt");
  data.WorkspaceRoot = Str(j, "workspaceRoot");
  for (const nlohmann::json& x : Member(j, "exchanges")) {
    Exchange exchange;
    exchange.ExchangeID = Str(x, "exchangeId");
    exchange.StartTime = Str(x, "startTime");
    exchange.EndTime = Str(x, "endTime");
    exchange.Metadata = Member(x, "metadata");
    for (const nlohmann::json& m : Member(x, "messages")) {
      Message message;
      message.ID = Str(m, "id");
      message.Timestamp = Str(m, "timestamp");
      message.Role = Str(m, "role");
      message.Model = Str(m, "model");
      for (const nlohmann::json& part : Member(m, "content")) {
        message.Content.push_back({Str(part, "type"), Str(part, "text")});
      }
      const nlohmann::json tool = Member(m, "tool");
      // Without a tool object, message.Tool stays unset, which the observer treats differently
      // from a tool with empty fields.
      if (tool.is_object()) {
        ToolInfo info;
        info.Name = Str(tool, "name");
        info.Type = Str(tool, "type");
        info.UseID = Str(tool, "useId");
        // Input and output stay null when the fixture omits them. The observer reads a null output
        // as a tool use without a result and takes no file operation from it.
        info.Input = Member(tool, "input");
        info.Output = Member(tool, "output");
        message.Tool = std::move(info);
      }
      for (const nlohmann::json& hint : Member(m, "pathHints")) {
        // Unlike the fields read through Str, a hint that is not a string throws.
        message.PathHints.push_back(hint.get<std::string>());
      }
      exchange.Messages.push_back(std::move(message));
    }
    data.Exchanges.push_back(std::move(exchange));
  }
  return data;
}

inline std::string FixturePath(const std::string& name) {
  return std::string(QUIRN_TESTDATA_DIR) + "/agentobserver/" + name;
}

// A file that cannot be read is recorded as a test failure, and the load goes on with "{}", which
// gives a session without exchanges instead of a crash.
inline tarnwick::schema::SessionData LoadSessionFixture(const std::string& name,
                                                        const std::string& root) {
  Result<std::string> text = base::ReadFile(FixturePath(name));
  EXPECT_TRUE(text) << name;
  return ParseSessionData(ReplaceAll(text.value_or("{}"), "$ROOT", root));
}

// The ID and creation time are copied out before `data` is moved into the shared pointer; after
// the move they could no longer be read from it.
inline tarnwick::spi::AgentChatSession ChatSession(tarnwick::schema::SessionData data) {
  tarnwick::spi::AgentChatSession session;
  session.SessionID = data.SessionID;
  session.CreatedAt = data.CreatedAt;
  session.SessionData = std::make_shared<tarnwick::schema::SessionData>(std::move(data));
  return session;
}

// The fixed time of the fake clock: 2025-06-01T12:00:00Z.
inline base::Time FixedNow() { return base::FromUnixSeconds(1748779200); }

// A temporary project with every collaborator of the observer.
class ProjectFixture {
 public:
  // `episode` is set as the manager's active episode unless empty.
  explicit ProjectFixture(const std::string& episode = "main") {
    root = RealPath(*base::MakeTempDir("", "quirn-agentobserver-"));
    // The journal lies in the folder of episode "main" whatever `episode` says; that argument only
    // decides what the manager calls active.
    journal = *journal::NewSQLiteJournal(root + "/.quirn/episodes/main/journal.db");
    // Built on the journal's own database, so Sql() can query journal entries and outbox_messages
    // alike.
    store = *outbox::NewStore(journal->DB(), nullptr, {});
    writer = journal::NewOutboxWriter(journal, store);
    manager = *crdt::NewManagerWithProjectRoot(root, root + "/.quirn");
    if (!episode.empty()) {
      EXPECT_TRUE(manager->SetActiveEpisode(episode));
    }
    // Both halves are configured, so the expected actor is the same on whichever machine the tests
    // run.
    resolver = std::make_shared<actor::Resolver>(actor::Info{"ada", "lab-host"});
    clock = std::make_shared<base::FakeClock>(FixedNow());
  }
  ~ProjectFixture() {
    (void)manager->Shutdown();
    // The parts go in reverse order of dependence: the writer and the store use the journal's
    // database and are let go before it is closed, and the folder is removed last. An observer
    // from MakeObserver holds its own references but not an open journal, so it should not be used
    // beyond this point.
    manager.reset();
    writer.reset();
    store.reset();
    (void)journal->Close(base::Context::Background());
    journal.reset();
    (void)base::RemoveAll(root);
  }

  // An observer over every collaborator; without the store when asked.
  std::shared_ptr<Observer> MakeObserver(bool with_store = true) {
    // Goes through NewObserver and the setters, so tests get an observer put together as callers
    // would. With `with_store` false the observer has no store of its own and emits no session
    // event, while `writer` still has one.
    auto observer = NewObserver(journal, writer, resolver, AdaptCrdtManager(manager), root);
    if (with_store) observer->SetOutboxStore(store);
    observer->SetClock(clock);
    return observer;
  }

  std::string Sql(std::string_view sql) { return sqlite::testing::QueryText(*journal->DB(), sql); }

  std::string root;
  std::shared_ptr<journal::SQLiteJournal> journal;
  std::shared_ptr<outbox::Store> store;
  std::shared_ptr<journal::OutboxWriter> writer;
  std::shared_ptr<crdt::Manager> manager;
  std::shared_ptr<actor::Resolver> resolver;
  std::shared_ptr<base::FakeClock> clock;
};

}  // namespace quirn::agentobserver::testing
