#pragma once

namespace DD {
namespace Image {

// The frame an operator is evaluated at.
class OutputContext {
public:
    OutputContext() = default;
    explicit OutputContext(double frame) : m_frame(frame) {}

    double frame() const { return m_frame; }
    void setFrame(double frame) { m_frame = frame; }

    bool operator==(const OutputContext& o) const { return m_frame == o.m_frame; }
    bool operator!=(const OutputContext& o) const { return !(*this == o); }

private:
    double m_frame = 1.0;
};

}  // namespace Image
}  // namespace DD
