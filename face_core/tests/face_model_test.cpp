/*
 * Exercises mw::FaceModel and its version table against synthetic face data: lookups by id, by
 * mesh point count and by file name, loading every version, errors and fallbacks for data files,
 * and readers that refuse inputs a read would block on. FaceModel::instance hands out handles to a
 * cache keyed by version id and folder text. A handle shares the cached data until selectUv or
 * changeScale leaves it in a state other than UV set 0 at scale 1; it then holds its own copy, and
 * the cached data is never written. Tests that change ZANTROPE_DATA_PATH set it themselves before
 * reading it.
 */
#include "face_core/model/face_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "face_core/geo/readers.h"
#include "face_core/model/h_model_exception.h"
#include "face_core/model/h_model_options.h"
#include "face_core/model/lk_model.h"
#include "support/temp_folder.h"
#include "synth/blocking_inputs.h"
#include "synth/face_data.h"

namespace {

using face_test::sharedFaceDataFolder;
using face_test::TempFolder;

// Dereferences the lookup without a check, so only ids present in the table (1 to 4 here) may be
// passed.
mw::FaceModelVersion version(int id) { return *mw::getFaceModelVersion(id); }

TEST(FaceModelVersion, TableLookupsById) {
    const auto v4 = mw::getFaceModelVersion(4);
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->meshNumber, 103);
    EXPECT_EQ(v4->textureNumber, 100);
    EXPECT_EQ(v4->textureUvSetName, "legacy");
    EXPECT_EQ(v4->faceModsNumber, 102);
    EXPECT_EQ(v4->emotionsModsNumber, 103);
    // Ids 0 and 5 lie outside the table, so these lookups come back empty rather than throwing.
    EXPECT_FALSE(mw::getFaceModelVersion(5));
    EXPECT_FALSE(mw::getFaceModelVersion(0));
    EXPECT_EQ(mw::LATEST_FACE_VERSION.id, 4);
    // Versions compare by id alone.
    EXPECT_EQ(mw::FaceModelVersion(2, 0, 0, "x", 0, 0), version(2));
    // Because ordering also uses the id alone, version 1 sorts before version 2.
    EXPECT_LT(version(1), version(2));
}

TEST(FaceModelVersion, FileNamesCarryTheVersionsNumbers) {
    EXPECT_EQ(mw::meshFbxFileName(103), "mesh103.fbx");
    EXPECT_EQ(mw::meshObjFileName(102), "mesh102.obj");
    EXPECT_EQ(mw::polygroupsFileName(102), "polygroups102.csv");
    EXPECT_EQ(mw::uvSetNamesFileName(103), "uv_set_names103.csv");
    EXPECT_EQ(mw::textureFileName(100), "tex100.ppm");
    EXPECT_EQ(mw::modsFileName("lk", 102), "lk_mods102.dat");
    EXPECT_EQ(mw::modsOptionsFileName("mw", 103), "mw_mods103_options.dat");
    EXPECT_EQ(mw::modsTrackingOptionsFileName("mw", 103), "mw_mods103_tracking_options.dat");
}

// The summary reads the folder named by the environment when first asked, not at library load.
TEST(FaceModelVersion, LookupsByPointCountAndMaskNamesFromTheDataFolder) {
    // The data folder is the parent of the shared face_data folder, because defaultModifiersPath
    // appends "face_data" to the value of ZANTROPE_DATA_PATH.
    const std::filesystem::path dataFolder = std::filesystem::path(sharedFaceDataFolder()).parent_path();
    // The overwrite flag 1 replaces any earlier value; this test leaves the variable set when it
    // ends.
    ASSERT_EQ(setenv("ZANTROPE_DATA_PATH", dataFolder.c_str(), 1), 0);
    EXPECT_EQ(mw::defaultModifiersPath(), (dataFolder / "face_data").string());

    // The plain and extended head meshes must differ in point count, or a lookup by count could
    // not tell their versions apart.
    const std::size_t plain = synth::headMeshPointsCount(false);
    const std::size_t extended = synth::headMeshPointsCount(true);
    ASSERT_NE(plain, extended);
    // Rows sharing a mesh resolve to the later row.
    EXPECT_EQ(mw::getFaceModelVersion(plain)->id, 2);
    EXPECT_EQ(mw::getFaceModelVersion(extended)->id, 4);
    // Seven points matches no version's mesh, so the lookup is empty.
    EXPECT_FALSE(mw::getFaceModelVersion(std::size_t{7}));
    // The latest version, 4, uses the extended mesh, so its point count is the extended one.
    EXPECT_EQ(mw::getLatestFaceVersionMeshPointsCount(), extended);
    const std::vector<std::string> expected = {"eye_left", "eye_right", "eyeballs", "face",
                                               "mouth",    "neck",      "nose",     "skull"};
    EXPECT_EQ(mw::getMaskNames(), expected);
}

