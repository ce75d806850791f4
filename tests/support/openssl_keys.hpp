#pragma once
// Signing keys made with the openssl program, the way an operator makes them, in a directory of
// their own, and signatures that the program makes with them.
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "utils/stringUtil.hpp"

namespace morva::test {

class OpensslKeys {
 public:
  // Makes NAME.key with `genpkey` and these options, and its public half NAME.pub.
  void make(const std::string& name, std::vector<std::string> options) const {
    options.insert(options.begin(), "genpkey");
    options.insert(options.end(), {"-out", name + ".key"});
    openssl(options);
    openssl({"pkey", "-in", name + ".key", "-pubout", "-out", name + ".pub"});
  }

  std::string privateKey(const std::string& name) const { return ReadFile(dir_ / (name + ".key")); }
  std::string publicKey(const std::string& name) const { return ReadFile(dir_ / (name + ".pub")); }

  // The base64 signature by the key `name`: Ed25519 (names starting with "ed") over the statement
  // itself (pkeyutl -rawin), the others over its SHA-256 (dgst -sha256 -sign).
  std::string sign(const std::string& name, const std::string& statement) const {
    WriteFile(dir_ / "statement", statement);
    if (name.starts_with("ed")) {
      openssl({"pkeyutl", "-sign", "-rawin", "-inkey", name + ".key", "-in", "statement", "-out", "signature"});
    } else {
      openssl({"dgst", "-sha256", "-sign", name + ".key", "-out", "signature", "statement"});
    }
    return utils::TrimSpace(openssl({"base64", "-A", "-in", "signature"}));
  }

  // Where the keys are, as NAME.key and NAME.pub; the working directory of every openssl run.
  const TempDir& dir() const { return dir_; }

 private:
  // The program's standard output; throws when it fails.
  std::string openssl(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), "/usr/bin/openssl");
    auto run = RunProcess(arguments, dir_.path(), std::chrono::seconds(60));
    if (run.exitStatus != 0) throw std::runtime_error("openssl " + arguments[1] + " failed: " + run.err);
    return run.out;
  }

  TempDir dir_;
};

}  // namespace morva::test
