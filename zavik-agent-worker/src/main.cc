// Process entry of zavik-agent-worker.
#include <cstdlib>

#include "zavik/worker/worker_main.h"

int main(int argc, char** argv) {
  int code = zavik::worker::worker_main(argc, argv);
  // Ends at once: the writer thread and any session runs are not joined, and no static
  // destructor may run under their feet.
  std::_Exit(code);
}
