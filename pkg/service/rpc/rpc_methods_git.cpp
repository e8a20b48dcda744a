// The git methods on the RPC server: the work is in git_methods.*.
#include <utility>

#include "pkg/service/rpc/git_methods.h"
#include "pkg/service/rpc/rpc_server_internal.h"

namespace quirn::service {
namespace {

using rpc_internal::Reply;
using rpc_internal::ReplyError;

// Puts three git methods on the server: a handler gathers its dependencies anew for the request,
// runs the work and turns the result into a reply, or into an error with the work's own code and
// message. The daemon's dependencies come first, and the server's GitMetadata fills in only where
// they bring none.
GitMethodDeps DepsOf(const RPCServerImpl::Core& core) {
  GitMethodDeps deps;
  if (core.options.Daemon) deps = core.options.Daemon->GitDeps();
  if (!deps.GitMetadata) deps.GitMetadata = core.options.GitMetadata;
  return deps;
}

RPCResponse Answer(const RPCRequest& request, GitMethodResult<base::json::OrderedJson> result) {
  if (!result) return ReplyError(request, result.error().Code, result.error().Message);
  return Reply(request, std::move(*result));
}

}  // namespace

void RegisterGitMethods(RPCServerImpl::Core& core) {
  // The handlers refer to core and are stored inside it, so it must not be moved once they are
  // registered.
  core.handlers["git.sync"] = [&core](const base::Context& ctx, const RPCRequest& request) {
    return Answer(request, GitSync(ctx, DepsOf(core), request.Params));
  };
  core.handlers["git.provenance"] = [&core](const base::Context&, const RPCRequest& request) {
    return Answer(request, GitProvenance(DepsOf(core), request.Params));
  };
  core.handlers["git.annotations"] = [&core](const base::Context&, const RPCRequest& request) {
    return Answer(request, GitAnnotations(DepsOf(core), request.Params));
  };
}

}  // namespace quirn::service
