#pragma once
// Shared pieces of the identity tests: a search path made only of stub programs, a program
// directory with its conf/init.json, and made-up network interfaces.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "file_do/init.hpp"
#include "softwareControl/monitorProgram/netInterfaces.hpp"
#include "softwareControl/monitorProgram/uniqueId.hpp"
#include "support/agent_state.hpp"
#include "support/test_support.hpp"

namespace morva::softwareControl::identity_test {

// PATH holds only a directory of stub programs for the life of the object, so that the shells the
// agent starts find exactly the programs a test gives them.
class StubPath {
 public:
  // An executable script <dir>/name with this body after "#!/bin/sh".
  void add(const std::string& name, const std::string& body) const {
    auto path = dir_ / name;
    test::WriteFile(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
  }
  std::filesystem::path path() const { return dir_.path(); }

 private:
  test::TempDir dir_;
  test::ScopedEnvironmentVariable path_{"PATH", dir_.str()};
};

// Fresh settings and identity around each test, with ProgramPath on a temporary program directory
// that holds conf/init.json; the interface lister comes back afterwards.
class IdentityFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(program_ / "conf");
    file_do::AgentSettings settings;
    settings.Con.ProgramPath = program_.string() + "/";
    state_.install(std::move(settings));
    state_.resetIdentity();
    writeInit(R"({"Frawork":"x86-deb","InterName":"","Keep":{"a":[1,2]}})");
  }

  // The file and the start-up copy of it.
  void writeInit(const std::string& text) {
    test::WriteFile(program_ / "conf/init.json", text);
    file_do::Live().InitJson.Set(utils::ParseJsonObject(text).value_or(utils::JsonMap{}));
  }
  std::string initText() const { return test::ReadFile(program_ / "conf/init.json"); }

  void useInterfaces(std::vector<NetInterface> interfaces) { state_.interfaces(std::move(interfaces)); }

  // Installs a changed copy of the settings; live values keep what they hold.
  void settings(const std::function<void(file_do::AgentSettings&)>& change) { state_.settings(change); }

  test::AgentState state_;
  test::TempDir root_;
  std::filesystem::path program_ = root_ / "morva";
};

inline constexpr unsigned kRunningCard = kFlagUp | kFlagBroadcast | kFlagMulticast | kFlagRunning;
inline constexpr unsigned kDownCard = kFlagBroadcast | kFlagMulticast;
inline constexpr unsigned kLoopback = kFlagUp | kFlagLoopback | kFlagRunning;

inline InterfaceAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {InterfaceAddress::Kind::Net, {a, b, c, d}};
}
inline InterfaceAddress v6(std::vector<std::uint8_t> bytes) {
  bytes.resize(16, 0);
  return {InterfaceAddress::Kind::Net, std::move(bytes)};
}
inline InterfaceAddress mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {InterfaceAddress::Kind::Net, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d}};
}

inline NetInterface card(int index, std::string name, std::string mac, unsigned flags,
                         std::vector<InterfaceAddress> addrs = {}) {
  return {index, std::move(name), std::move(mac), flags, std::move(addrs)};
}

}  // namespace morva::softwareControl::identity_test
