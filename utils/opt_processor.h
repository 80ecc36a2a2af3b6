#pragma once

#include <memory>
#include <utility>

#include <boost/program_options/options_description.hpp>

namespace utils {

// Command-line option processor with a built-in "help,h" option; for small tools around the library.
class OptProcessor {
public:
    OptProcessor();

    boost::program_options::options_description_easy_init addOptions() { return m_description.add_options(); }

    // (stop, exit code): (true, 0) after printing the help, (true, -2) on a parse error,
    // (false, 0) otherwise, after the notifiers have run.
    std::pair<bool, int> process(int argc, char** argv);

private:
    boost::program_options::options_description m_description;
};

}  // namespace utils
