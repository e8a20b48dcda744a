// Seeds agent session stores under $HOME in the agents' own shapes and times
// ListAgentChatSessions over them, for bench/agent_listing.sh.
//   agent_listing_tool seed <project> <provider> <sessions> <bytes per file>
//   agent_listing_tool list <project> <provider> <runs>   -> "<median ms> <rows>"
// Providers: claude, codex, droid, gemini.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/providers/claudecode/provider.h"
#include "tarnwick-cli/pkg/providers/codexcli/provider.h"
#include "tarnwick-cli/pkg/providers/droidcli/provider.h"
#include "tarnwick-cli/pkg/providers/geminicli/paths.h"
#include "tarnwick-cli/pkg/providers/geminicli/provider.h"

namespace {

namespace base = quirn::base;
using nlohmann::json;

// Prints the reason to stderr and exits with status 1. Because it is marked noreturn, a function
// that must return a value, such as NewProvider, can end in it without a return statement.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "agent_listing_tool: %s\n", what.c_str());
  std::exit(1);
}

// An empty HOME is refused like a missing one, since the store paths would otherwise start at the
// file system root, as in "/.claude/projects".
std::string Home() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') Die("HOME is not set");
  return home;
}

void WriteFile(const std::string& path, const std::string& text) {
  // The parent directory is everything before the last slash, so the path must contain one:
  // "/h/.codex/sessions/a.jsonl" creates "/h/.codex/sessions".
  if (!base::MakeDirs(path.substr(0, path.rfind('/')), 0755)) Die("mkdir for " + path);
  if (!base::WriteFileAtomic(path, text, 0644)) Die("write " + path);
}

// The id depends on the index alone, so seeding again with the same index writes the same file
// name instead of adding a session. Index 255 gives 000000ff-1111-4111-8111-0000000000ff.
std::string Uuid(int i) { return fmt::format("{:08x}-1111-4111-8111-{:012x}", i, i); }
// Reads i as seconds after 09:00:00, with the hour held within 9 to 18. The extra seconds wrap
// inside the minute without a carry, so the result is a valid time for any index from 0 up.
// Time(3725, 0) gives 10:02:05.
std::string Time(int i, int second) {
  return fmt::format("2025-10-14T{:02}:{:02}:{:02}.000Z", 9 + i / 3600 % 10, i / 60 % 60,
                     (i + second) % 60);
}
std::string Prompt(int i) {
  return fmt::format("Fix the login bug number {} in the auth module", i);
}
// A reply of about `bytes` bytes of prose.
std::string Filler(size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += "The change keeps the session token in memory only. ";
  // The loop adds whole sentences and overshoots, so the text is cut to the exact length and may
  // end inside a word. For 4000 bytes, 79 copies of the 51-byte sentence make 4029, and 29 are
  // dropped.
  text.resize(bytes);
  return text;
}

// Text size of one reply. Files grow in steps of this plus the JSON around it, so a file can pass
// its target size by up to one such step.
constexpr size_t kLineBytes = 4000;

// One line per content block, as Claude Code writes them; the prompt first.
std::string ClaudeFile(int i, size_t bytes) {
  const std::string id = Uuid(i);
  std::string out =
      json{{"type", "file-history-snapshot"}, {"messageId", "m0"}, {"snapshot", json::object()}}
          .dump() +
      "\n";
  out += json{{"type", "user"},
              {"sessionId", id},
              {"uuid", "u0"},
              {"parentUuid", nullptr},
              {"timestamp", Time(i, 0)},
              {"cwd", "/p"},
              {"message", {{"role", "user"}, {"content", Prompt(i)}}}}
             .dump() +
         "\n";
  // The size is tested before each reply, which makes the target a lower bound. With 10000 bytes
  // three replies are written, and with a very small target the file holds just the snapshot and
  // the prompt.
  for (int k = 1; out.size() < bytes; ++k) {
    // Each reply names the line before it as its parent: a1 points to u0, a2 to a1, and so on, so
    // the file is one unbroken chain from the prompt.
    out += json{{"type", "assistant"},
                {"sessionId", id},
                {"uuid", fmt::format("a{}", k)},
                {"parentUuid", k == 1 ? "u0" : fmt::format("a{}", k - 1)},
                {"timestamp", Time(i, k)},
                {"message",
                 {{"role", "assistant"},
                  {"content", json::array({{{"type", "text"}, {"text", Filler(kLineBytes)}}})}}}}
               .dump() +
           "\n";
  }
  return out;
}

// session_meta, the instructions and environment items, the prompt, replies.
std::string CodexFile(int i, size_t bytes, const std::string& project) {
  const std::string id = Uuid(i);
  // The path that Seed gives this file holds a day and an id but no project, so the cwd here is
  // what ties the session to its project.
  std::string out = json{{"timestamp", Time(i, 0)},
                         {"type", "session_meta"},
                         {"payload",
                          {{"id", id},
                           {"timestamp", Time(i, 0)},
                           {"cwd", project},
                           {"instructions", Filler(kLineBytes)}}}}
                        .dump() +
                    "\n";
  // Builds one response_item line. The k argument sets nothing but the seconds of the timestamp.
  const auto item = [&](int k, const std::string& role, const std::string& text) {
    return json{{"timestamp", Time(i, k)},
                {"type", "response_item"},
                {"payload",
                 {{"type", "message"},
                  {"role", role},
                  {"content", json::array({{{"type", "input_text"}, {"text", text}}})}}}}
               .dump() +
           "\n";
  };
  // This item has the user role but is not the prompt; the prompt follows in the user_message
  // event. A reader that takes the first user item as the prompt would pick up this block.
  out += item(1, "user", "<environment_context>" + Filler(1000) + "</environment_context>");
  out += json{{"timestamp", Time(i, 2)},
              {"type", "event_msg"},
              {"payload", {{"type", "user_message"}, {"message", Prompt(i)}}}}
             .dump() +
         "\n";
  // Counting starts at 3 because the lines above already use seconds 0 to 2.
  for (int k = 3; out.size() < bytes; ++k) out += item(k, "assistant", Filler(kLineBytes));
  return out;
}

