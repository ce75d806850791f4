// The keys file. The input is the file's text, optionally followed by "%%sig%%" and a signature in
// base64. Parsing never crashes or leaks; a kept key is one of the kinds taken (Ed25519, ECDSA P-256,
// RSA of 2048 bits or more); a file is usable exactly when it kept a key; no file keeps more than
// the keys a file may hold, and one refused whole keeps and skips none; every PEM block counts
// once, kept or skipped, and a text without one says so. Checking the signature against the keys,
// over a file's statement and over a record statement, never crashes.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "utils/signature.hpp"

namespace {

std::size_t occurrences(std::string_view text, std::string_view what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

bool isKindTaken(const std::string& kind) {
  if (kind == "Ed25519" || kind == "ECDSA P-256") return true;
  if (!kind.starts_with("RSA ")) return false;
  return std::stoul(kind.substr(4)) >= 2048;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return morva::fuzz::Initialize(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using morva::utils::DistributionKeys;
  morva::fuzz::TrimLog();
  const auto pieces = morva::fuzz::Split(morva::fuzz::AsText(data, size), "%%sig%%");
  const std::string_view text = pieces[0];

  const DistributionKeys keys = DistributionKeys::FromPem(text);
  const auto kinds = keys.Kinds();
  FUZZ_CHECK(kinds.size() == keys.Count(), text);
  FUZZ_CHECK(keys.Usable() == (keys.Count() > 0), text);
  for (const auto& kind : kinds) FUZZ_CHECK(isKindTaken(kind), kind);
  FUZZ_CHECK(keys.Count() <= morva::utils::kMostDistributionKeys, text);
  if (keys.RefusedWhole()) {
    FUZZ_CHECK(keys.Count() == 0 && keys.Skipped().empty(), text);
    return 0;
  }
  const std::size_t begins = occurrences(text, "-----BEGIN ");
  if (keys.Count() == 0 && keys.Skipped().size() == 1 && keys.Skipped()[0] == "no PEM block in the file") return 0;
  FUZZ_CHECK(begins > 0, text);
  FUZZ_CHECK(keys.Count() + keys.Skipped().size() <= begins, text);

  if (pieces.size() > 1) {
    const std::string digest(64, '0');
    const std::string statement = "morva-package-v1\nfuzz\n1\n/files/fuzz.tar.gz\n" + digest + "\n";
    (void)morva::utils::Verify(keys, statement, pieces[1]);
    const auto record = morva::utils::RecordStatement({.name = "fuzz",
                                                       .version = "1",
                                                       .frawork = "x86-deb",
                                                       .downloadPath = "/files/fuzz.tar.gz",
                                                       .fileSha256 = digest,
                                                       .fileSize = 1,
                                                       .installShellPath = "/files/fuzz.sh",
                                                       .scriptSha256 = digest,
                                                       .scriptSize = 1,
                                                       .postInstall = std::nullopt,
                                                       .notAfter = std::nullopt});
    FUZZ_CHECK(record.has_value(), record.error());
    (void)morva::utils::Verify(keys, *record, pieces[1]);
  }
  return 0;
}
