#pragma once
// The UDP listener for encrypted updates of "conf/init.json": each datagram is a run of RSA blocks
// whose plaintext is a JSON object of init.json keys and their new values. Nothing ever goes back
// to the sender.
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/uniqueFd.hpp"
#include "selfServiceManage/udpAllow.hpp"
#include "selfServiceManage/udpKeyFile.hpp"
#include "selfServiceManage/udpReplay.hpp"

namespace morva::selfServiceManage {

// The key that decrypts the datagrams, relative to the working directory; read for every datagram.
inline constexpr const char* kPrivateKeyFile = "conf/private_pkcs1.pem";

// What the listener keeps from one datagram to the next: the datagrams applied last, and what it
// last said about the key file.
struct DatagramMemory {
  AppliedDatagrams applied;
  KeyFileGuard keyFile{kPrivateKeyFile};
};

// Task: receives datagrams on `port` (0 means 8765) on every local address, one after another, and
// applies each with jsonToMap before the next is received; the datagrams applied before are those
// of ProgramPath + kAppliedDatagramsFile. A datagram from a sender that `allowed` does not let in,
// or from the terminal itself (as `local` knows it) unless `allowed` names it, is dropped unread,
// with a Warn entry (a few a second at most). Returns when a stop is requested, or when the socket
// cannot be opened or a receive fails (one Error entry each).
void ListenTOUdpForUpgrade(std::stop_token stop, long long port, const AllowedSenders& allowed = {},
                           LocalSenders local = LocalSenders());

// A UDP socket bound to the wildcard address and `port` (IPv6 with IPv4 mapped in, or IPv4 alone
// where the system has no IPv6), or the failure's text ("listen udp :8765: bind: address already in
// use").
std::expected<base::UniqueFd, std::string> listenUdp(long long port);

// Applies one datagram: refuses one that `memory` holds as applied before (unread), decrypts it
// with the key file (used only while KeyFileGuard permits it), and when the plaintext is a JSON
// object with members that UdpUpdateRefusal lets pass, writes them into "conf/init.json",
// remembers the datagram as applied and asks the service manager to restart the agent. Anything
// else changes nothing.
void jsonToMap(std::string_view jsonData, DatagramMemory& memory);

}  // namespace morva::selfServiceManage
