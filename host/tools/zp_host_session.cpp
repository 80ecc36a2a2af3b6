// The session half of zp_host, loaded by the program for a run (see zp_host.cpp).

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "hostsim/interrupts.h"
#include "hostsim/runner/run_command.h"
#include "kit/runtime.h"
#include "utils/watched_output.h"

extern "C" __attribute__((visibility("default"))) int zp_host_session_main(int argc, char** argv) {
    try {
        int status = 0, signal = 0;
        hostsim::InterruptHandling::keepWhenSettled();
        // Whether or not a script starts Python, which ignores it too.
        utils::ignoreFileSizeSignal();
        {
            utils::WatchedOutput out(std::cout), err(std::cerr);
            status = hostsim::runner::zpHostMain(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
            std::cout.flush();
            signal = DD::Image::kit::interruptRequested();
            if (signal == 0 || status != hostsim::interruptedExitStatus(signal)) {
                signal = 0;
                status = utils::statusWithOutputs(status, "zp_host", out, err);
            }
        }
        // Stopped by a signal (see hostsim/interrupts.h): the program ends by it, not with a status, so
        // that a shell running it in a loop takes the signal as the user's and stops the loop.
        if (signal != 0) hostsim::endBySignal(signal);
        hostsim::pauseForTest("exit");
        return status;
    } catch (const std::exception& e) {
        std::cerr << "zp_host: " << e.what() << "\n";
        return 1;
    }
}
