#pragma once

namespace DD {
namespace Image {

// A pixel rectangle: x and y inclusive, r and t exclusive.
class Box {
public:
    Box() = default;
    Box(int x, int y, int r, int t) : m_x(x), m_y(y), m_r(r), m_t(t) {}

    int x() const { return m_x; }
    int y() const { return m_y; }
    int r() const { return m_r; }
    int t() const { return m_t; }
    int w() const { return m_r - m_x; }
    int h() const { return m_t - m_y; }
    void set(int x, int y, int r, int t) {
        m_x = x;
        m_y = y;
        m_r = r;
        m_t = t;
    }
    bool operator==(const Box& o) const { return m_x == o.m_x && m_y == o.m_y && m_r == o.m_r && m_t == o.m_t; }

private:
    int m_x = 0, m_y = 0, m_r = 0, m_t = 0;
};

}  // namespace Image
}  // namespace DD
