// The UDP update handler, jsonToMap, on one datagram. The first byte of the input chooses what the
// rest is: with an even byte, the datagram's bytes as they arrive (mostly blocks that fail to
// decrypt); with an odd byte, a plaintext that the target encrypts with the public half of the test
// key first, so that the fuzzer reaches the update of init.json with objects of its own making.
//
// The key is made at start and written as conf/private_pkcs1.pem in the working directory;
// "systemctl" is a stub first on PATH that only leaves a mark. After every datagram:
//  - without a restart (a refused member or a replay included), conf/init.json is byte for byte
//    what it was;
//  - with one, it is still an object with the same keys that passes the start-up checks, and for a
//    plaintext of our own, it is the old object with the update's members put over the keys that
//    held a value, and that update passes the vetting of its members.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/cHandle.hpp"
#include "file_do/init.hpp"
#include "file_do/initJson.hpp"
#include "fuzz_support.hpp"
#include "selfServiceManage/listenUDP.hpp"
#include "selfServiceManage/udpUpdate.hpp"
#include "utils/json.hpp"

namespace {

namespace fs = std::filesystem;
using Key = morva::base::CHandle<EVP_PKEY, EVP_PKEY_free>;

constexpr std::size_t kDatagramBytes = 1024;  // the listener's receive buffer
constexpr unsigned kKeyBits = 1024;
constexpr std::size_t kBlockBytes = kKeyBits / 8;
constexpr std::size_t kPlainPerBlock = kBlockBytes - 11;  // PKCS #1 v1.5 padding takes 11 bytes

// Every required key with a value of its type, plus keys that may be updated, one of them null
// (a key that holds null is never set).
constexpr std::string_view kInitJson = R"({
	"APIContext": "/api",
	"Browser": "chromium",
	"DownloadPath": "/tmp/dl/",
	"Frawork": "amd64",
	"GetInfluxDbAddress": "/influx",
	"GetSoftWare": "/soft",
	"InterName": "eth0",
	"ServerAddress": "http://127.0.0.1:9",
	"SleepTime": 60000000000,
	"UniqueCodeType": null,
	"UrlActivate": "/act",
	"WebContext": "/web"
})";

Key& testKey() {
  static Key key;
  return key;
}

void makeKey() {
  testKey().reset(EVP_RSA_gen(kKeyBits));
  if (!testKey()) morva::fuzz::Fail("EVP_RSA_gen", "no test key");
  morva::base::CHandle<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
  // The traditional form of an RSA key is PKCS #1: "BEGIN RSA PRIVATE KEY".
  if (!bio ||
      PEM_write_bio_PrivateKey_traditional(bio.get(), testKey().get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    morva::fuzz::Fail("PEM_write_bio_PrivateKey_traditional", "");
  char* pem = nullptr;
  long length = BIO_get_mem_data(bio.get(), &pem);
  morva::fuzz::WriteFile(morva::selfServiceManage::kPrivateKeyFile,
                         std::string_view(pem, static_cast<std::size_t>(length)));
  // The listener uses a key file only while nobody else may read it.
  fs::permissions(morva::selfServiceManage::kPrivateKeyFile, fs::perms::owner_read | fs::perms::owner_write);
}

// The datagrams applied so far, in run/ of the working directory as the listener keeps them.
morva::selfServiceManage::DatagramMemory& memory() {
  static morva::selfServiceManage::DatagramMemory applied{
      morva::selfServiceManage::AppliedDatagrams::Load(std::string(morva::selfServiceManage::kAppliedDatagramsFile))};
  return applied;
}

std::string encrypt(std::string_view plaintext) {
  std::string out;
  for (std::size_t at = 0; at < plaintext.size(); at += kPlainPerBlock) {
    std::string_view piece = plaintext.substr(at, kPlainPerBlock);
    morva::base::CHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free> context(EVP_PKEY_CTX_new(testKey().get(), nullptr));
    std::size_t length = kBlockBytes;
    std::string block(kBlockBytes, '\0');
    if (!context || EVP_PKEY_encrypt_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(context.get(), reinterpret_cast<unsigned char*>(block.data()), &length,
                         reinterpret_cast<const unsigned char*>(piece.data()), piece.size()) != 1 ||
        length != kBlockBytes)
      morva::fuzz::Fail("EVP_PKEY_encrypt", piece);
    out += block;
  }
  return out;
}

void makeSystemctlStub() {
  fs::create_directories("bin");
  morva::fuzz::WriteFile("bin/systemctl", "#!/bin/sh\necho \"$@\" >> \"$MORVA_FUZZ_RESTARTS\"\n");
  fs::permissions("bin/systemctl", fs::perms::owner_all);
  const std::string path =
      (fs::current_path() / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("MORVA_FUZZ_RESTARTS", (fs::current_path() / "restarts").c_str(), 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  morva::fuzz::Initialize();
  fs::create_directories("conf");
  fs::create_directories("run");
  makeKey();
  makeSystemctlStub();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morva;
  if (size == 0) return 0;
  fuzz::TrimLog();
  const bool ownPlaintext = data[0] % 2 == 1;
  std::string_view rest = fuzz::AsText(data + 1, size - 1);
  std::string datagram;
  if (ownPlaintext) {
    rest = rest.substr(0, kDatagramBytes / kBlockBytes * kPlainPerBlock);
    datagram = encrypt(rest);
  } else {
    datagram = rest.substr(0, kDatagramBytes);
  }

  fuzz::WriteFile("conf/init.json", kInitJson);
  std::error_code ec;
  fs::remove("restarts", ec);

  selfServiceManage::jsonToMap(datagram, memory());

  const std::string after = fuzz::ReadFile("conf/init.json");
  const bool restarted = fs::exists("restarts");
  if (!restarted) {
    FUZZ_CHECK(after == kInitJson, after);
    return 0;
  }
  FUZZ_CHECK(fuzz::ReadFile("restarts") == "restart morva\n", fuzz::ReadFile("restarts"));
  auto written = utils::ParseJsonObject(after);
  FUZZ_CHECK(written.has_value(), after);
  FUZZ_CHECK(!file_do::StartupBreakingUpdate(*written).has_value(), after);
  utils::JsonMap expected = *utils::ParseJsonObject(kInitJson);
  FUZZ_CHECK(written->size() == expected.size(), after);
  for (const auto& [key, value] : expected) FUZZ_CHECK(written->contains(key), key);
  if (ownPlaintext) {
    auto update = utils::ParseJsonObject(rest);
    FUZZ_CHECK(update.has_value() && !update->empty(), rest);
    FUZZ_CHECK(!selfServiceManage::UdpUpdateRefusal(*update).has_value(), rest);
    for (const auto& [key, value] : *update) {
      auto held = expected.find(key);
      if (held != expected.end() && !held->second.is_null()) held->second = value;
    }
    FUZZ_CHECK(*written == expected, after);
  }
  return 0;
}
