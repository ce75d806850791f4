#pragma once
// The platform addresses offered to the user of the terminal: the management server's list of
// remote domains, or the built-in default entry, with the address in use marked.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.hpp"

namespace morva::selfServiceManage {

// The built-in default entry's name and address, offered when the server gives no usable list: a
// build setting (the CMake cache variables MORVA_DEFAULT_PLATFORM_NAME and
// MORVA_DEFAULT_PLATFORM_ADDRESS). No address is built in unless a packager names one: a default
// that a local user could answer (a loopback port) would let anyone on the terminal move the agent
// to a server of their own.
std::string_view DefaultPlatformName();
std::string_view DefaultPlatformAddress();

// The dictionary item below APIContext that lists the platform addresses.
inline constexpr std::string_view kRemoteDomainsPath = "/sys/dict/getDictItem/remoteDomains";

// One offered platform address.
struct ServiceDic {
  std::string Name;    // "name"
  std::string URL;     // "url", in the form of ServerAddress
  bool IsSel = false;  // "isSel": the address the agent uses

  bool operator==(const ServiceDic&) const = default;
};

// An entry of the server's list that cannot be shown. It escapes the handler, whose request then
// fails with status 500 and an empty body.
class BadRemoteEntry : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Asks the management server (ServerAddress + APIContext + kRemoteDomainsPath) for its list of
// platform addresses. The list when its first entry is an object with a text "value"; none
// otherwise, with an Info line that says which test failed. Holds no lock while it waits. A list
// it returns is remembered, with the server that gave it, for RememberedRemoteDomains.
std::optional<utils::Json> getRemotDomains();

// The text "value"s of a list's entries, in order; other entries are passed over.
std::vector<std::string> RemoteDomainValues(const utils::Json& list);

// The values of the last list that getRemotDomains returned in this process, when `server` gave
// it; none otherwise. Thread-safe.
std::vector<std::string> RememberedRemoteDomains(const std::string& server);

// The built-in default entry; none when the build names no address.
std::optional<ServiceDic> BuiltInEntry();

// The entries of `remote` (or, when there is none, the built-in default entry if any), each entry
// equal to `current` marked, and `current` appended (marked, with an empty name) when it is not
// empty and nothing was marked. Throws BadRemoteEntry for an entry that is not an object with text
// members "text" and "value".
std::vector<ServiceDic> offeredAddresses(const std::optional<utils::Json>& remote, const std::string& current,
                                         const std::optional<ServiceDic>& builtIn = BuiltInEntry());

// The list as compact JSON, members in the order name, url, isSel.
std::string ServiceDicsJson(const std::vector<ServiceDic>& list);

}  // namespace morva::selfServiceManage
