// The file behind a request path of the self-service pages. The root holds files, directories and
// symbolic links that lead inside it, out of it (to a directory, a file, "..", "/"), nowhere, and in
// a loop; beside it lies a directory of secrets. Whatever the path, the answer is a regular file
// whose real path lies inside the real path of the root.
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.hpp"
#include "selfServiceManage/staticFiles.hpp"

namespace {

namespace fs = std::filesystem;

std::string& realRoot() {
  static std::string root;
  return root;
}

void makeFixture() {
  using morva::fuzz::WriteFile;
  fs::create_directories("outside/deeper");
  WriteFile("outside/secret.txt", "secret");
  WriteFile("outside/deeper/index.html", "secret");
  // The root is reached through a link of its own, as an installation under a linked /opt may be.
  fs::create_directories("real/static/css");
  fs::create_directories("real/static/empty");
  fs::create_directory_symlink("real/static", "static");
  WriteFile("real/static/index.html", "<html>");
  WriteFile("real/static/css/site.css", "body{}");
  WriteFile("real/static/css/index.html", "<html>");
  WriteFile("real/static/a b.txt", "blank");
  fs::create_directory_symlink("css", "real/static/style");                  // inside
  fs::create_symlink("css/site.css", "real/static/site.css");                // inside, a file
  fs::create_directory_symlink("../../outside", "real/static/out");          // out, relative
  fs::create_directory_symlink(fs::absolute("outside"), "real/static/abs");  // out, absolute
  fs::create_symlink("../../outside/secret.txt", "real/static/secret.txt");  // out, a file
  fs::create_directory_symlink("..", "real/static/css/up");                  // back to the root
  fs::create_directory_symlink("../..", "real/static/css/upup");             // out through ..
  fs::create_directory_symlink("/", "real/static/slash");                    // the whole disk
  fs::create_symlink("nowhere", "real/static/dangling");
  fs::create_symlink("loop2", "real/static/loop1");
  fs::create_symlink("loop1", "real/static/loop2");
  ::mkfifo("real/static/pipe", 0600);  // no regular file: opening it would block the server
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  morva::fuzz::Initialize();
  makeFixture();
  char resolved[PATH_MAX];
  if (::realpath("static", resolved) == nullptr) morva::fuzz::Fail("realpath", "static");
  realRoot() = resolved;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morva;
  const std::string_view relative = fuzz::AsText(data, size);
  (void)selfServiceManage::staticContentType(relative);
  auto path = selfServiceManage::staticFilePath("static", relative);
  if (!path) return 0;
  FUZZ_CHECK(path->starts_with(realRoot() + "/"), *path);
  char resolved[PATH_MAX];
  FUZZ_CHECK(::realpath(path->c_str(), resolved) != nullptr && *path == resolved, *path);
  struct stat st {};
  FUZZ_CHECK(::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode), *path);
  FUZZ_CHECK(fuzz::ReadFile(*path) != "secret", *path);
  return 0;
}
