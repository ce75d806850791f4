#pragma once
// Certificates for the HTTPS tests, made at test time with openssl and never committed: a CA of the
// test's own and server certificates that it signs; and the command line that runs a program where
// the system's CA bundle is that CA alone, without touching the machine's trust store.
//
//   TestAuthority ca(dir.path(), "trusted");
//   ServerCertificate server = ca.Issue("loopback", "IP:127.0.0.1");
//   world.startAgentUnder(TrustingOnly(ca.Certificate()));
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.hpp"

namespace morva::test {

struct ServerCertificate {
  std::filesystem::path cert;  // PEM
  std::filesystem::path key;   // PEM, unencrypted
};

class TestAuthority {
 public:
  // A new CA in `dir`: <name>-ca.pem and its key <name>-ca-key.pem. Throws std::runtime_error when
  // openssl fails.
  TestAuthority(std::filesystem::path dir, const std::string& name)
      : dir_(std::move(dir)), cert_(dir_ / (name + "-ca.pem")), key_(dir_ / (name + "-ca-key.pem")) {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             key_.string(), "-out", cert_.string(), "-days", "2", "-subj", "/CN=morva test CA " + name});
  }

  const std::filesystem::path& Certificate() const { return cert_; }

  // A server certificate for `subjectAltName` ("IP:127.0.0.1", "DNS:elsewhere.example"), signed by
  // this CA: <name>.pem and <name>-key.pem.
  ServerCertificate Issue(const std::string& name, const std::string& subjectAltName) const {
    ServerCertificate issued{dir_ / (name + ".pem"), dir_ / (name + "-key.pem")};
    openssl({"req",
             "-x509",
             "-newkey",
             "ec",
             "-pkeyopt",
             "ec_paramgen_curve:prime256v1",
             "-nodes",
             "-keyout",
             issued.key.string(),
             "-out",
             issued.cert.string(),
             "-days",
             "2",
             "-subj",
             "/CN=" + name,
             "-addext",
             "subjectAltName=" + subjectAltName,
             "-addext",
             "basicConstraints=critical,CA:FALSE",
             "-addext",
             "extendedKeyUsage=serverAuth",
             "-CA",
             cert_.string(),
             "-CAkey",
             key_.string()});
    return issued;
  }

 private:
  void openssl(std::vector<std::string> args) const {
    args.insert(args.begin(), "/usr/bin/openssl");
    auto made = RunProcess(args, dir_, std::chrono::seconds(60));
    if (made.exitStatus != 0) throw std::runtime_error("openssl " + args[1] + " failed: " + made.err);
  }

  std::filesystem::path dir_, cert_, key_;
};

// The command line (put the program's own after it) that runs a program in a mount namespace of its
// own where the system's CA bundle, the file that libcurl reads, is `caFile`: the program trusts that
// CA in place of the bundle's. The machine's trust store is left as it is; the mount goes with the
// process. Needs root, as the tests have.
inline std::vector<std::string> TrustingOnly(const std::filesystem::path& caFile) {
  return {"/usr/bin/unshare",
          "--mount",
          "--propagation",
          "private",
          "/bin/sh",
          "-c",
          "mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt && exec \"$@\"",
          caFile.string()};
}

}  // namespace morva::test
