// The node that reads a rigged scene file with its animations and outputs it posed by its bone knob.

#include <memory>
#include <string>

#include "DDImage/GeometryList.h"
#include "DDImage/Knobs.h"
#include "DDImage/Scene.h"
#include "DDImage/SourceGeo.h"
#include "plugin/ald/scene_holder_knob.h"
#include "plugin/ald/shared_scenes.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/matrix_conversion.h"
#include "plugin/cn/update_checking.h"
#include "plugin/ui_strings.h"
#include "rigged_geo/rigged/scene_holder.h"

namespace {

namespace compat = cn::compat;

const char* const CLASS_NAME = "Armaload";
const char* const BONES_CONTROLS = "bones_controls";

class Armaload : public DD::Image::SourceGeo {
public:
    explicit Armaload(DD::Image::Node* node) : DD::Image::SourceGeo(node) {}

    const char* Class() const override { return CLASS_NAME; }
    const char* node_help() const override { return ui_strings::constructArmaloadHelpString().c_str(); }

    void knobs(DD::Image::Knob_Callback f) override {
        cn::initUpdateChecking(f, *this, CLASS_NAME);
        compat::makeTextKnob(f, nullptr, nullptr, "");
        compat::makeFileKnob(f, &m_fileName, "file_name", "File");
        DD::Image::Tooltip(f, "Specify the name of a file with geometry to import.");
        compat::setKnobFlags(f, compat::FLAG_MODIFIES_GEOMETRY);
        DD::Image::Button(f, "reload_rg", "reload");
        DD::Image::Tooltip(f, "Force reload geometry from file.");
        compat::setKnobFlags(f, compat::FLAG_MODIFIES_GEOMETRY);
        DD::Image::SourceGeo::knobs(f);
        ald::SceneHolderKnob* bones = ald::SceneHolderKnob::processKnob(f, BONES_CONTROLS);
        if (bones) {
            bones->processColorSetupKnobs(f);
            bones->processResultKnobs(f, false);
        }
    }

    ald::SceneHolderKnob* sceneHolderKnob() const { return dynamic_cast<ald::SceneHolderKnob*>(knob(BONES_CONTROLS)); }

    int knob_changed(DD::Image::Knob* k) override {
        cn::checkForUpdates(CLASS_NAME, *this);
        if (!k) return 0;
        if (k->name() == "file_name") {
            reloadSceneForUser(false);
            return 1;
        }
        if (k->name() == "reload_rg") {
            ++m_reloadCount;
            reloadSceneForUser(true);
            gotoContext(uiContext(), true);
            return 1;
        }
        if (k->name() == "animation_load" || k->name() == "animation_name") {
            // A press before the node was ever evaluated (a script just opened) finds no scene and
            // no animations yet: the file is read first, as the first geometry build would.
            reloadSceneForUser(false);
        }
        if (ald::SceneHolderKnob* bones = sceneHolderKnob(); bones && bones->knob_changed(k)) return 1;
        return DD::Image::SourceGeo::knob_changed(k);
    }

    void build_handles(DD::Image::ViewerContext* context) override { DD::Image::SourceGeo::build_handles(context); }

    void append(DD::Image::Hash& hash) override {
        if (ald::SceneHolderKnob* bones = sceneHolderKnob()) bones->append(hash, frame());
        hash.append(m_reloadCount);
    }

    void get_geometry_hash() override {
        DD::Image::SourceGeo::get_geometry_hash();
        DD::Image::Hash file;
        file.append(m_fileName ? m_fileName : "");
        file.append(m_reloadCount);
        for (int group = 0; group < compat::GROUP_COUNT; ++group)
            if (group != compat::GROUP_MATRIX) hash(group).append(file);
        DD::Image::Hash bonesHash;
        if (ald::SceneHolderKnob* bones = sceneHolderKnob()) bones->append(bonesHash, frame());
        for (int group = 0; group < compat::GROUP_COUNT; ++group) hash(group).append(bonesHash);
    }

    void create_geometry(DD::Image::Scene&, DD::Image::GeometryList& list) override {
        if ((compat::rebuildMask(*this) & compat::REBUILD_ALL) == 0) return;
        reloadScene(false);
        list.delete_objects();
        if (!m_scene) return;  // no file, or one that failed: no geometry at all
        if (ald::SceneHolderKnob* bones = sceneHolderKnob()) bones->createGeometry(list, frame());
    }

    void geometry_engine(DD::Image::Scene& scene, DD::Image::GeometryList& list) override {
        DD::Image::SourceGeo::geometry_engine(scene, list);
        ald::SceneHolderKnob* bones = sceneHolderKnob();
        if (!bones) return;
        const glm::mat4& global = bones->getScene().getGlobalTransform();
        for (unsigned i = 0; i < list.objects(); ++i) {
            DD::Image::Matrix4& m = list[i].matrix;
            m = cn::toHost(global * cn::toGlm(m));
        }
    }

protected:
    void _validate(bool forReal) override {
        DD::Image::SourceGeo::_validate(forReal);
        // The host clears a node's error at every validation; a file that failed keeps it in error.
        if (!m_loadError.empty()) error("%s", m_loadError.c_str());
    }

private:
    double frame() const { return compat::outputFrame(*this); }

    // A reload the user asked for: the rows it writes into the bone table join the user's undo step,
    // so that undoing the new file brings back the rows of the old one with it.
    void reloadSceneForUser(bool force) {
        ald::SceneHolderKnob* bones = sceneHolderKnob();
        if (bones) bones->addToUndo();
        try {
            reloadScene(force);
        } catch (...) {
            if (bones) bones->stopAddToUndo();
            throw;
        }
        if (bones) bones->stopAddToUndo();
    }

    void reloadScene(bool force) {
        const std::string path = m_fileName ? m_fileName : "";
        if (!force && path == m_loadedPath) return;
        m_loadedPath = path;
        std::string loadError;
        std::shared_ptr<const ald::LoadedScene> loaded = ald::loadSharedScene(path, force, loadError);
        ald::SceneHolderKnob* bones = sceneHolderKnob();
        if (!loaded) {
            m_scene.reset();
            m_loadError = loadError;
            if (bones) bones->clear();
            error("%s", m_loadError.c_str());
            return;
        }
        m_loadError.clear();
        // The operators of other frames share the scene already read, and the knob they share holds
        // it already: only a new one goes to the knob.
        if (loaded == m_scene) return;
        m_scene = std::move(loaded);
        if (bones && bones->getScene().riggedGeo().sharesRigWith(m_scene->geo)) return;
        if (bones) bones->onSceneReloaded(rg::SceneHolder(m_scene->geo, glm::mat4(1.0f)), m_scene->animations);
    }

    std::shared_ptr<const ald::LoadedScene> m_scene;  // null: no file, or one that failed
    int m_reloadCount = 0;
    const char* m_fileName = nullptr;
    std::string m_loadedPath;
    std::string m_loadError;
};

DD::Image::Op* buildArmaload(DD::Image::Node* node) { return new Armaload(node); }

const DD::Image::Op::Description ARMALOAD_DESCRIPTION(CLASS_NAME, &buildArmaload, "Nov 13 2019 for 8.0v6");

}  // namespace
