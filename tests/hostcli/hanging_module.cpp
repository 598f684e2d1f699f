// A shared library whose loading never ends: its initializer waits for ever.
#include <unistd.h>

__attribute__((constructor)) static void WaitForEver() {
  for (;;) pause();
}
