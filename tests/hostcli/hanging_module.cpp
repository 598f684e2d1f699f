// A shared library whose loading never ends: its initializer names the
// loading thread "Hanging", so that a test knows loading has begun, and
// waits for ever.
#include <sys/prctl.h>
#include <unistd.h>

__attribute__((constructor)) static void WaitForEver() {
  prctl(PR_SET_NAME, "Hanging");
  for (;;) pause();
}
