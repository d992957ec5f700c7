// Process entry: the run sequence with the services of this build.
#include "startup/startup.h"

int main(int argc, char** argv) {
  return vex::startup::main_entry(argc, argv, vex::startup::product_services());
}