TEST(FaceModel, EveryVersionLoadsWithItsFiles) {
    struct Case {
        int id;
        bool extendedMesh;
        std::size_t identityArgs;
        std::size_t expressionArgs;
        std::size_t expressionVertices;
        std::size_t textureUvSet;
    };
    const std::size_t plain = synth::headMeshPointsCount(false);
    const std::size_t extended = synth::headMeshPointsCount(true);
    // Version 3 pairs the extended mesh with an expression model over plain-mesh vertices only;
    // LKModel::apply moves just the first V points, so the extra points stay put under
    // expressions.
    const Case cases[] = {
        {1, false, 6, 4, plain, 0},
        {2, false, 6, 5, plain, 0},
        {3, true, 5, 5, plain, 1},  // expression set 102 serves both meshes
        {4, true, 6, 6, extended, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // Each iteration takes a fresh handle from the cache for the shared data folder.
        const mw::FaceModel model = mw::FaceModel::instance(version(c.id), sharedFaceDataFolder());
        EXPECT_EQ(model.version().id, c.id);
        EXPECT_EQ(model.geo().pointsCount(), c.extendedMesh ? extended : plain);
        // mesh() and geo() return the same object, so the two addresses must match.
        EXPECT_EQ(&model.mesh(), &model.geo());
        // The identity model has one row block per mesh point, so every point of the head can be
        // deformed.
        EXPECT_EQ(model.faceMods().model.verticesCount(), model.geo().pointsCount());
        EXPECT_EQ(model.faceMods().model.argsCount(), c.identityArgs);
        EXPECT_EQ(model.emotionsMods().model.argsCount(), c.expressionArgs);
        EXPECT_EQ(model.emotionsMods().model.verticesCount(), c.expressionVertices);
        EXPECT_EQ(model.faceMods().options.regularizationWeight, 60.0);
        EXPECT_EQ(model.faceMods().trackingOptions.regularizationWeight, 100.0);
        EXPECT_EQ(model.emotionsMods().options.activationTypes.back(), 1u);  // the blinks
        // Only the extended mesh carries a second UV set, named "legacy".
        EXPECT_EQ(model.uvsCount(), c.extendedMesh ? 2u : 1u);
        const std::vector<std::string> names =
            c.extendedMesh ? std::vector<std::string>{"default", "legacy"} : std::vector<std::string>{"default"};
        EXPECT_EQ(model.uvSetNames(), names);
        EXPECT_FALSE(model.masks().empty());

        ASSERT_TRUE(model.defaultTextureInfo());
        const mw::TextureInfo& texture = *model.defaultTextureInfo();
        // All four versions expect texture number 100 in the data folder.
        EXPECT_EQ(texture.path, sharedFaceDataFolder() + "/tex100.ppm");
        // UVs are selected on a copy so that the cached model keeps set 0; with the extended mesh,
        // "legacy" is index 1 among {"default", "legacy"}, so textureUvSet is 1.
        mw::FaceModel shown = model;
        shown.selectUv(c.textureUvSet);
        EXPECT_EQ(texture.uvs, shown.geo().mesh(0).uvs());
        ASSERT_EQ(texture.pointBasedUvs.size(), model.geo().pointsCount());
        // pointBasedUvs maps each point to one UV; the last corner of mesh 0 ends the per-corner
        // list, so its point's entry must equal texture.uvs.back().
        const std::uint32_t lastCornerPoint = model.geo().mesh(0).facePoints().back();
        EXPECT_EQ(texture.pointBasedUvs[lastCornerPoint], texture.uvs.back());
    }
}

TEST(FaceModel, CacheSharesWhileAHandleLivesAndReloadsAfterTheLast) {
    TempFolder folder;
    synth::writeFaceData(folder.path());
    // The identity options file of version 2; rewriting it shows whether a handle's data was
    // loaded before or after the change.
    const std::string options = folder.file("lk_mods100_options.dat");
    auto weight = [](const mw::FaceModel& m) { return m.faceMods().options.regularizationWeight; };
    {
        // While a is alive it keeps the cache entry alive, so every later request in this block
        // hits that entry.
        const mw::FaceModel a = mw::FaceModel::instance(version(2), folder.path());
        // Same id with other fields: the same key, the same data, no second load.
        mw::model::HModelOptions changed;
        changed.regularizationWeight = 7.0;
        mw::model::writeHModelOptions(options, changed);
        // Id 2 with zero and empty fields is still the same key: b shares a's geometry and keeps
        // weight 60, even though the file on disk now says 7.
        const mw::FaceModel b = mw::FaceModel::instance(mw::FaceModelVersion(2, 0, 0, "", 0, 0), folder.path());
        EXPECT_EQ(&a.geo(), &b.geo());
        EXPECT_EQ(weight(b), 60.0);
        // Another folder text is another key.
        const mw::FaceModel c = mw::FaceModel::instance(version(2), folder.path() + "/.");
        EXPECT_NE(&a.geo(), &c.geo());
        EXPECT_EQ(weight(c), 7.0);
    }
    // The last handle is gone: the next request loads the changed file.
    EXPECT_EQ(weight(mw::FaceModel::instance(version(2), folder.path())), 7.0);
}

TEST(FaceModel, LoadErrorsPropagateAndLeaveNothingCached) {
    TempFolder folder;
    // An empty folder has no data files, so the load throws.
    EXPECT_THROW(mw::FaceModel::instance(version(1), folder.path()), mw::HModelException);
    synth::writeFaceData(folder.path());
    // Version 4 reads mw_mods103.dat; without it the load throws.
    std::filesystem::remove(folder.file("mw_mods103.dat"));
    EXPECT_THROW(mw::FaceModel::instance(version(4), folder.path()), mw::HModelException);
    // Version 3 does not need mw_mods103.dat, so it loads from the same folder.
    EXPECT_NO_THROW(mw::FaceModel::instance(version(3), folder.path()));
}

// A head model that is not where it is looked for names the folder searched and, for the data folder,
// the setting that names it.
TEST(FaceModel, MissingGeometryNamesTheFolderAndTheSetting) {
    TempFolder folder;
    const std::string nowhere = folder.file("nowhere");
    std::optional<std::string> previous;
    // Saves the caller's value so it can be restored after the cases change the variable.
    if (const char* value = std::getenv("ZANTROPE_DATA_PATH")) previous = value;
    const std::string mesh = "(mesh103.fbx or mesh103.obj)";
    struct Case {
        std::optional<std::string> env;  // nullopt: unset
        bool dataFolder;                 // the model is looked for in the data folder
        std::string error;
    };
    // A set variable is quoted in the message; an unset one names the default "data" folder beside
    // the plug-in; a relative one is resolved from the plug-in's folder; outside the data folder
    // no setting is named.
    const Case cases[] = {
        {nowhere, true,
         "no head model geometry " + mesh + " in \"" + nowhere + "/face_data\"; ZANTROPE_DATA_PATH is \"" + nowhere +
             "\""},
        {std::nullopt, true,
         "\"; ZANTROPE_DATA_PATH is not set, so the data folder is \"data\" beside the plug-in's folder"},
        {std::string("nowhere"), true,
         "/face_data\"; ZANTROPE_DATA_PATH is \"nowhere\", taken from the plug-in's folder"},
        {nowhere, false, "no head model geometry " + mesh + " in \"" + folder.path() + "\""},
    };
    for (const Case& c : cases) {
        if (c.env)
            ASSERT_EQ(setenv("ZANTROPE_DATA_PATH", c.env->c_str(), 1), 0);
        else
            ASSERT_EQ(unsetenv("ZANTROPE_DATA_PATH"), 0);
        std::string error;
        try {
            // defaultModifiersPath is evaluated after the variable is set, so each case looks in
            // the folder it names.
            mw::FaceModel::instance(version(4), c.dataFolder ? mw::defaultModifiersPath() : folder.path());
        } catch (const mw::HModelException& e) {
            error = e.what();
        }
        // Only the tail of the message is compared, because in the unset and relative cases the
        // folder in the middle depends on where the plug-in lies.
        const std::size_t at = error.size() >= c.error.size() ? error.size() - c.error.size() : 0;
        EXPECT_EQ(error.substr(at), c.error) << c.env.value_or("(unset)");
        // Every case must still begin with the same head naming both mesh file names.
        EXPECT_EQ(error.rfind("no head model geometry " + mesh + " in \"", 0), 0u) << error;
    }
    // Restores the variable as it was before this test, or removes it if it was unset.
    if (previous)
        setenv("ZANTROPE_DATA_PATH", previous->c_str(), 1);
    else
        unsetenv("ZANTROPE_DATA_PATH");
}

// A data file that a read would wait on for ever (a FIFO nobody writes to) reads as a missing one, before
// anything waits.
TEST(FaceModel, EveryReaderRefusesWhatAReadWouldWaitOn) {
    TempFolder folder;
    // Returns the message of the model exception, or "no error" when the read returns normally, so
    // silent success can also be compared.
    const auto failureOf = [](const std::function<void()>& read) -> std::string {
        try {
            read();
        } catch (const mw::HModelException& e) {
            return e.what();
        }
        return "no error";
    };
    struct Reader {
        const char* name;
        std::function<void(const std::string&)> read;
    };
    const Reader readers[] = {
        {"OBJ mesh", [](const std::string& path) { mw::geo::readObj(path); }},
        {"FBX mesh", [](const std::string& path) { mw::geo::readFbx(path); }},
        {"polygroups", [](const std::string& path) { mw::geo::readPolygroups(path, 4); }},
        {"UV set names",
         [](const std::string& path) {
             // This reader returns names instead of throwing on a missing file, so an empty result
             // counts as its failure; a non-empty result is turned into a distinct error.
             if (!mw::geo::readPredefinedNames(path).empty()) throw mw::HModelException("names were read");
         }},
        {"model", [](const std::string& path) { mw::model::LKModel{path}; }},
        {"model options", [](const std::string& path) { mw::model::readHModelOptions(path); }},
    };
    for (const Reader& reader : readers) {
        // The failure on a missing file is the reference that every blocking kind must reproduce
        // exactly.
        const std::string missing = failureOf([&] { reader.read(folder.file("missing")); });
        for (const synth::BlockingInput::Kind kind : synth::BlockingInput::kinds()) {
            const synth::BlockingInput input(kind, folder.file("waiting"));
            EXPECT_EQ(failureOf([&] { reader.read(input.path()); }), missing) << reader.name << ", " << input.name();
            // The file must be refused before it is opened, since opening a FIFO with no writer
            // can already block.
            EXPECT_FALSE(input.wasOpened()) << reader.name << ", " << input.name();
        }
    }
}

TEST(FaceModel, FallbacksOfOptionalFiles) {
    TempFolder folder;
    synth::writeFaceData(folder.path());
    // No FBX: the OBJ beside it is read. A broken polygroups file keeps the mesh file's own groups.
    // No options files: defaults for the argument count. No UV set named "legacy": no texture.
    std::filesystem::copy_file(folder.file("mesh102.obj"), folder.file("mesh103.obj"));
    std::filesystem::remove(folder.file("mesh103.fbx"));
    // The blank line between the two groups makes the polygroups file unreadable, so the groups of
    // the OBJ mesh, "back" and "front", are kept.
    face_test::writeFile(folder.file("polygroups103.csv"), "1,face\n\n2,face\n");
    std::filesystem::remove(folder.file("mw_mods103_options.dat"));
    std::filesystem::remove(folder.file("mw_mods103_tracking_options.dat"));

    const mw::FaceModel model = mw::FaceModel::instance(version(4), folder.path());
    // The OBJ copied in is the plain mesh, so the point count is the plain one even for version 4.
    EXPECT_EQ(model.geo().pointsCount(), synth::headMeshPointsCount(false));
    ASSERT_EQ(model.masks().size(), 2u);
    EXPECT_EQ(model.masks()[0].name, "back");
    EXPECT_EQ(model.masks()[1].name, "front");
    // The OBJ has no set named "legacy", which version 4's texture needs, so there is no default
    // texture and only "default" is listed.
    EXPECT_FALSE(model.defaultTextureInfo());
    EXPECT_EQ(model.uvSetNames(), std::vector<std::string>{"default"});
    const mw::model::HModelOptions& options = model.emotionsMods().options;
    // With no options file, defaults are sized to the expression model's 6 arguments, each of
    // activation type 0.
    EXPECT_EQ(options.activationTypes, std::vector<std::size_t>(6, 0));
    EXPECT_TRUE(options.regularizations.empty());
    EXPECT_EQ(options.regularizationWeight, 60.0);
    EXPECT_EQ(model.emotionsMods().trackingOptions.activationTypes.size(), 6u);
}

// What a handle shows after each step of a scale and UV set sequence, checked against the cached
// data, which must never change.
TEST(FaceModel, SelectUvAndChangeScaleStates) {
    // Holding this handle keeps the cache entry alive, so every handle in the loop starts from the
    // same shared data.
    const mw::FaceModel cached = mw::FaceModel::instance(version(4), sharedFaceDataFolder());
    const std::vector<glm::vec2> set0 = cached.geo().mesh(0).uvs();
    // Set 1 is read through a copy, so the cached handle is never switched away from set 0.
    const std::vector<glm::vec2> set1 = [&] {
        mw::FaceModel probe = cached;
        probe.selectUv(1);
        return probe.geo().mesh(0).uvs();
    }();
    ASSERT_NE(set0, set1);
    const glm::vec3 point = cached.geo().point(100);
    // The model is linear, so grad ignores its arguments; element 2 is argument 2's offset for
    // vertex 100.
    const glm::dvec3 offset = cached.faceMods().model.grad({}, 100)[2];

    struct Step {
        bool selectUv;  // else changeScale
        float value;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        bool shares;
        std::size_t shownUv;
        float scale;
    };
    // A handle shares exactly when it is back at UV set 0 and scale 1: "scale 2 then 1" shares
    // again, while "uv 1, scale 2, scale 1" does not because set 1 is still shown.
    const Case cases[] = {
        {"fresh", {}, true, 0, 1.0f},
        {"same uv", {{true, 0}}, true, 0, 1.0f},
        {"scale 1", {{false, 1.0f}}, true, 0, 1.0f},
        {"uv 1", {{true, 1}}, false, 1, 1.0f},
        {"scale 2", {{false, 2.0f}}, false, 0, 2.0f},
        {"scale 2 then 1", {{false, 2.0f}, {false, 1.0f}}, true, 0, 1.0f},
        {"uv 1 then scale 2", {{true, 1}, {false, 2.0f}}, false, 1, 2.0f},
        {"scale 2 then uv 1", {{false, 2.0f}, {true, 1}}, false, 1, 2.0f},
        // Returning to scale 1 keeps the selected set on show.
        {"uv 1, scale 2, scale 1", {{true, 1}, {false, 2.0f}, {false, 1.0f}}, false, 1, 1.0f},
        {"uv 1, scale 2, uv 0", {{true, 1}, {false, 2.0f}, {true, 0}}, false, 0, 2.0f},
        {"uv 1 then 0", {{true, 1}, {true, 0}}, true, 0, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mw::FaceModel handle = mw::FaceModel::instance(version(4), sharedFaceDataFolder());
        for (const Step& step : c.steps) {
            if (step.selectUv) {
                handle.selectUv(static_cast<std::size_t>(step.value));
            } else {
                handle.changeScale(step.value);
            }
        }
        EXPECT_EQ(handle.sharesCachedData(), c.shares);
        EXPECT_EQ(&handle.geo() == &cached.geo(), c.shares);
        EXPECT_EQ(handle.currentSelectedUv(), c.shownUv);
        EXPECT_EQ(handle.currentScale(), c.scale);
        EXPECT_EQ(handle.geo().mesh(0).uvs(), c.shownUv == 0 ? set0 : set1);
        // Points scale with the handle's factor, so at scale 2 point 100 is twice the cached
        // point.
        EXPECT_EQ(handle.geo().point(100), point * c.scale);
        // Identity offsets scale by the same factor, so deformations follow the rescaled mesh.
        EXPECT_EQ(handle.faceMods().model.grad({}, 100)[2], offset * static_cast<double>(c.scale));
        EXPECT_EQ(handle.uvsCount(), 2u);
        EXPECT_EQ(handle.uvSetNames(), cached.uvSetNames());
        // The cached data is never written.
        EXPECT_EQ(cached.geo().mesh(0).uvs(), set0);
        EXPECT_EQ(cached.geo().point(100), point);
    }
}

TEST(FaceModel, CopiesOfAHandleDoNotSeeEachOthersChanges) {
    mw::FaceModel a = mw::FaceModel::instance(version(4), sharedFaceDataFolder());
    a.changeScale(2.0f);
    // Both handles are at scale 2 and hold the same private copy at this point.
    const mw::FaceModel b = a;  // shares a's private copy
    const std::vector<glm::vec2> before = b.geo().mesh(0).uvs();
    // Changing the set on a gives a its own copy; b keeps the earlier UVs and still reports set 0.
    a.selectUv(1);
    EXPECT_EQ(b.geo().mesh(0).uvs(), before);
    EXPECT_EQ(b.currentSelectedUv(), 0u);
    EXPECT_NE(a.geo().mesh(0).uvs(), before);
    // The UV change leaves positions as they were, so both handles still show scale 2 points.
    EXPECT_EQ(a.geo().point(5), b.geo().point(5));

    mw::FaceModel c = a;
    // c starts from a's state (set 1, scale 2) and moves to scale 3 without affecting a.
    c.changeScale(3.0f);
    EXPECT_EQ(a.currentScale(), 2.0f);
    EXPECT_EQ(a.geo().point(5), b.geo().point(5));
    // Set index 2 is out of range for two UV sets; the call throws and leaves set 1 selected.
    EXPECT_THROW(c.selectUv(2), mw::HModelException);
    EXPECT_EQ(c.currentSelectedUv(), 1u);
    // Non-finite scales throw and keep scale 3, so c's points stay at 3 / 2 = 1.5 times a's.
    EXPECT_THROW(c.changeScale(std::nanf("")), mw::HModelException);
    EXPECT_THROW(c.changeScale(INFINITY), mw::HModelException);
    EXPECT_EQ(c.geo().point(5), a.geo().point(5) * 1.5f);
}

TEST(FaceModel, ConcurrentRequestsShareOneLoad) {
    TempFolder folder;
    synth::writeFaceData(folder.path());
    // Odd indices ask for version 1 and even ones for version 4, so two keys are requested
    // concurrently.
    std::vector<std::optional<mw::FaceModel>> handles(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < handles.size(); ++i) {
        // Two keys at once: the cache serialises the loads.
        threads.emplace_back([&, i] { handles[i] = mw::FaceModel::instance(version(i % 2 ? 1 : 4), folder.path()); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // Handles of the same key share one geometry, while the two keys do not.
    EXPECT_EQ(&handles[0]->geo(), &handles[2]->geo());
    EXPECT_EQ(&handles[1]->geo(), &handles[3]->geo());
    EXPECT_NE(&handles[0]->geo(), &handles[1]->geo());
}

}  // namespace
