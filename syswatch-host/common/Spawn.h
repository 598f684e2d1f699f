// What the program's children start with: this program blocks its stop
// signals for the thread that waits for them (CStopSignals), and a child
// would inherit that mask.
#pragma once

#include <spawn.h>

#include <initializer_list>

namespace swhost {

// Initialises attr so that a child spawned with it blocks no signal and
// takes each of lSignals at its default action; the caller destroys attr.
void InitSpawnSignals(posix_spawnattr_t& attr, std::initializer_list<int> lSignals);

}  // namespace swhost
