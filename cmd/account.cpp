// The account, web platform and localhost-sharing commands.
#include "cmd/account.h"
#include "cmd/cmd.h"
#include "cmd/sharelocalhost.h"
#include "cmd/web.h"

namespace quirn::cmd {

void AddAccountCommands(cli::Command& root) {
  AddLoginCommands(root);
  AddLogoutCommands(root);

  AddSharelocalhostCommands(root);
  AddWebCommands(root);
}

}  // namespace quirn::cmd
