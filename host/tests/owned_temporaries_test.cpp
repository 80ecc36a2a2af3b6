#include "hostsim/owned_temporaries.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "utils/owned_temporaries.h"

namespace fs = std::filesystem;

// A demo's folder is named for this process and goes with what it holds.
TEST(TemporaryFolders, MadeForThisProcessAndRemovedWithTheirOwner) {
    const fs::path dir = fs::temp_directory_path() / ("temporary_folders_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::path made;
    {
        const hostsim::TemporaryFolder folder(dir, "zp_demo_");
        made = folder.path();
        std::ofstream(made / "file") << "x";
        EXPECT_EQ(utils::temporaryOwner("zp_demo_", "", made.filename().string()), ::getpid());
    }
    EXPECT_FALSE(fs::exists(made));
    fs::remove_all(dir);
}
