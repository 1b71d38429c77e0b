#pragma once

namespace varnix::heap {

// For long-running processes whose work repeats (a sync, a push check):
// large buffers come from one heap and freed memory stays with the process,
// so the next round reuses pages instead of faulting fresh ones in, which
// on some virtual machines costs more than the work itself. Call first
// thing in main, before any thread starts; pair it with Trim once idle.
void KeepFreed();

// Hands the memory freed since the last call back to the system.
void Trim();

}  // namespace varnix::heap
