#include <set>
#include <string>

#include "pkg/service/manager.h"

namespace quirn::service {

Status Manager::MaterializeAfterIntegrate(const std::string& episode) {
  const std::set<std::string> so_far = MaterializedFiles();
  return materializeWorkspace(episode, so_far.empty() ? nullptr : &so_far, false);
}

}  // namespace quirn::service
