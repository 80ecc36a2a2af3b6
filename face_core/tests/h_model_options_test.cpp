/*
 * Checks the options record for the H model: its defaults, the text that writeHModelOptions
 * produces, and what readHModelOptions accepts, returns or rejects. The writer emits a header tag,
 * the regularization weight, the activation count and its values, then the regularization count
 * and four numbers per entry. The reader parses the same tokens back. It throws
 * mw::HModelException with a message that separates a bad header, a malformed layout, an invalid
 * value and an unreadable file.
 */
#include "face_core/model/h_model_options.h"

#include <gtest/gtest.h>

#include "face_core/model/h_model_exception.h"
#include "support/temp_folder.h"

namespace {

using mw::model::HModelOptions;
using mw::model::RegularizationDescription;

// A default record still carries a weight of 60. The sized constructor fills that many activation
// types with 0 and adds no regularizations.
TEST(HModelOptions, Defaults) {
    const HModelOptions none;
    EXPECT_TRUE(none.regularizations.empty());
    EXPECT_TRUE(none.activationTypes.empty());
    EXPECT_EQ(none.regularizationWeight, 60.0);
    const HModelOptions three(3);
    EXPECT_EQ(three.activationTypes, std::vector<std::size_t>(3, 0));
    EXPECT_TRUE(three.regularizations.empty());
    EXPECT_EQ(RegularizationDescription(), (RegularizationDescription{0, 0, 0.0, 0, 0.0}));
}

TEST(HModelOptions, WrittenTextAndReadBack) {
    face_test::TempFolder folder;
    HModelOptions options;
    options.activationTypes = {0, 1};
    options.regularizations.push_back({3, 7, 0.5, 1, 2.5});
    mw::model::writeHModelOptions(folder.file("o.dat"), options);
    // Traced: the header, weight 60, count 2 with values 0 and 1, count 1, then 3 7 1 2.5. These
    // are the first, second, fourth and fifth fields of the entry, so the 0.5 in the third field
    // never reaches the file.
    EXPECT_EQ(face_test::readFile(folder.file("o.dat")), "LKE3\n60\n2\n0 1 \n1\n3 7 1 2.5\n");

    const HModelOptions read = mw::model::readHModelOptions(folder.file("o.dat"));
    EXPECT_EQ(read.regularizationWeight, 60.0);
    EXPECT_EQ(read.activationTypes, options.activationTypes);
    ASSERT_EQ(read.regularizations.size(), 1u);
    EXPECT_EQ(read.regularizations[0], (RegularizationDescription{3, 7, 0.0, 1, 2.5}));  // the target is not stored
}

TEST(HModelOptions, ReaderCases) {
    face_test::TempFolder folder;
    struct Case {
        const char* text;
        const char* error;  // null: reads
        double weight;
        std::size_t activations;
        std::size_t regularizations;
    };
    // Tokens are split on any whitespace, so one line or many read alike, and text after the last
    // entry is ignored. The header must match exactly, case included. A count that is negative or
    // not a number is malformed, as is a count promising more tokens than follow. Activation
    // values 0 and 1 pass and 2 fails. The third number of an entry passes at 2 and 3 and fails at
    // 4.
    const Case cases[] = {
        {"LKE3 60 0 0", nullptr, 60.0, 0, 0},
        {"LKE3\n12.5\n1\n1\n2\n0 0 3 0.1\n1 0 2 4\ntrailing text", nullptr, 12.5, 1, 2},
        {"LKE3 1 0 0 \n\n", nullptr, 1.0, 0, 0},
        {"LKE2 60 0 0", "invalid model options file", 0, 0, 0},
        {"lKE3 60 0 0", "invalid model options file", 0, 0, 0},
        {"LKE3x 60 0 0", "invalid model options file", 0, 0, 0},
        {"", "invalid model options file", 0, 0, 0},
        {"LKE3 60 3 0 1", "malformed model options file", 0, 0, 0},
        {"LKE3 60 1 0 1 2 2", "malformed model options file", 0, 0, 0},
        {"LKE3 sixty 0 0", "malformed model options file", 0, 0, 0},
        {"LKE3 60 -1 0", "malformed model options file", 0, 0, 0},
        {"LKE3 60 1 2 0", "invalid activation type in model options file", 0, 0, 0},
        {"LKE3 60 0 1 0 0 4 1.0", "invalid regularization type in model options file", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        face_test::writeFile(folder.file("o.dat"), c.text);
        if (!c.error) {
            const HModelOptions read = mw::model::readHModelOptions(folder.file("o.dat"));
            EXPECT_EQ(read.regularizationWeight, c.weight);
            EXPECT_EQ(read.activationTypes.size(), c.activations);
            EXPECT_EQ(read.regularizations.size(), c.regularizations);
            continue;
        }
        try {
            mw::model::readHModelOptions(folder.file("o.dat"));
            ADD_FAILURE() << "no error";
        } catch (const mw::HModelException& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    // A path that cannot be opened gets its own message, separate from the format errors above.
    try {
        mw::model::readHModelOptions(folder.file("missing.dat"));
        ADD_FAILURE() << "no error";
    } catch (const mw::HModelException& e) {
        EXPECT_STREQ(e.what(), "failed to read model options file");
    }
}

}  // namespace
