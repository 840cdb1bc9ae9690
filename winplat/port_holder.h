// Which program listens on a loopback TCP port: for telling the user who holds the port that the
// helper could not claim.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mirel {

struct PortHolder {
  uint32_t pid = 0;     // 0: a listener was found, but not its process
  std::string exeName;  // the executable's file name; empty when it could not be read
};

// The process whose socket listens on 127.0.0.1:<port> or on every IPv4 address at that port;
// nullopt when none is found or the system's tables cannot be read.
std::optional<PortHolder> portHolder(unsigned short port);

}  // namespace mirel
