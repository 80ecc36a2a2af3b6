// zp_host: loads a saved script into the headless host, plays a file of user actions on it and
// writes the results. See hostsim/runner/run_command.h for the command line.

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "hostsim/gl/leak_suppressions.h"
#include "hostsim/runner/run_command.h"

// The embedded interpreter and the OpenGL driver keep their allocations to the end of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3.11\n" HOSTSIM_GL_LEAK_SUPPRESSIONS; }

int main(int argc, char** argv) {
    try {
        return hostsim::runner::zpHostMain(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
    } catch (const std::exception& e) {
        std::cerr << "zp_host: " << e.what() << "\n";
        return 1;
    }
}
