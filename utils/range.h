#pragma once

#include <iterator>
#include <type_traits>

namespace utils {

// A non-owning view of [begin, end): valid only while the container it points into keeps its size.
template <typename It>
class Range {
public:
    using iterator = It;

    Range() = default;
    Range(It begin, It end) : m_begin(begin), m_end(end) {}
    // A writable view converts to a read-only one.
    template <typename Other, typename = std::enable_if_t<std::is_convertible_v<Other, It>>>
    Range(const Range<Other>& other) : m_begin(other.begin()), m_end(other.end()) {}

    It begin() const { return m_begin; }
    It end() const { return m_end; }
    bool empty() const { return m_begin == m_end; }
    auto size() const { return std::distance(m_begin, m_end); }

private:
    It m_begin{};
    It m_end{};
};

template <typename It>
Range<It> makeRange(It begin, It end) {
    return Range<It>(begin, end);
}

}  // namespace utils
