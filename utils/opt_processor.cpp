/*
 * Parses a command line against an option description that starts with a help option, printing the
 * usage when help is asked and the error when parsing fails; callers add their options through
 * addOptions before calling process.
 */
#include "utils/opt_processor.h"

#include <iostream>

#include <boost/program_options/parsers.hpp>
#include <boost/program_options/variables_map.hpp>

namespace po = boost::program_options;

namespace utils {

OptProcessor::OptProcessor()
    : m_description("Options", po::options_description::m_default_line_length,
                    po::options_description::m_default_line_length / 2) {
    m_description.add_options()("help,h", "Print usage");
}

std::pair<bool, int> OptProcessor::process(int argc, char** argv) {
    try {
        po::variables_map vm;
        po::store(po::parse_command_line(argc, argv, m_description), vm);
        if (vm.count("help")) {
            std::cout << m_description << std::endl;
            return {true, 0};
        }
        // Runs only after the help check, so help still works when required options are missing.
        po::notify(vm);
        return {false, 0};
    } catch (const std::exception& e) {
        std::cerr << "Argument parsing error: " << e.what() << "\n";
        return {true, -2};
    }
}

}  // namespace utils
