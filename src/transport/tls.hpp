// Which certificates an https hub may present: those the system trusts,
// plus the ones in the PEM file named by VARNIX_CA_FILE (a team's own
// certificate authority, or a hub's self-signed certificate).
#pragma once

#include "common/error.hpp"

namespace varnix::transport {

inline constexpr const char* kCaFileVariable = "VARNIX_CA_FILE";

// Makes the curl handle (a CURL*) trust them, on top of the system's store.
// Fails when the variable names a file that cannot be read or holds no
// certificate; without the variable there is nothing to add.
Result<void> TrustHubCertificates(void* curl);

}  // namespace varnix::transport
