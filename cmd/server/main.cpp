// tavro-server: the IMAP and LMTP mail store.
#include <exception>
#include <iostream>

#include "cmd/server/run.h"
#include "internal/config/init.h"
#include "internal/config/loader.h"

int main(int argc, char** argv) {
  // Before anything can start a thread: the signal watcher alone receives the signals.
  tavro::servercmd::blockSignals();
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
