// The helper of bench/llm_client.sh and bench/enrichment_burst.sh:
//   serve [delay_ms]             a fake Messages API on 127.0.0.1: prints its
//                                port, answers each request (after the delay)
//                                with a decision card, and on standard input's
//                                end prints the number of requests it served
//   body <bytes>                 the body Complete sends for such a prompt
//   api <calls> <bytes> <url>    Complete calls against the API at <url>;
//                                prints the total milliseconds
//   cli <calls> <bytes> <tool>   the `claude` tool client over <tool>; prints ms
//   session <home> <project> <exchanges> <files>
//                                a Claude Code session whose exchanges each
//                                write <files> files, written as the agent runs
//   count <journal.db>           matched agent changes and stored cards
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"
#include "pkg/base/uuid.h"
#include "pkg/service/llm/api_claude_client.h"
#include "pkg/service/llm/cli_claude_client.h"
#include "tests/support/loopback_http.h"

namespace {

using quirn::base::json::Json;
using Clock = std::chrono::steady_clock;

// This is JSON carried as a string: Serve puts it in a text block, where dump escapes its quotes,
// so a client has to parse the reply first and then the card inside it.
constexpr const char* kCard =
    R"({"title":"Bench card","intent":"i","approach":"a","impact":"m","tags":["t"],)"
    R"("phase":"p","complexity":"low"})";

// Gives exactly the requested number of bytes: whole 50-byte sentences are added until there are
// enough, then the rest is cut. For 120 bytes that is three sentences, 150 bytes, cut back to 120.
// The text is plain ASCII, so the cut can't split a character, and 0 gives an empty prompt.
std::string Prompt(size_t bytes) {
  std::string p;
  while (p.size() < bytes) p += "The user asked for a change to the upload client. ";
  p.resize(bytes);
  return p;
}

// The steady clock doesn't jump when the system time is set, and the double keeps fractions: 1,500
// microseconds come back as 1.5.
double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int Serve(int delay_ms) {
  // Atomic because the handler counts requests while this thread is blocked reading standard
  // input.
  std::atomic<int> served{0};
  const std::string body = Json{{"id", "msg_bench"},
                                {"content", Json::array({{{"type", "text"}, {"text", kCard}}})},
                                {"usage", {{"input_tokens", 900}, {"output_tokens", 80}}}}
                               .dump();
  // The handler holds references to served, body and delay_ms. All three are declared before the
  // server and so outlive it; keep that order when adding state.
  quirn::testsupport::LoopbackHTTPServer server(
      [&](const quirn::testsupport::LoopbackHTTPRequest&) {
        ++served;
        return quirn::testsupport::LoopbackHTTPResponse{
            .Status = 200,
            .Headers = {{"Content-Type", "application/json"}},
            .Body = body,
            .Delay = std::chrono::milliseconds(delay_ms)};
      });
  // The flush hands the port to a script reading through a pipe before the wait below begins.
  std::cout << server.Port() << std::endl;
  std::string line;
  // Input lines are read and dropped; only the end of input matters. The caller has to keep
  // standard input open for as long as it needs the server.
  while (std::getline(std::cin, line)) {
  }
  std::cout << served.load() << std::endl;
  return 0;
}

// Both environment variables are set, replacing earlier values, before the client is created, so
// it can't be built under the old ones. The calls run one after another on a single client, so the
// printed figure is a sum over sequential calls, not a parallel throughput.
int API(int calls, size_t bytes, const std::string& url) {
  ::setenv("QUIRN_ANTHROPIC_BASE_URL", url.c_str(), 1);
  ::setenv("QUIRN_HELICONE_DISABLED", "1", 1);
  auto client =
      quirn::service::NewAPIClaudeClient("sk-bench", "claude-bench", std::chrono::seconds(30))
          .value();
  const std::string prompt = Prompt(bytes);
  // The clock starts once the client and the prompt exist, so their cost stays out of the total.
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    auto text = client->Complete(quirn::base::Context::Background(), prompt);
    // The first failed call ends the run with status 1 and prints no time, so a partial total
    // never reaches standard output.
    if (!text) {
      std::cerr << text.error().message() << "\n";
      return 1;
    }
  }
  std::printf("%.1f\n", MillisSince(start));
  return 0;
}

// Times the same sequence as API with the same kind of prompt, so the two totals differ by the
// client used and what it talks to.
int CLI(int calls, size_t bytes, const std::string& tool) {
  auto client = quirn::service::NewCLIClaudeClient(tool, "claude-bench", std::chrono::seconds(30));
  // The factory reports failure through a null client, which must be caught before the first
  // Complete.
  if (!client) {
    std::cerr << "no tool at " << tool << "\n";
    return 1;
  }
  const std::string prompt = Prompt(bytes);
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    auto text = client->Complete(quirn::base::Context::Background(), prompt);
    if (!text) {
      std::cerr << text.error().message() << "\n";
      return 1;
    }
  }
  std::printf("%.1f\n", MillisSince(start));
  return 0;
}

