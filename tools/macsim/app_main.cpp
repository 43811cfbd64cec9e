// Stand-in for the desktop app: sleeps until it is killed. Installed inside
// an application bundle so that its command line names the bundle.
#include <unistd.h>

int main() {
  for (;;) pause();
}
