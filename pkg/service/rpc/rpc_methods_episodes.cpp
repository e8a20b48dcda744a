// episode.list, episode.snapshot, episode.diff, episode.switch (and its
// preview), episode.create, episode.current and episode.archive. Every failure of
// these, bad parameters included, is replied with code -32000.
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "pkg/base/strings.h"
#include "pkg/episode/snapshot.h"
#include "pkg/service/rpc/rpc_server_internal.h"

namespace quirn::service {
namespace {

using namespace rpc_internal;

// Bounds the list, switch and archive calls. Preview, snapshot and diff run without a deadline of
// their own.
constexpr auto kMetadataTimeout = std::chrono::seconds(5);
// Used by episode.create alone, which is allowed six times as long as the calls above.
constexpr auto kCreateTimeout = std::chrono::seconds(30);

// Callers put the failed step in front of the underlying message, such as "list episodes: ", since
// the code alone does not tell failures apart.
RPCResponse Failed(const RPCRequest& request, std::string message) {
  return ReplyError(request, kRPCServerError, std::move(message));
}

// The daemon when it has episodes; null otherwise.
RPCDaemon* Episodes(RPCServerImpl::Core& core) {
  // Borrowed from the options, which keep ownership; callers use the pointer only while handling
  // the request.
  RPCDaemon* daemon = core.options.Daemon.get();
  if (daemon == nullptr || !daemon->EpisodeManager()) return nullptr;
  return daemon;
}

// Decodes the parameters, which must be sent; the error reply when they
// cannot be read.
std::optional<RPCResponse> Decode(const RPCRequest& request, std::optional<Params>& out) {
  // Missing parameters get a reply of their own, before a Params is built on them.
  if (!request.Params) return Failed(request, "decode params: unexpected end of JSON input");
  // Params is given the address of the request's own parameters, so the request must outlive
  // `out`. When this function returns nullopt, `out` holds a value and callers may dereference it.
  out.emplace(&*request.Params);
  if (!out->ok()) return Failed(request, "decode params: " + out->error());
  return std::nullopt;
}

// After reading the members: the reply when one had the wrong type.
std::optional<RPCResponse> Check(const RPCRequest& request, const Params& p) {
  // Must run after the last member is read and before any value is acted on, because reading a
  // member of the wrong type does not stop the handler by itself.
  if (!p.ok()) return Failed(request, "decode params: " + p.error());
  return std::nullopt;
}

// The one handler here that reads parameters yet accepts a request without them; it then lists
// active episodes only.
RPCResponse List(RPCServerImpl::Core& core, const base::Context& ctx, const RPCRequest& request) {
  RPCDaemon* daemon = Episodes(core);
  if (!daemon) return Failed(request, "episodes not enabled");
  bool include_archived = false;
  if (request.Params) {
    Params p(&*request.Params);
    include_archived = p.Bool("includeArchived");
    if (auto bad = Check(request, p)) return *bad;
  }
  std::optional<episode::EpisodeStatus> filter;
  // A filter left without a value asks for episodes of every status, which is how includeArchived
  // takes effect.
  if (!include_archived) filter = std::string(episode::kStatusActive);
  auto [list_ctx, cancel] = base::WithTimeout(ctx, kMetadataTimeout);
  auto list = daemon->EpisodeManager()->List(list_ctx, filter);
  // Called before the result is examined, so the timeout is released on the failure path as well
  // as on success.
  cancel();
  if (!list) return Failed(request, "list episodes: " + list.error().message());
  OrderedJson episodes = OrderedJson::array();
  for (const episode::Metadata& m : *list) episodes.push_back(episode::ToJson(m));
  OrderedJson result = OrderedJson::object();
  result["active"] = daemon->ActiveEpisode();
  result["episodes"] = std::move(episodes);
  return Reply(request, std::move(result));
}

// Builds the snapshot of the whole episode and narrows it afterwards when a single file is named.
RPCResponse Snapshot(RPCServerImpl::Core& core, const RPCRequest& request) {
  if (!Episodes(core)) return Failed(request, "episodes not enabled");
  std::optional<Params> p;
  if (auto bad = Decode(request, p)) return *bad;
  const std::string name = p->String("episode");
  const bool include_content = p->Bool("includeContent");
  const std::string file = p->String("file");
  if (auto bad = Check(request, *p)) return *bad;
  // Trimming serves only this test: a name of blanks is refused, while any other name is passed on
  // as it was sent.
  if (base::TrimSpace(name).empty()) return Failed(request, "episode is required");
  // Naming a file turns content on even when includeContent is false, so a request for one file
  // gets its content.
  auto snapshot =
      episode::NewEpisodeSnapshot(core.options.CRDT.get(), name, include_content || !file.empty());
  if (!snapshot) return Failed(request, "snapshot: " + snapshot.error().message());
  // The path must match exactly. If no file has it, the reply is still a success, with an empty
  // file list.
  if (!file.empty()) {
    std::vector<episode::FileSnapshot> only;
    for (episode::FileSnapshot& f : snapshot->Files) {
      if (f.Path == file) {
        // Moving out of the list is fine because the whole list is replaced just below; the search
        // ends at the first match.
        only.push_back(std::move(f));
        break;
      }
    }
    snapshot->Files = std::move(only);
  }
  return Reply(request, episode::ToJson(*snapshot));
}

// Snapshots both episodes, compares them and then narrows the result to one file if asked. Both
// snapshots are built in full even when only one file is wanted.
RPCResponse Diff(RPCServerImpl::Core& core, const RPCRequest& request) {
  RPCDaemon* daemon = Episodes(core);
  if (!daemon) return Failed(request, "episodes not enabled");
  std::optional<Params> p;
  if (auto bad = Decode(request, p)) return *bad;
  const std::string source = p->String("source");
  std::string target = p->String("target");
  const std::string file = p->String("file");
  if (auto bad = Check(request, *p)) return *bad;
  if (source.empty()) return Failed(request, "source episode is required");
  // Only the target has a default: {"source": "a"} compares episode a with the active one. This
  // comes after the check, so a target of the wrong type is an error and does not fall back to the
  // default.
  if (target.empty()) target = daemon->ActiveEpisode();
  // Content is requested for both sides whatever the client sent, as the comparison is given these
  // two snapshots and nothing else.
  auto left = episode::NewEpisodeSnapshot(core.options.CRDT.get(), source, true);
  if (!left) return Failed(request, "snapshot source: " + left.error().message());
  auto right = episode::NewEpisodeSnapshot(core.options.CRDT.get(), target, true);
  if (!right) return Failed(request, "snapshot target: " + right.error().message());
  // The order sets the direction of the diff: source first, target second.
  auto diff = episode::DiffSnapshots(&*left, &*right);
  if (!diff) return Failed(request, "diff: " + diff.error().message());
  // Filters the finished diff by exact path, so a file that has no entry in it gives an empty list
  // and not an error.
  if (!file.empty()) {
    std::vector<episode::FileDiff> only;
    for (episode::FileDiff& d : diff->Files) {
      if (d.Path == file) {
        only.push_back(std::move(d));
        break;
      }
    }
    diff->Files = std::move(only);
  }
  return Reply(request, episode::ToJson(*diff));
}

// Replies only after SetActiveEpisode has returned, so "ok" means the daemon accepted the switch,
// not that it was merely queued here.
RPCResponse Switch(RPCServerImpl::Core& core, const base::Context& ctx, const RPCRequest& request) {
  RPCDaemon* daemon = Episodes(core);
  if (!daemon) return Failed(request, "episodes not enabled");
  std::optional<Params> p;
  if (auto bad = Decode(request, p)) return *bad;
  const std::string name = p->String("episode");
  if (auto bad = Check(request, *p)) return *bad;
  if (base::TrimSpace(name).empty()) return Failed(request, "episode is required");
  // The deadline is derived from the caller's context, so the call ends at whichever comes first,
  // the caller's cancellation or the 5 seconds.
  auto [op_ctx, cancel] = base::WithTimeout(ctx, kMetadataTimeout);
  Status st = daemon->SetActiveEpisode(op_ctx, name);
  cancel();
  if (!st) return Failed(request, "set active episode: " + st.error().message());
  return Reply(request, OrderedJson{{"status", "ok"}});
}

// What a switch would overwrite or remove in the tree, asked before the
// switch: {"From", "To", "Overwritten", "Removed"}. Nothing is switched.
RPCResponse SwitchPreview(RPCServerImpl::Core& core, const base::Context& ctx,
                          const RPCRequest& request) {
  RPCDaemon* daemon = Episodes(core);
  if (!daemon) return Failed(request, "episodes not enabled");
  std::optional<Params> p;
  if (auto bad = Decode(request, p)) return *bad;
  const std::string name = p->String("episode");
  if (auto bad = Check(request, *p)) return *bad;
  if (base::TrimSpace(name).empty()) return Failed(request, "episode is required");
  // Runs on the caller's context directly, without the 5-second limit that the switch itself has.
  auto preview = daemon->PreviewSwitch(ctx, name);
  if (!preview) return Failed(request, "preview switch: " + preview.error().message());
  OrderedJson result = OrderedJson::object();
  result["From"] = daemon->ActiveEpisode();
  // Trimmed for the reply, though the preview above was given the name as sent: " b " is shown as
  // "b".
  result["To"] = std::string(base::TrimSpace(name));
  // Merges the preview's members into this object beside From and To, rather than nesting them
  // under a key.
  result.update(ToJson(*preview));
  return Reply(request, std::move(result));
}

// Passes the name, the starting point and the description on unchanged. An empty `from` or
// description is not refused here; its meaning is left to the daemon.
RPCResponse Create(RPCServerImpl::Core& core, const base::Context& ctx, const RPCRequest& request) {
  RPCDaemon* daemon = Episodes(core);
  if (!daemon) return Failed(request, "episodes not enabled");
  std::optional<Params> p;
  if (auto bad = Decode(request, p)) return *bad;
  const std::string name = p->String("name");
  const std::string from = p->String("from");
  const std::string description = p->String("description");
  if (auto bad = Check(request, *p)) return *bad;
  // Blanks reach the store, which refuses them as an empty name.
  if (name.empty()) return Failed(request, "name required");
  auto [op_ctx, cancel] = base::WithTimeout(ctx, kCreateTimeout);
  Status st = daemon->CreateEpisode(op_ctx, name, from, description);
  cancel();
  if (!st) return Failed(request, "create episode: " + st.error().message());
  OrderedJson result = OrderedJson::object();
  result["status"] = "created";
  // Echoes the name from the request, not one read back from the daemon.
  result["name"] = name;
  return Reply(request, std::move(result));
}

// Takes no parameters and ignores any that are sent.
RPCResponse Current(RPCServerImpl::Core& core, const RPCRequest& request) {
  RPCDaemon* daemon = Episodes(core);
  if (!daemon) return Failed(request, "episodes not enabled");
  return Reply(request, OrderedJson{{"episode", daemon->ActiveEpisode()}});
}

RPCResponse Archive(RPCServerImpl::Core& core, const base::Context& ctx,
                    const RPCRequest& request) {
  RPCDaemon* daemon = Episodes(core);
  if (!daemon) return Failed(request, "episodes not enabled");
  std::optional<Params> p;
  if (auto bad = Decode(request, p)) return *bad;
  const std::string name = p->String("name");
  if (auto bad = Check(request, *p)) return *bad;
  // Stops only the empty name. One made of blanks goes on to ArchiveEpisode, unlike in snapshot
  // and switch, which trim before testing.
  if (name.empty()) return Failed(request, "name required");
  auto [op_ctx, cancel] = base::WithTimeout(ctx, kMetadataTimeout);
  Status st = daemon->ArchiveEpisode(op_ctx, name);
  cancel();
  if (!st) return Failed(request, "archive episode: " + st.error().message());
  // Built only once the archive call has succeeded; the name is again the one the client sent.
  OrderedJson result = OrderedJson::object();
  result["status"] = "archived";
  result["name"] = name;
  return Reply(request, std::move(result));
}

}  // namespace

// Each handler captures core by reference and is stored inside that same core, so core must stay
// at one address for as long as its handlers can be called.
void RegisterEpisodeMethods(RPCServerImpl::Core& core) {
  core.handlers["episode.list"] = [&core](const base::Context& ctx, const RPCRequest& r) {
    return List(core, ctx, r);
  };
  // The context is dropped for snapshot, diff and current, whose functions take none, so
  // cancelling the request does not interrupt them.
  core.handlers["episode.snapshot"] = [&core](const base::Context&, const RPCRequest& r) {
    return Snapshot(core, r);
  };
  core.handlers["episode.diff"] = [&core](const base::Context&, const RPCRequest& r) {
    return Diff(core, r);
  };
  core.handlers["episode.switch"] = [&core](const base::Context& ctx, const RPCRequest& r) {
    return Switch(core, ctx, r);
  };
  core.handlers["episode.switch.preview"] = [&core](const base::Context& ctx, const RPCRequest& r) {
    return SwitchPreview(core, ctx, r);
  };
  core.handlers["episode.create"] = [&core](const base::Context& ctx, const RPCRequest& r) {
    return Create(core, ctx, r);
  };
  core.handlers["episode.current"] = [&core](const base::Context&, const RPCRequest& r) {
    return Current(core, r);
  };
  core.handlers["episode.archive"] = [&core](const base::Context& ctx, const RPCRequest& r) {
    return Archive(core, ctx, r);
  };
}

}  // namespace quirn::service
