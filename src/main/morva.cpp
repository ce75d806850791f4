#include <cstdio>
#include <cstdlib>

#include "main/startup.hpp"

int main(int argc, char** argv) {
  int status = morva::app::Run(argc, argv);
  // Tasks started by the agent may still be running: end without running their destructors.
  std::fflush(nullptr);
  std::_Exit(status);
}
