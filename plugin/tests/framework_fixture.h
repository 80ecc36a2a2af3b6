/*
 * Loads the probe plugin into a host session and creates one CnProbe node before each test, then
 * lets tests reach that node's operator and knob values.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "DDImage/Op.h"
#include "hostsim/session.h"
#include "probe/cn_probe.h"

// A session with the framework probe loaded and one probe node.
class FrameworkSession : public ::testing::Test {
protected:
    void SetUp() override {
        s.loadPlugin(ZP_CN_PROBE_PATH);
        node = make();
    }

    DD::Image::Node* make() {
        DD::Image::Node* n = s.createNode("CnProbe");
        EXPECT_NE(n, nullptr);
        return n;
    }
    // The reference dynamic_cast throws std::bad_cast if the node's operator is not a CnProbeI.
    cnprobe::CnProbeI& probe(DD::Image::Node* n) { return dynamic_cast<cnprobe::CnProbeI&>(*s.op(n)); }
    cnprobe::CnProbeI& probe() { return probe(node); }
    double value(const char* knob, double t) { return s.knob(node, knob)->get_value_at(t); }
    double value(const char* knob) { return s.knob(node, knob)->get_value(); }

    hostsim::Session s;
    DD::Image::Node* node = nullptr;
};
