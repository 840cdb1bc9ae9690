#include "api/peer_owner.h"

#include <atomic>
#include <bit>
#include <charconv>
#include <string_view>

#include "winplat/diagnostics.h"

namespace mirel {
namespace {

// A hexadecimal field of /proc/net/tcp; false unless all of `text` is one.
bool parseHex(std::string_view text, uint32_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

template <class T>
bool parseDecimal(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "0100007F:B8D1": the kernel prints the address as the 32-bit word it stores, in network byte
// order, read as a number of this machine's own order; the port is a plain number.
bool parseProcEndpoint(std::string_view text, Endpoint& out) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  uint32_t word = 0, port = 0;
  if (!parseHex(text.substr(0, colon), word) || !parseHex(text.substr(colon + 1), port) || port > 0xffff) {
    return false;
  }
  out.address = std::endian::native == std::endian::little ? std::byteswap(word) : word;
  out.port = static_cast<uint16_t>(port);
  return true;
}

// The next field of a line separated by blanks, taken off its front.
std::string_view nextField(std::string_view& line) {
  const size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const size_t end = line.find(' ');
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

}  // namespace

PeerVerdict judgeUid(std::optional<KernelSocket> socket, uint32_t ownUid) {
  if (!socket) return {PeerOwner::Unknown, "the kernel lists no socket for the connection"};
  if (!socket->held) return {PeerOwner::OtherUser, "the client has closed its socket"};
  return {socket->uid == ownUid ? PeerOwner::ThisUser : PeerOwner::OtherUser, "uid " + std::to_string(socket->uid)};
}

PeerVerdict judgeTcpTable(std::span<const TcpRow> rows, const ConnectionEnds& ends,
                          const std::function<ProcessUser(uint32_t pid)>& userOf) {
  for (const TcpRow& row : rows) {
    if (row.local != ends.client || row.remote != ends.server) continue;
    if (row.pid == 0) {
      if (!row.established) return {PeerOwner::OtherUser, "the client has closed its socket"};
      return {PeerOwner::Unknown, "the TCP table gives the connection no owner process"};
    }
    const std::string pid = "process " + std::to_string(row.pid);
    switch (userOf(row.pid)) {
      case ProcessUser::ThisUser:
        return {PeerOwner::ThisUser, pid};
      case ProcessUser::OtherUser:
        return {PeerOwner::OtherUser, pid + " of another user"};
      case ProcessUser::Denied:
        return {PeerOwner::OtherUser, pid + ", which the helper may not look at"};
    }
  }
  return {PeerOwner::Unknown, "the TCP table has no row for the connection"};
}

std::optional<KernelSocket> socketFromProcNetTcp(std::string_view table, const ConnectionEnds& ends) {
  while (!table.empty()) {
    const size_t eol = table.find('\n');
    std::string_view line = table.substr(0, eol);
    table.remove_prefix(eol == std::string_view::npos ? table.size() : eol + 1);
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    nextField(line);
    Endpoint local, remote;
    if (!parseProcEndpoint(nextField(line), local) || !parseProcEndpoint(nextField(line), remote)) continue;
    if (local != ends.client || remote != ends.server) continue;
    for (int i = 0; i < 4; ++i) nextField(line);
    uint32_t uid = 0;
    uint64_t inode = 0;
    if (!parseDecimal(nextField(line), uid)) return std::nullopt;
    nextField(line);
    if (!parseDecimal(nextField(line), inode)) return std::nullopt;
    return KernelSocket{uid, inode != 0};
  }
  return std::nullopt;
}

PeerVerdict judgePeer(const ConnectionEnds& ends) {
  if (ends.client.port == 0) return {PeerOwner::OtherUser, "the connection's ends could not be read"};
  PeerVerdict verdict = peerOwner(ends);
  if (verdict.owner == PeerOwner::Unknown) {
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
      reportFailure("telling which user made a connection failed; serving every local program as before",
                    verdict.detail);
    }
  }
  return verdict;
}

}  // namespace mirel
