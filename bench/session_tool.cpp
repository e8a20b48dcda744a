// The helper of bench/session_list.sh:
//   session_tool seed <project root> <sessions>
//     writes <sessions> session documents (three exchanges and a summary
//     each) through the document manager, before the daemon starts;
//   session_tool read <project root> <runs>
//     the median of <runs> bare document reads (ListSessionEnrichments of
//     every session document) in milliseconds;
//   session_tool rpc <socket> <method> <params JSON> <runs>
//     the median of <runs> calls of the method over one connection to the
//     daemon, in milliseconds, and the number of results of the last one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/base/time.h"
#include "pkg/client/rpc_client.h"
#include "pkg/crdt/document.h"

namespace {

using namespace quirn;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  // Errors go to stderr, which leaves stdout to the line of results.
  std::fprintf(stderr, "session_tool: %s\n", what.c_str());
  std::exit(1);
}

// Takes a copy because it sorts. An odd count gives the middle value, so 4, 1, 3 yields 3; an even
// count gives the mean of the middle two, so 1, 2, 3, 10 yields 2.5. The list must hold at least
// one value.
double Median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const size_t n = ms.size();
  return n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
}

double Since(Clock::time_point start) {
  // The double representation keeps fractions of a millisecond: 1,500 microseconds become 1.5.
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Seed and Read both open the documents here, with the same data folder and episode, so a later
// read finds what an earlier seed saved.
std::shared_ptr<crdt::Manager> Documents(const std::string& root) {
  auto manager = crdt::NewManagerWithProjectRoot(root, base::path::Join(root, ".quirn"));
  if (!manager) Die(manager.error().message());
  if (!(*manager)->SetActiveEpisode("main")) Die("set episode");
  return *manager;
}

int Seed(const std::string& root, int sessions) {
  auto documents = Documents(root);
  const base::Context ctx = base::Context::Background();
  const base::Time start = base::FromUnixSeconds(1700000000);
  for (int s = 0; s < sessions; ++s) {
    const std::string session = "session-" + std::to_string(s);
    for (int x = 0; x < 3; ++x) {
      crdt::SessionExchange exchange;
      // The session name is the prefix, as in "session-4:2", which keeps exchange IDs unique
      // across sessions.
      exchange.ExchangeID = session + ":" + std::to_string(x);
      // Sessions start ten minutes apart and their exchanges follow a minute apart, so they never
      // overlap: exchange 2 of session 4 falls at minute 42.
      exchange.Timestamp = start + std::chrono::minutes(s * 10 + x);
      exchange.UserPrompt = "Change part " + std::to_string(x) + " of feature " + std::to_string(s);
      exchange.AgentReply = "Done.";
      exchange.AgentType = "claude-code";
      exchange.AgentModel = "claude-sonnet-4-5";
      exchange.ActorHost = "host";
      exchange.ActorUsername = "dev";
      // The name depends on the session only, so its three exchanges all touch the same file.
      exchange.Files = {{"src/f" + std::to_string(s) + ".go", "modify"}};
      if (!documents->SaveSessionEnrichmentExchange(ctx, "main", session, exchange)) {
        Die("save exchange of " + session);
      }
    }
    // Saved after the session's three exchanges, under the same episode and session name.
    crdt::SessionEnrichment summary;
    summary.Version = 1;
    summary.Title = "Feature " + std::to_string(s);
    summary.Intent = "Why feature " + std::to_string(s) + " was built.";
    summary.Approach = "How it was built.";
    summary.Scope = "feature";
    summary.Technologies = {"Go", "SQLite"};
    summary.KeyDecisions = {"One table", "No cache"};
    if (!documents->UpdateSessionEnrichmentMetadata(ctx, "main", session, summary)) {
      Die("save summary of " + session);
    }
  }
  (void)documents->Shutdown();
  return 0;
}

// Opens the manager once, before the first sample, so opening it isn't part of the median.
int Read(const std::string& root, int runs) {
  auto documents = Documents(root);
  std::vector<double> times;
  size_t found = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    auto page = documents->ListSessionEnrichments(base::Context::Background(), "main", 0, 0);
    // Taken before the result is checked, so only the read itself is timed.
    times.push_back(Since(start));
    if (!page) Die(page.error().message());
    found = page->Sessions.size();
  }
  (void)documents->Shutdown();
  std::printf("%.2f %zu\n", Median(times), found);
  return 0;
}

// Connecting and parsing the parameters happen once, ahead of the loop, so a sample covers just
// one call and its reply.
int Rpc(const std::string& socket, const std::string& method, const std::string& params, int runs) {
  client::RPCClient rpc(socket);
  if (!rpc.Connect()) Die("connect " + socket);
  auto parsed = base::json::Parse(params);
  if (!parsed) Die("params: " + parsed.error().message());
  std::vector<double> times;
  size_t results = 0;
  for (int i = 0; i < runs; ++i) {
    // Each call has its own 60-second limit, so a long series of runs can't use up a shared
    // deadline. The context is cancelled as soon as the time is taken.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    const auto start = Clock::now();
    auto reply = rpc.callContext(ctx, method, *parsed);
    times.push_back(Since(start));
    cancel();
    if (!reply) Die(reply.error().message());
    // A call can succeed and still bring back an error from the method. Both cases end the tool,
    // so no failed call enters the median.
    if (reply->Error) Die(reply->Error->Message);
    // Parsed after the sample is taken. An array counts its elements, so 25 entries give 25; an
    // object, or text that doesn't parse, gives 0.
    auto result = base::json::Parse(reply->Result);
    results = result && result->is_array() ? result->size() : 0;
  }
  (void)rpc.Close();
  // The same two columns as Read prints, the median and the count, so the two lines can be
  // compared directly.
  std::printf("%.2f %zu\n", Median(times), results);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Drops the program name, so "seed", the root and the count make a size of 3. The size is tested
  // before args[0] is read, which keeps an empty command line from being indexed.
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "seed") return Seed(args[1], std::atoi(args[2].c_str()));
  if (args.size() == 3 && args[0] == "read") return Read(args[1], std::atoi(args[2].c_str()));
  if (args.size() == 5 && args[0] == "rpc") {
    return Rpc(args[1], args[2], args[3], std::atoi(args[4].c_str()));
  }
  // Reached on an unknown command or a wrong number of arguments; Die doesn't return, so main
  // needs no return here.
  Die("usage: session_tool seed <root> <n> | read <root> <runs> | rpc <socket> <method> "
      "<params> <runs>");
}
