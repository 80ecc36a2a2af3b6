// The session half of zp_host, loaded by the program for a run (see zp_host.cpp).

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "hostsim/runner/run_command.h"

extern "C" __attribute__((visibility("default"))) int zp_host_session_main(int argc, char** argv) {
    try {
        return hostsim::runner::zpHostMain(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
    } catch (const std::exception& e) {
        std::cerr << "zp_host: " << e.what() << "\n";
        return 1;
    }
}
