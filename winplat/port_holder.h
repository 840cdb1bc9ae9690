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
  // The listener is another user's: natively its socket's uid is not the helper's; on Windows
  // its process runs in another user's session, or as another user in this one. System
  // services (session 0) are no user's.
  bool otherUser = false;
  // That user's account name ("DOMAIN\name" on Windows, the login name natively); "" when it
  // cannot be told.
  std::string userName;
};

// The process whose socket listens on 127.0.0.1:<port> or on every IPv4 address at that port,
// and whose it is; nullopt when none is found or the system's tables cannot be read.
std::optional<PortHolder> portHolder(unsigned short port);

}  // namespace mirel
