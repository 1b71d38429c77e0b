/*
 * Sorts an error's errno code into storage faults; any code other than the five listed gives None.
 */
#include "common/disk_fault.hpp"

#include <cerrno>

namespace varnix {

DiskFault diskFault(const Error& e) {
  switch (e.code()) {
    case ENOSPC: case EDQUOT: return DiskFault::Full;
    case EROFS: return DiskFault::ReadOnly;
    case EIO: return DiskFault::Failing;
    default: return DiskFault::None;
  }
}

}  // namespace varnix
