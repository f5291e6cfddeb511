// Test-only driver: runs one of the two core commands the way the shell's dispatcher does and
// prints the answer it would give the web UI, one line on stdout:
//   talvo-core-command talvo_quor_core_status
//   talvo-core-command talvo_quor_core_facade_smoke
// Exit 0 with the BridgeResponse line; 1 with the command's error text on stderr; 2 with a usage
// line for anything else.
#include <cstdio>
#include <string>
#include <string_view>

#include "talvo/shell/bridge_response.h"
#include "talvo/shell/core_facade_smoke.h"
#include "talvo/shell/core_status.h"

int main(int argc, char** argv) {
  using namespace talvo::shell;
  std::string_view name = argc == 2 ? argv[1] : "";
  json::Value body;
  if (name == "talvo_quor_core_status") {
    body = talvo_quor_core_status(platform::LinuxEnvironment());
  } else if (name == "talvo_quor_core_facade_smoke") {
    auto reply = talvo_quor_core_facade_smoke();
    if (!reply) {
      std::fprintf(stderr, "%s\n", reply.error().c_str());
      return 1;
    }
    body = std::move(*reply);
  } else {
    std::fputs("usage: talvo-core-command talvo_quor_core_status|talvo_quor_core_facade_smoke\n", stderr);
    return 2;
  }
  std::string line = write_bridge_response(BridgeResponse{.status = 200, .body = std::move(body)});
  line += '\n';
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) return 1;
  return 0;
}
