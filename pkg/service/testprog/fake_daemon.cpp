// Sleeps until it is killed, whatever its arguments: the tests start it with
// a daemon's command line. With QUIRN_FAKE_DAEMON_IGNORE_TERM=1 in its
// environment it ignores SIGTERM, as a daemon stuck in its shut-down would.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int main() {
  const char* ignore = std::getenv("QUIRN_FAKE_DAEMON_IGNORE_TERM");
  if (ignore != nullptr && std::strcmp(ignore, "1") == 0) ::signal(SIGTERM, SIG_IGN);
  for (;;) pause();
}
