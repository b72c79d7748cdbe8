// tavro-server: the IMAP and LMTP mail store.
#include <malloc.h>

#include <exception>
#include <iostream>

#include "cmd/server/run.h"
#include "internal/config/init.h"
#include "internal/config/loader.h"

int main(int argc, char** argv) {
  // Before anything can start a thread: the signal watcher alone receives the signals.
  tavro::servercmd::blockSignals();
  // A message passes through several buffers of its own size (the literal, the parse, the
  // texts of its row). Left to the allocator's defaults, buffers of a megabyte or more are
  // mapped and unmapped for every message, and the freed top of each thread's heap is given
  // back, so every message faults its pages in again and every unmap flushes the TLBs of
  // all threads: with 1 MB messages this was most of the server's CPU. The buffers are kept
  // for reuse instead; what a burst of large messages took stays reserved after it.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  try {
    tavro::config::Loader loader;
    tavro::config::ArgsOutcome args = loader.ParseArgs(argc, argv, std::cout, std::cerr);
    if (!args.run) return args.exit_status;
    auto logger = tavro::config::InitConfig(loader);
    tavro::servercmd::runServer(loader, logger);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "tavro-server: " << e.what() << "\n";
    return 1;
  }
}
