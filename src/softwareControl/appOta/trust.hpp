#pragma once
// What the keys file of the program directory (ProgramPath + "conf/distribution-keys.pem") asks of
// a package record before anything of it runs: its signatures, checked over the statements that
// utils/signature.hpp builds from the digests and sizes the record declares. Without the file
// nothing is asked, unless conf/app.conf says "requireSignatures = true". The file is followed
// here: looked at before each use, read again when it changed, and each new state of it logged.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fileIdentity.hpp"
#include "file_do/init.hpp"
#include "file_do/rootPath.hpp"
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
    Unusable,    // refuse every record: the file is missing while signatures are required, or it (or
                 // the way to it) is not root's alone, is no regular file, cannot be read, or holds no
                 // usable key or more than utils::kMostDistributionKeys
  };
  Status status = Status::NotInForce;
  std::shared_ptr<const utils::DistributionKeys> keys;  // InForce; also Unusable when the file was parsed
  std::string problem;                                  // Unusable: why, in a few words
};

// Follows the keys file: Current() walks to it (file_do/rootPath.hpp: every directory from "/"
// root's alone, a link followed only when root owns it, the file opened without blocking) before
// each use, judges what it opened (a regular file of root's that group and others may not write),
// and reads it again only when it is not the file read last time, unchanged (device, inode, size,
// nanosecond modification and change times). A link that does not resolve, or anything else on the
// way that is not as it should be, makes the file unusable, never absent. Each look that gives a
// new state logs it: Info when signatures come into or go out of force, Warn for each skipped
// block, Error when the file is unusable. Safe to call from several threads; the main task is the
// one that needs it.
class DistributionKeysWatcher {
 public:
  // `required`: a missing file refuses every record instead of turning signatures off.
  explicit DistributionKeysWatcher(std::filesystem::path file, bool required = false);

  DistributionKeysState Current();

 private:
  DistributionKeysState read(const file_do::WalkedPath& opened);
  static DistributionKeysState unusable(std::string problem);
  void settle(DistributionKeysState next);

  std::mutex mutex_;
  const std::filesystem::path file_;
  const bool required_;
  bool looked_ = false;                     // guarded by mutex_
  std::optional<base::FileIdentity> seen_;  // guarded by mutex_; the file whose keys state_ holds
  DistributionKeysState state_;             // guarded by mutex_
};

// The members of a record that stand for one of its two files.
struct FileMembers {
  const char* path;       // where the server offers it
  const char* md5;        // its MD5, always required
  const char* sha256;     // its SHA-256, optional; required while keys are in force
  const char* size;       // its size, which "recordsig" signs
  const char* signature;  // the signature of its own statement (the older form)
};
inline constexpr FileMembers kPackageFile{"downloadPath", "filehash", "filesha256", "filesize", "filesig"};
inline constexpr FileMembers kInstallScript{"installShellPath", "scripthash", "scriptsha256", "scriptsize",
                                            "scriptsig"};

// The keys file as it stands now: looked at at every call, read again whenever it changed. The
// state file learns of the keys in force. Thread-safe.
DistributionKeysState CurrentDistributionKeys();

// Forgets the keys file followed so far: the next CurrentDistributionKeys() looks at it as the
// first look after start does (and logs as that one does).
void ResetDistributionKeysForTest();

// The keys in force as the state file names them: each key's kind ("Ed25519", "RSA 3072"), none
// while signatures are not required, and one entry saying why for a file that refuses everything.
std::vector<std::string> SigningKeysText(const DistributionKeysState& keys);

// The record as the signatures see it: its name and version, taken from the record already, and
// the terminal's platform value, which the record statement binds.
struct SignedRecord {
  const utils::Json& record;
  const std::string& name;
  const std::string& version;
  const std::string& frawork;
};

// What this terminal takes as a signature, at the moment of a check.
struct SignaturePolicy {
  file_do::SignatureForms forms = file_do::SignatureForms::Either;  // "signatureForm" of conf/app.conf
  std::chrono::system_clock::time_point now{};
  std::int64_t builtAt = 0;  // the build's own time (utils::BuildTime), before which the clock is wrong
};

// The policy of conf/app.conf, the clock now and the build's time.
SignaturePolicy CurrentSignaturePolicy();

// What the signatures of a record that passed vouch for.
struct SignedFacts {
  std::optional<std::uint64_t> fileSize, scriptSize;  // the sizes "recordsig" signed: no download is larger
  // The signed "notAfter" that was not checked, since the clock reads before the build's own time:
  // the record is taken as if it had none, and the caller says so.
  std::optional<std::string> notAfterUnchecked;
};

// Checks the record against the keys before anything of it is fetched, and again before its script
// runs, with the keys of that moment. None is asked while no keys are in force. Refused (the text
// says why) for a keys file that refuses everything; with keys in force, for a name, version or
// path that is no text or holds a line end or a NUL byte, a "filesha256" or "scriptsha256" that is
// not 64 lower-case hexadecimal characters, or signatures that do not pass. A record with a
// "recordsig" member is checked by it alone, over its record statement ("filesize", "scriptsize",
// "postInstall" and "notAfter" included; past "notAfter" it is refused); one without, by "filesig",
// "scriptsig" and, with a "postInstall", "postsig", unless the policy takes record statements only.
std::expected<SignedFacts, std::string> CheckSignatures(const DistributionKeysState& keys,
                                                        const SignedRecord& signedRecord,
                                                        const SignaturePolicy& policy);

}  // namespace morva::softwareControl
