// Sleeps until it is killed, whatever its arguments: the tests start it with
// a daemon's command line.
#include <unistd.h>

int main() {
  for (;;) pause();
}
