/*
 * Prepares spawn attributes that clear a child's signal mask and reset chosen signals.
 */
#include "syswatch-host/common/Spawn.h"

#include <signal.h>

namespace swhost {

void InitSpawnSignals(posix_spawnattr_t& attr, std::initializer_list<int> lSignals) {
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int nSignal : lSignals) sigaddset(&defaults, nSignal);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // posix_spawn ignores the mask and the default set unless these flags are raised.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace swhost
