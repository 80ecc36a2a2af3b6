#pragma once

#include <cstddef>
#include <vector>

namespace utils {

// items[ids[0]], items[ids[1]], ... in the order of the ids (duplicates repeat); ids must be valid indices.
template <typename T>
const std::vector<T> selectElements(const std::vector<T>& items, const std::vector<std::size_t>& ids) {
    std::vector<T> result;
    result.reserve(ids.size());
    for (std::size_t id : ids) result.push_back(items[id]);
    return result;
}

}  // namespace utils
