#include "selfServiceManage/listenUDP.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "file_do/init.hpp"
#include "file_do/initJson.hpp"
#include "file_do/upgradeStore.hpp"
#include "log/log.hpp"
#include "selfServiceManage/ipAddress.hpp"
#include "selfServiceManage/udpUpdate.hpp"
#include "softwareControl/Commond.hpp"
#include "utils/cryptoUtil.hpp"
#include "utils/json.hpp"
#include "utils/stringUtil.hpp"

namespace morva::selfServiceManage {
namespace {

constexpr long long kDefaultPort = 8765;
constexpr std::size_t kDatagramBuffer = 1024;

// "192.0.2.7:53" for an IPv4 sender (also one that reached the IPv6 socket), "[2001:db8::1]:53"
// otherwise.
std::string senderText(const sockaddr_storage& from) {
  auto address = IpOf(from);
  if (!address) return "<nil>";
  const std::uint16_t port = from.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(from).sin_port
                                                       : reinterpret_cast<const sockaddr_in6&>(from).sin6_port;
  if (address->family == AF_INET) return fmt::format("{}:{}", IpText(*address), ntohs(port));
  return fmt::format("[{}]:{}", IpText(*address), ntohs(port));
}

std::expected<base::UniqueFd, int> bindWildcard(int family, std::uint16_t port) {
  base::UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno);
  int rc;
  if (family == AF_INET6) {
    int no = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (rc != 0) return std::unexpected(errno);
  return fd;
}

// Whether the datagram is dropped before it is decrypted (one Warn entry): a replay of one applied
// before, whose decryption would tell nothing new, or one whose digest cannot be taken.
bool droppedUnread(const std::string& digest, const AppliedDatagrams& applied) {
  if (digest.empty()) {
    log::Warn("UDP datagram dropped: its SHA-256 cannot be taken");
    return true;
  }
  if (!applied.Holds(digest)) return false;
  log::Warn(
      "UDP datagram dropped: the same bytes were applied before (a replay; the update encrypted anew would "
      "apply)");
  return true;
}

// A datagram applied before with bytes added around it (a cut block, a block that does not
// decrypt) is other bytes with the same plaintext: its blocks that decrypt tell it.
bool replayedBlocks(const std::string& blocksDigest, const std::string& digest, const AppliedDatagrams& applied) {
  if (blocksDigest == digest || !applied.Holds(blocksDigest)) return false;
  log::Warn("UDP datagram dropped: the blocks that decrypt are those of a datagram applied before (a replay)");
  return true;
}

// Vets the update, writes it into "conf/init.json" and records the datagram as applied; whether
// all of that succeeded, so that the restart may follow. Each failure is logged where it arises.
// Without the record the agent runs on: a restart would forget the datagram, while this process
// still refuses it, and the next start reads the new file all the same.
bool writtenAndRecorded(const utils::JsonMap& update, std::string digest, AppliedDatagrams& applied) {
  if (auto refusal = UdpUpdateRefusal(update)) {
    log::Error("UDP update refused: " + base::EscapeForLog(*refusal));
    return false;
  }
  if (!file_do::UpgradeInitJson(update)) return false;
  if (auto kept = applied.Add(std::move(digest)); !kept) {
    log::Error(
        "UDP update written to conf/init.json but not restarted, since the datagram cannot be recorded as "
        "applied: " +
        base::EscapeForLog(kept.error()));
    return false;
  }
  return true;
}

}  // namespace

std::expected<base::UniqueFd, std::string> listenUdp(long long port) {
  const std::string where = fmt::format("listen udp :{}: ", port);
  if (port < 0 || port > 65535) return std::unexpected(where + "invalid port");
  auto socket = bindWildcard(AF_INET6, static_cast<std::uint16_t>(port));
  // A system without IPv6 has the IPv4 wildcard only.
  if (!socket && (socket.error() == EAFNOSUPPORT || socket.error() == EADDRNOTAVAIL))
    socket = bindWildcard(AF_INET, static_cast<std::uint16_t>(port));
  if (!socket) return std::unexpected(where + "bind: " + utils::ErrnoText(socket.error()));
  return std::move(*socket);
}

void ListenTOUdpForUpgrade(std::stop_token stop, long long port, const AllowedSenders& allowed, LocalSenders local) {
  if (port == 0) port = kDefaultPort;
  auto socket = listenUdp(port);
  if (!socket) {
    log::Error(fmt::format("Listen UDP on port :{} failed,err:{}", port, socket.error()));
    return;
  }
  log::Info(fmt::format("Start Listen UDP on port : {}", port));
  // A shut-down socket wakes the receive below at once.
  std::stop_callback wakeOnStop(stop, [fd = socket->get()] { ::shutdown(fd, SHUT_RDWR); });
  // Whoever can send a datagram decides how many entries this task writes (a refused sender, a
  // block that does not decrypt, the bytes received): each kind is written a few a second at most.
  log::EntryThrottle throttled(log::OutsideCausedEntries());
  DatagramMemory memory{
      AppliedDatagrams::Load(file_do::Settings().Con.ProgramPath + std::string(kAppliedDatagramsFile))};
  while (!stop.stop_requested()) {
    std::array<char, kDatagramBuffer> buffer{};  // fresh for every datagram
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    // A longer datagram is cut to the buffer's size by the kernel.
    ssize_t packLength =
        ::recvfrom(socket->get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (stop.stop_requested()) return;
    if (packLength < 0) {
      if (errno == EINTR) continue;
      log::Error(
          fmt::format("Read from udp server:{} failed,err:read udp :{}: {}", "<nil>", port, utils::ErrnoText(errno)));
      return;
    }
    if (auto refusal = SenderRefusal(allowed, local, from)) {
      log::Warn(fmt::format("UDP datagram of {} dropped: the sender {}", senderText(from), *refusal));
      continue;
    }
    std::string_view data(buffer.data(), static_cast<std::size_t>(packLength));
    // Whoever can send a datagram decides its bytes: they reach the log escaped.
    log::Info(fmt::format("Read from udp server:{} successed, Data:{}", senderText(from), base::EscapeForLog(data)));
    jsonToMap(data, memory);
  }
}

void jsonToMap(std::string_view jsonData, DatagramMemory& memory) {
  std::string digest = DatagramDigest(jsonData);
  if (droppedUnread(digest, memory.applied)) return;
  log::Info("数据反序列化开始。");
  std::string blocks;
  std::string plaintext = utils::RSA_decrypter(
      kPrivateKeyFile, jsonData, [&](const struct stat& st) { return memory.keyFile.Permits(st); }, &blocks);
  utils::JsonMap mapForJson = utils::ParseJsonObject(plaintext).value_or(utils::JsonMap{});
  log::Info("反序列化完成，数据: " + base::EscapeForLog(plaintext));
  if (mapForJson.empty()) return;
  // What is remembered is the blocks that decrypted: for a whole datagram, its bytes as received.
  std::string blocksDigest = DatagramDigest(blocks);
  if (replayedBlocks(blocksDigest, digest, memory.applied)) return;
  if (!writtenAndRecorded(mapForJson, std::move(blocksDigest), memory.applied)) return;
  // The service manager stops this process, this task included, and starts it on the new file.
  file_do::UpgradeWatch().NoteRestartAsked();
  (void)softwareControl::Command(" systemctl restart morva ");
}

}  // namespace morva::selfServiceManage
