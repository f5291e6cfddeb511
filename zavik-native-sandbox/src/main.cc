// zavik-native-sandbox: runs one program isolated with the project and scratch folders mapped
// to drive letters, and exits with its status.
#include <string>
#include <vector>

#include "platform/sandbox/linux_sandbox_system.h"
#include "zavik/sandbox/launcher.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto system = platform::sandbox::make_linux_sandbox_system();
  return zavik::sandbox::launcher_main(*system, args);
}
