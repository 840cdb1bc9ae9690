// A socket (a SOCKET on Windows, a descriptor elsewhere) and its owner.
#pragma once

#include <cstdint>

#include "winplat/unique.h"

namespace mirel::net {

using Socket = intptr_t;
inline constexpr Socket kNoSocket = -1;

void closeSocket(Socket s) noexcept;

struct SocketTraits {
  using type = Socket;
  static Socket invalid() noexcept { return kNoSocket; }
  static bool valid(Socket s) noexcept { return s != kNoSocket; }
  static void close(Socket s) noexcept { closeSocket(s); }
};
using UniqueSocket = Unique<SocketTraits>;

}  // namespace mirel::net
