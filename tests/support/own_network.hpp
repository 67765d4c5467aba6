#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

// A test that needs an address beyond loopback runs again inside a network namespace of its
// own (unshare -rn) with that address on the namespace's own loopback interface: its peers
// listen there and no packet can leave the namespace.
namespace testsupport {

// The address when this process runs inside such a namespace; nullopt otherwise.
std::optional<std::string> OwnNetworkAddress();

// Runs the current test again in this binary, inside a new namespace with address on its lo,
// and returns the run's exit status; an error text when this host cannot make one.
std::expected<int, std::string> RerunInOwnNetwork(std::string_view address);

}  // namespace testsupport
