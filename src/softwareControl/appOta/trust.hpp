#pragma once
// What the keys file of the program directory (ProgramPath + "conf/distribution-keys.pem") asks of
// a package record before anything of it runs: its signatures, checked over the statements that
// utils/signature.hpp builds. Without the file nothing is asked.
#include <optional>
#include <string>
#include <vector>

#include "utils/json.hpp"
#include "utils/signature.hpp"

namespace morva::softwareControl {

// The members of a record that stand for one of its two files.
struct FileMembers {
  const char* path;       // where the server offers it
  const char* md5;        // its MD5, always required
  const char* sha256;     // its SHA-256, optional
  const char* signature;  // the signature of its statement, required while keys are in force
};
inline constexpr FileMembers kPackageFile{"downloadPath", "filehash", "filesha256", "filesig"};
inline constexpr FileMembers kInstallScript{"installShellPath", "scripthash", "scriptsha256", "scriptsig"};

// The keys file as it stands now: read at the first call and again whenever it changed (one stat
// otherwise). The state file learns of the keys in force. Thread-safe.
utils::DistributionKeysState CurrentDistributionKeys();

// The keys in force as the state file names them: each key's kind ("Ed25519", "RSA 3072"), none
// while signatures are not required, and one entry saying why for a file that refuses everything.
std::vector<std::string> SigningKeysText(const utils::DistributionKeysState& keys);

// The record as the signatures see it: its name and version, taken from the record already.
struct SignedRecord {
  const utils::Json& record;
  const std::string& name;
  const std::string& version;
};

// Why the record is refused before anything of it is fetched, or none: a keys file that refuses
// everything; with keys in force, a line end in the name, the version or a path member (a statement
// would be ambiguous), or a "postInstall" without a valid "postsig".
std::optional<std::string> RefusalBeforeFetch(const utils::DistributionKeysState& keys,
                                              const SignedRecord& signedRecord);

// Why the downloaded file's signature does not pass (`"filesig": missing`), or none; none as well
// while no keys are in force. `sha256Hex` is the SHA-256 of the file's bytes.
std::optional<std::string> FileSignatureRefusal(const utils::DistributionKeysState& keys,
                                                const SignedRecord& signedRecord, const FileMembers& file,
                                                const std::string& sha256Hex);

}  // namespace morva::softwareControl
