// The session half of zp_host, loaded by the program for a run (see zp_host.cpp).

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "hostsim/interrupts.h"
#include "hostsim/runner/run_command.h"
#include "kit/runtime.h"

extern "C" __attribute__((visibility("default"))) int zp_host_session_main(int argc, char** argv) {
    try {
        const int status =
            hostsim::runner::zpHostMain(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
        // Stopped by Ctrl-C or SIGTERM: the program ends by the signal, not with a status, so that a shell
        // running it in a loop takes the signal as the user's and stops the loop.
        const int signal = DD::Image::kit::interruptRequested();
        if (signal != 0 && status == hostsim::interruptedExitStatus(signal)) hostsim::endBySignal(signal);
        return status;
    } catch (const std::exception& e) {
        std::cerr << "zp_host: " << e.what() << "\n";
        return 1;
    }
}