std::string DroidFile(int i, size_t bytes, const std::string& project) {
  const std::string id = Uuid(i);
  std::string out =
      json{{"type", "session_start"}, {"id", id}, {"title", ""}, {"cwd", project}}.dump() + "\n";
  // Even steps repeat the session's prompt and odd steps hold a long reply, so the conversation
  // opens with the user and nearly all of the size comes from the replies.
  for (int k = 0; out.size() < bytes; ++k) {
    const bool user = k % 2 == 0;
    out += json{{"type", "message"},
                {"id", fmt::format("m{}", k)},
                {"timestamp", Time(i, k)},
                {"message",
                 {{"role", user ? "user" : "assistant"},
                  {"content", json::array({{{"type", "text"},
                                            {"text", user ? Prompt(i) : Filler(kLineBytes)}}})}}}}
               .dump() +
           "\n";
  }
  return out;
}

std::string GeminiFile(int i, size_t bytes) {
  json messages = json::array();
  messages.push_back(
      {{"id", "u0"}, {"timestamp", Time(i, 1)}, {"type", "user"}, {"content", Prompt(i)}});
  // The session is one JSON document that is dumped at the end, so there is no growing output to
  // measure and the size is estimated instead.
  size_t size = 0;
  for (int k = 1; size < bytes; ++k) {
    const std::string text = Filler(kLineBytes);
    // Allows 80 bytes for the message's other fields. For a target of 10000 the estimate runs
    // 4080, 8160, 12240, which gives three messages after the prompt.
    size += text.size() + 80;
    messages.push_back({{"id", fmt::format("g{}", k)},
                        {"timestamp", Time(i, k + 1)},
                        {"type", k % 2 == 0 ? "user" : "gemini"},
                        {"content", text}});
  }
  return json{{"sessionId", Uuid(i)},
              {"projectHash", "h"},
              {"startTime", Time(i, 0)},
              {"lastUpdated", Time(i, 59)},
              {"messages", messages}}
      .dump(2);
}

void Seed(const std::string& project, const std::string& provider, int sessions, size_t bytes) {
  const std::string home = Home();
  for (int i = 0; i < sessions; ++i) {
    if (provider == "claude") {
      WriteFile(fmt::format("{}/.claude/projects/{}/{}.jsonl", home,
                            tarnwick::claudecode::ProjectFolderName(project), Uuid(i)),
                ClaudeFile(i, bytes));
    } else if (provider == "codex") {
      // Spreads the sessions over 28 day folders, 01 to 28, so index 30 lands in folder 03. The
      // time in the name is the same for every file; the id keeps the names apart.
      WriteFile(fmt::format("{}/.codex/sessions/2025/10/{:02}/rollout-2025-10-14T09-12-33-{}.jsonl",
                            home, 1 + i % 28, Uuid(i)),
                CodexFile(i, bytes, project));
    } else if (provider == "droid") {
      WriteFile(fmt::format("{}/.factory/sessions/-bench-project/{}.jsonl", home, Uuid(i)),
                DroidFile(i, bytes, project));
    } else if (provider == "gemini") {
      auto dir = tarnwick::geminicli::GetGeminiProjectDir(project);
      if (!dir) Die(dir.error().message());
      WriteFile(fmt::format("{}/chats/session-2025-10-14T09-12-{:08x}.json", *dir, i),
                GeminiFile(i, bytes));
    } else {
      Die("unknown provider " + provider);
    }
  }
}

// Accepts the same four names as Seed, so a new provider has to be added in both places.
std::unique_ptr<tarnwick::spi::Provider> NewProvider(const std::string& name) {
  if (name == "claude") return std::make_unique<tarnwick::claudecode::Provider>();
  if (name == "codex") return std::make_unique<tarnwick::codexcli::Provider>();
  if (name == "droid") return std::make_unique<tarnwick::droidcli::Provider>();
  if (name == "gemini") return std::make_unique<tarnwick::geminicli::Provider>();
  Die("unknown provider " + name);
}

void List(const std::string& project, const std::string& provider, int runs) {
  auto p = NewProvider(provider);
  std::vector<double> ms;
  size_t rows = 0;
  for (int r = 0; r < runs; ++r) {
    // The clock covers the listing call alone. The provider is built once before the loop, so
    // anything it keeps between calls carries over to later runs.
    const auto start = std::chrono::steady_clock::now();
    auto listed = p->ListAgentChatSessions(project);
    const auto end = std::chrono::steady_clock::now();
    if (!listed) Die(listed.error().message());
    rows = listed->size();
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  // Takes the upper middle of the sorted times: the second of three runs, the third of four. At
  // least one run is needed for there to be an element to read. The row count is that of the last
  // run.
  std::printf("%.1f %zu\n", ms[ms.size() / 2], rows);
}

}  // namespace

int main(int argc, char** argv) {
  quirn::log::SetDefault(nullptr);  // the figures only
  // Drops the program name, so the sizes tested below count the verb and its operands.
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "seed") {
    Seed(args[1], args[2], std::stoi(args[3]), std::stoull(args[4]));
  } else if (args.size() == 4 && args[0] == "list") {
    List(args[1], args[2], std::stoi(args[3]));
  } else {
    Die("usage: seed <project> <provider> <sessions> <bytes> | list <project> <provider> <runs>");
  }
  return 0;
}
