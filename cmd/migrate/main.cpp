// tavro-migrate: the maintenance tool of the mail store.
#include <exception>
#include <iostream>

#include "cmd/migrate/commands.h"

int main(int argc, char** argv) {
  try {
    return tavro::migratetool::Main(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "tavro-migrate: " << e.what() << "\n";
    return 1;
  }
}
