// Enrolment: joining a hub, and the interactive setup wizard with its
// first-run offer.
#pragma once

#include <ostream>
#include <string>

#include "cli/line_reader.hpp"
#include "common/error.hpp"

namespace varnix::cli {

struct Joined {
  std::string deviceID;
  std::string bearer;
};

// Registers this device at hub with token and records hub, device id and
// bearer in daemon.toml, keeping the mounts.
Result<Joined> joinHub(const std::string& dir, const std::string& hub, const std::string& token);

// True when a bare start should offer the wizard: no setup-skipped marker, a
// readable daemon.toml, and no hub recorded.
bool shouldOfferSetup(const std::string& dir);

// Writes the setup-skipped marker.
Result<void> markSetupSkipped(const std::string& dir);

// Asks whether to run the wizard and runs it on the same reader unless the
// answer begins with n. Gives true when the wizard ran.
Result<bool> offerSetup(LineReader& in, std::ostream& out, const std::string& dir);

// The wizard's dialogue.
Result<void> runWizardReader(LineReader& in, std::ostream& out, const std::string& dir);

}  // namespace varnix::cli
