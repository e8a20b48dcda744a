// restoreFile and restore.exchange put earlier versions back into the
// working tree through the restore component; populateBaseline journals the
// files of the stored catch-up snapshot as their first versions.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "pkg/service/rpc/rpc_server_internal.h"
#include "pkg/service/workspace/baseline_population.h"
#include "pkg/service/workspace/restore_helper.h"

namespace quirn::service {
namespace {

using namespace rpc_internal;

// Requests to put earlier file versions back, or to seed the journal, become calls on the daemon's
// components, and the outcome becomes a JSON reply or an error. The two restore methods decode
// their parameters first, then fetch the shared helper, so a malformed request gets
// kRPCInvalidParams whether or not a helper exists. Failures below that point are
// kRPCInternalError, carrying the component's own message. Registration binds each method to its
// name in the core's handler table, where the server finds it.
std::shared_ptr<RestoreHelper> Helper(RPCServerImpl::Core& core) {
  return core.options.Daemon ? core.options.Daemon->Restore() : nullptr;
}

RPCResponse NoHelper(const RPCRequest& request) {
  return ReplyError(request, kRPCInternalError, "restore helper not initialised");
}

// A restore half done would leave a written file without its record, so the
// work never stops with the server's context.
RPCResponse RestoreFile(RPCServerImpl::Core& core, const RPCRequest& request) {
  // The getters below report trouble through ok(), which is read once after the last of them, so r
  // must not be used before that check.
  std::optional<Params> p = RequiredParams(request);
  if (!p) return ReplyError(request, kRPCInvalidParams, "Invalid params");
  RestoreRequest r;
  r.FilePath = p->String("filePath");
  r.VersionIndex = p->Int("version");
  r.TargetPath = p->String("targetPath");
  (void)p->Bool("force");  // accepted, changes nothing
  if (!p->ok()) return ReplyError(request, kRPCInvalidParams, "Invalid params");
  std::shared_ptr<RestoreHelper> helper = Helper(core);
  // Covers both a server without a daemon and a daemon whose restore slot is empty, since Helper
  // returns null for either.
  if (!helper) return NoHelper(request);
  auto result = helper->RestoreFile(base::Context::Background(), r);
  if (!result) return ReplyError(request, kRPCInternalError, result.error().message());
  OrderedJson out = OrderedJson::object();
  out["success"] = true;
  out["filePath"] = result->FilePath;
  out["targetPath"] = result->TargetPath;
  out["backupPath"] = result->BackupPath;
  out["restoredSize"] = result->RestoredBytes;
  out["restoreId"] = result->RestoreID;
  out["restoreVersion"] = result->RestoreVersion;
  out["journalEntryId"] = result->JournalEntryID;
  out["operation"] = result->Operation;
  // Only a deletion version says so: the other replies stay as they were.
  if (result->Deleted) out["deleted"] = true;
  return Reply(request, std::move(out));
}

RPCResponse RestoreExchange(RPCServerImpl::Core& core, const RPCRequest& request) {
  std::optional<Params> p = RequiredParams(request);
  if (!p) return ReplyError(request, kRPCInvalidParams, "Invalid params");
  ExchangeRestoreRequest r;
  r.ExchangeID = p->String("exchangeId");
  r.Files = p->Strings("files");
  r.TargetOverrides = p->StringMap("targetOverrides");
  if (!p->ok()) return ReplyError(request, kRPCInvalidParams, "Invalid params");
  std::shared_ptr<RestoreHelper> helper = Helper(core);
  if (!helper) return NoHelper(request);
  // The background context keeps a restore of several files from being cut short when the server's
  // context ends.
  auto result = helper->RestoreExchange(base::Context::Background(), r);
  if (!result) return ReplyError(request, kRPCInternalError, result.error().message());
  return Reply(request, ToJson(*result));
}

// The parameters are never read, so a request may carry anything or nothing there.
RPCResponse PopulateBaselineMethod(RPCServerImpl::Core& core, const RPCRequest& request) {
  // A missing daemon is not refused here as it is for restores: PopulateBaseline gets
  // default-constructed deps, and its result decides the reply.
  BaselineDeps deps = core.options.Daemon ? core.options.Daemon->Baseline() : BaselineDeps{};
  auto result = PopulateBaseline(base::Context::Background(), deps);
  if (!result) {
    return ReplyError(request, kRPCInternalError,
                      "Failed to list snapshot files: " + result.error().message());
  }
  OrderedJson out = OrderedJson::object();
  out["filesPopulated"] = result->FilesPopulated;
  out["skipped"] = result->Skipped;
  return Reply(request, std::move(out));
}

}  // namespace

// The handlers capture core by reference, so it must outlive them. They ignore the context they
// are handed, because the work runs on the background one.
void RegisterRestoreMethods(RPCServerImpl::Core& core) {
  core.handlers["restoreFile"] = [&core](const base::Context&, const RPCRequest& request) {
    return RestoreFile(core, request);
  };
  core.handlers["restore.exchange"] = [&core](const base::Context&, const RPCRequest& request) {
    return RestoreExchange(core, request);
  };
  core.handlers["populateBaseline"] = [&core](const base::Context&, const RPCRequest& request) {
    return PopulateBaselineMethod(core, request);
  };
}

}  // namespace quirn::service
