#pragma once

#include <boost/shared_ptr.hpp>

#include "DDImage/GeoOp.h"
#include "DDImage/GeometryList.h"
#include "DDImage/Scene.h"
#include "plugin/armapose.h"
#include "plugin/cn/host_compat.h"
#include "plugin/rg/geo_list.h"

// A node's side of the Armapose component: the node's geometry hashes and one of its geometry
// inputs. Holds the node by a plain pointer; the component holds the adapter.
template <class Node>
class ArmaposeAdapter : public ArmaposeI {
public:
    ArmaposeAdapter(Node* node, int input) : m_node(node), m_input(input) {}

    DD::Image::Hash& hash(int group) override { return m_node->hash(group); }

    void validateInput() override {
        if (DD::Image::GeoOp* in = inputOp()) in->validate(true);
    }

    DD::Image::Hash inputGeometryHashAt(double, int group) override {
        DD::Image::GeoOp* in = inputOp();
        return in ? in->hash(group) : DD::Image::Hash();
    }

    void inputGeometryAt(double, rg::RiggedGeo& riggedGeo, glm::mat4& matrix) override {
        DD::Image::GeoOp* in = inputOp();
        if (!in) return;
        DD::Image::Scene scene;
        DD::Image::GeometryList list;
        in->get_geometry(scene, list);
        rg::parseGeometryList(list, true, riggedGeo, matrix);
    }

    double defaultSceneReadFrame() override { return cn::compat::outputFrame(*m_node); }

protected:
    DD::Image::GeoOp* inputOp() const {
        auto* in = dynamic_cast<DD::Image::GeoOp*>(m_node->input(m_input));
        return in != m_node ? in : nullptr;
    }

    Node* m_node;
    int m_input;
};
