// zp_host: loads a saved script into the headless host, plays a file of user actions on it and
// writes the results. See hostsim/runner/command_line.h for the command line.
//
// The program itself reads only the command line. The session, with the embedded Python, the
// OpenGL drivers and the plug-ins' libraries (well over a hundred shared libraries), lives in the
// session library beside it and is loaded for a run alone, so help and a mistyped command answer
// at once.

#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "hostsim/gl/leak_suppressions.h"
#include "hostsim/runner/command_line.h"

// The embedded interpreter and the OpenGL driver keep their allocations to the end of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3.11\n" HOSTSIM_GL_LEAK_SUPPRESSIONS; }

namespace {

const char* const SESSION_LIBRARY = "libzp_host_session.so";

// The session library sits in the folder of the running program.
std::string sessionLibraryPath() {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return SESSION_LIBRARY;
    const std::string program(self, static_cast<std::size_t>(n));
    const auto slash = program.rfind('/');
    return (slash == std::string::npos ? std::string(".") : program.substr(0, slash)) + "/" + SESSION_LIBRARY;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        hostsim::runner::RunOptions options;
        const int answered = hostsim::runner::answerWithoutSession(args, std::cout, std::cerr, options);
        if (answered >= 0) return answered;

        // An interrupt while the session loads waits for the session's handling of it (see
        // hostsim/interrupts.h), which unblocks the signals once it is in place.
        sigset_t interrupts;
        sigemptyset(&interrupts);
        sigaddset(&interrupts, SIGINT);
        sigaddset(&interrupts, SIGTERM);
        sigaddset(&interrupts, SIGHUP);
        sigaddset(&interrupts, SIGPIPE);
        ::sigprocmask(SIG_BLOCK, &interrupts, nullptr);
        const std::string library = sessionLibraryPath();
        void* session = ::dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (!session) {
            ::sigprocmask(SIG_UNBLOCK, &interrupts, nullptr);
            std::cerr << "zp_host: cannot load the session library: " << ::dlerror() << "\n";
            return 1;
        }
        using Main = int (*)(int, char**);
        auto sessionMain = reinterpret_cast<Main>(::dlsym(session, "zp_host_session_main"));
        if (!sessionMain) {
            ::sigprocmask(SIG_UNBLOCK, &interrupts, nullptr);
            std::cerr << "zp_host: " << library << " is no zp_host session library\n";
            return 1;
        }
        // The library stays loaded to the end: the interpreter and the drivers it loaded outlive main.
        return sessionMain(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "zp_host: " << e.what() << "\n";
        return 1;
    }
}
