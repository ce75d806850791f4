#pragma once
// What the keys file of the program directory (ProgramPath + "conf/distribution-keys.pem") asks of
// a package record before anything of it runs: its signatures, checked over the statements that
// utils/signature.hpp builds. Without the file nothing is asked. The file is followed here: looked
// at before each use, read again when it changed, and each new state of it logged.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fileIdentity.hpp"
#include "utils/json.hpp"
#include "utils/signature.hpp"

namespace morva::softwareControl {

// Under the program directory; while it does not exist, packages need no signature.
inline constexpr std::string_view kDistributionKeysFile = "conf/distribution-keys.pem";

// The keys file at one look.
struct DistributionKeysState {
  enum class Status {
    NotInForce,  // no file: packages are taken without signatures
    InForce,     // `keys` holds at least one usable key: every record must carry valid signatures
    Unusable,    // the file exists but cannot be read, every user may write it, or it holds no usable
                 // key: refuse every record
  };
  Status status = Status::NotInForce;
  std::shared_ptr<const utils::DistributionKeys> keys;  // InForce; also Unusable when the file was parsed
  std::string problem;                                  // Unusable: why, in a few words
};

// Follows the keys file: Current() looks at it (one stat) before each use and reads it again only
// when it is not the file read last time, unchanged (device, inode, size, nanosecond modification
// and change times). Each read that gives a new state logs it: Info when signatures come into or go
// out of force, Warn for each skipped block, Error when the file is unusable. Safe to call from
// several threads; the main task is the one that needs it.
class DistributionKeysWatcher {
 public:
  explicit DistributionKeysWatcher(std::filesystem::path file);

  DistributionKeysState Current();

 private:
  DistributionKeysState read();
  static DistributionKeysState unusable(std::string problem);
  void settle(DistributionKeysState next);

  std::mutex mutex_;
  const std::filesystem::path file_;
  bool looked_ = false;                     // guarded by mutex_
  std::optional<base::FileIdentity> seen_;  // guarded by mutex_; the file whose keys state_ holds
  DistributionKeysState state_;             // guarded by mutex_
};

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
DistributionKeysState CurrentDistributionKeys();

// Forgets the keys file followed so far: the next CurrentDistributionKeys() looks at it as the
// first look after start does (and logs as that one does).
void ResetDistributionKeysForTest();

// The keys in force as the state file names them: each key's kind ("Ed25519", "RSA 3072"), none
// while signatures are not required, and one entry saying why for a file that refuses everything.
std::vector<std::string> SigningKeysText(const DistributionKeysState& keys);

// The record as the signatures see it: its name and version, taken from the record already.
struct SignedRecord {
  const utils::Json& record;
  const std::string& name;
  const std::string& version;
};

// Why the record is refused before anything of it is fetched, or none: a keys file that refuses
// everything; with keys in force, a line end in the name, the version or a path member (a statement
// would be ambiguous), or a "postInstall" without a valid "postsig".
std::optional<std::string> RefusalBeforeFetch(const DistributionKeysState& keys, const SignedRecord& signedRecord);

// Why the downloaded file's signature does not pass (`"filesig": missing`), or none; none as well
// while no keys are in force. `sha256Hex` is the SHA-256 of the file's bytes.
std::optional<std::string> FileSignatureRefusal(const DistributionKeysState& keys, const SignedRecord& signedRecord,
                                                const FileMembers& file, const std::string& sha256Hex);

}  // namespace morva::softwareControl
