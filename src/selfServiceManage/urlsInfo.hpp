#pragma once
// The platform addresses offered to the user of the terminal: the management server's list of
// remote domains, or the built-in default entry, with the address in use marked.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.hpp"

// The built-in default entry, offered when the server gives no usable list. Packagers set them
// with -DMORVA_DEFAULT_PLATFORM_NAME=... and -DMORVA_DEFAULT_PLATFORM_ADDRESS=... at build time.
#ifndef MORVA_DEFAULT_PLATFORM_NAME
#define MORVA_DEFAULT_PLATFORM_NAME "默认平台"
#endif
#ifndef MORVA_DEFAULT_PLATFORM_ADDRESS
#define MORVA_DEFAULT_PLATFORM_ADDRESS "http://127.0.0.1:8000"
#endif

namespace morva::selfServiceManage {

inline constexpr std::string_view kDefaultPlatformName = MORVA_DEFAULT_PLATFORM_NAME;
inline constexpr std::string_view kDefaultPlatformAddress = MORVA_DEFAULT_PLATFORM_ADDRESS;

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
// otherwise, with an Info line that says which test failed. Holds no lock while it waits.
std::optional<utils::Json> getRemotDomains();

// The entries of `remote` (or the built-in default entry when there is none), each entry equal to
// `current` marked, and `current` appended (marked, with an empty name) when it is not empty and
// nothing was marked. Throws BadRemoteEntry for an entry that is not an object with text members
// "text" and "value".
std::vector<ServiceDic> offeredAddresses(const std::optional<utils::Json>& remote, const std::string& current);

// The list as compact JSON, members in the order name, url, isSel.
std::string ServiceDicsJson(const std::vector<ServiceDic>& list);

}  // namespace morva::selfServiceManage
