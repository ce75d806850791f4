// The local name of a downloaded file. Whatever the path, the directory part (up to the last "/")
// stays as it is, and the name loses at most one run of bytes, cut from the name itself;
// a name without "_" is kept whole.
#include <cstdint>

#include "fuzz_support.hpp"
#include "softwareControl/monitorProgram/fileName.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path(morva::fuzz::AsText(data, size));
  const std::string local = morva::softwareControl::getFileName(path);

  const auto slash = path.rfind('/');
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  FUZZ_CHECK(local.size() >= nameStart && local.compare(0, nameStart, path, 0, nameStart) == 0, path);
  FUZZ_CHECK(local.size() <= path.size(), path);
  if (path.find('_', nameStart) == std::string::npos) {
    FUZZ_CHECK(local == path, path);
    return 0;
  }
  // Where the two first differ lies in the name, and the rest of the path follows the cut run.
  std::size_t same = 0;
  while (same < local.size() && local[same] == path[same]) ++same;
  const std::size_t cut = path.size() - local.size();
  if (cut == 0) {
    FUZZ_CHECK(local == path, path);
    return 0;
  }
  FUZZ_CHECK(same >= nameStart, path);
  FUZZ_CHECK(path.compare(same + cut, std::string::npos, local, same) == 0, path);
  return 0;
}
