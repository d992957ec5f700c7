// Process entry: the run sequence with the services of this build.
#include "http/startup.h"

int main(int argc, char** argv) { return vex::http::main_entry(argc, argv, vex::http::product_services()); }