// Adds one record as one line of JSON. The file is opened and closed for each record, so the
// buffered line is handed to the system before the caller goes on, and a process following the
// file sees the session grow step by step.
void Append(const std::string& path, const Json& record) {
  const std::string line = quirn::base::json::Encode(record) + "\n";
  FILE* f = std::fopen(path.c_str(), "a");
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

// Plays an agent at work: each exchange is a user prompt, a tool call and a tool result for each
// file, and a closing text, so two files make six records. The files are really written under the
// project's src folder, between the call and its result.
int Session(const std::string& home, const std::string& project, int exchanges, int files) {
  std::string folder = project;
  // Every character but letters, digits and dashes becomes a dash: /tmp/my_app turns into
  // -tmp-my-app. The cast is needed because isalnum is undefined for negative char values.
  for (char& c : folder) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '-';
  }
  const std::string dir = home + "/.claude/projects/" + folder;
  (void)quirn::base::MakeDirs(dir, 0755);
  (void)quirn::base::MakeDirs(project + "/src", 0755);
  const std::string session = quirn::base::NewUuidString();
  const std::string path = dir + "/" + session + ".jsonl";
  // Uuid of the record made last, empty before the first. It links the records into one chain, so
  // they must be appended in the order base creates them.
  std::string parent;
  auto base = [&](const char* type) {
    Json r = {{"parentUuid", parent.empty() ? Json() : Json(parent)},
              {"isSidechain", false},
              {"userType", "external"},
              {"cwd", project},
              {"sessionId", session},
              {"version", "2.0.37"},
              {"type", type}};
    // Replaced only after the old value went into parentUuid above; the other way round each
    // record would name itself as its parent.
    parent = quirn::base::NewUuidString();
    r["uuid"] = parent;
    r["timestamp"] = quirn::base::FormatRFC3339Nano(quirn::base::Now());
    return r;
  };
  auto assistant = [&](const std::string& id, const Json& content) {
    Json r = base("assistant");
    r["message"] = {{"model", "claude-sonnet-4-5-20250929"},
                    {"id", id},
                    {"type", "message"},
                    {"role", "assistant"},
                    {"content", content},
                    {"usage", {{"input_tokens", 1}}}};
    Append(path, r);
  };
  // Runs on across exchanges so that tool ids don't repeat: with two files each, exchange 0 uses
  // toolu_1 and toolu_2, and exchange 1 starts at toolu_3.
  int tool = 0;
  for (int e = 0; e < exchanges; ++e) {
    Json user = base("user");
    user["message"] = {{"role", "user"}, {"content", "Exchange " + std::to_string(e)}};
    Append(path, user);
    // Shared by all the Write calls of the exchange, so several records carry one message id; the
    // closing text gets its own with _end.
    const std::string msg = "msg_" + std::to_string(e);
    for (int f = 0; f < files; ++f) {
      const std::string file =
          project + "/src/e" + std::to_string(e) + "_f" + std::to_string(f) + ".txt";
      const std::string content =
          "exchange " + std::to_string(e) + " file " + std::to_string(f) + "\n";
      const std::string id = "toolu_" + std::to_string(++tool);
      // The call is logged before the file appears on disk and the result after it, so a watcher
      // can meet the file change while the session shows only the call.
      assistant(msg, Json::array({{{"type", "tool_use"},
                                   {"id", id},
                                   {"name", "Write"},
                                   {"input", {{"file_path", file}, {"content", content}}}}}));
      (void)quirn::base::WriteFileAtomic(file, content, 0644);
      // The result is a user record, tied to its call by tool_use_id and not by its position.
      Json result = base("user");
      result["message"] = {
          {"role", "user"},
          {"content", Json::array({{{"tool_use_id", id},
                                    {"type", "tool_result"},
                                    {"content", "File created successfully at: " + file}}})}};
      result["toolUseResult"] = {{"type", "create"}, {"filePath", file}, {"content", content}};
      Append(path, result);
    }
    assistant(msg + "_end", Json::array({{{"type", "text"}, {"text", "Done."}}}));
  }
  std::cout << session << std::endl;
  return 0;
}

// Prints two numbers on one line for a script to read. A database that can't be opened, for
// example because it doesn't exist yet, gives 0 0 and status 0, so the command can be polled from
// the start.
int Count(const std::string& db_path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::cout << "0 0" << std::endl;
    return 0;
  }
  // Waits up to five seconds for a lock held by another connection before a query gives up.
  sqlite3_busy_timeout(db, 5000);
  // Returns the first column of the first row, or 0 if the statement can't be prepared or yields
  // no row. The value is read before finalize, which ends the statement and accepts null.
  auto one = [&](const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    int64_t n = 0;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      n = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    return n;
  };
  // The pattern fits the names Session gives its files, such as src/e0_f1.txt, as paths relative
  // to the project.
  std::cout << one("SELECT COUNT(*) FROM events WHERE source = 'filesystem' AND matched = 1 AND "
                   "file_path LIKE 'src/e%'")
            << " " << one("SELECT COUNT(*) FROM events WHERE type = 'decision_enrichment'")
            << std::endl;
  sqlite3_close(db);
  return 0;
}

}  // namespace

// Only serve has an optional argument; the other modes need their exact argument count, and
// anything else falls through to the usage text and status 2.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return Serve(argc > 2 ? std::atoi(argv[2]) : 0);
  if (mode == "body" && argc == 3) {
    using quirn::base::json::OrderedJson;
    OrderedJson block = {{"type", "text"}, {"text", Prompt(std::stoul(argv[2]))}};
    OrderedJson message = {{"role", "user"}, {"content", OrderedJson::array({block})}};
    OrderedJson body = OrderedJson::object();
    body["model"] = "claude-bench";
    body["max_tokens"] = 4096;
    body["messages"] = OrderedJson::array({message});
    // No newline follows, so the output is the request body byte for byte.
    std::cout << quirn::base::json::Encode(body);
    return 0;
  }
  if (mode == "api" && argc == 5) return API(std::atoi(argv[2]), std::stoul(argv[3]), argv[4]);
  if (mode == "cli" && argc == 5) return CLI(std::atoi(argv[2]), std::stoul(argv[3]), argv[4]);
  if (mode == "session" && argc == 6) {
    return Session(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  }
  if (mode == "count" && argc == 3) return Count(argv[2]);
  std::cerr << "usage: llm_load serve|body|api|cli|session|count ...\n";
  return 2;
}
