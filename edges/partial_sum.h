#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace edges::detail {

// What one part of an integral's evaluation adds up: a sum of responses and how many there were (or,
// for an integral taken as one part, its value and 0).
struct PartialSum {
    double sum = 0.0;
    std::uint64_t count = 0;
};

// Whether an integral splits its evaluations into parts that threads can take apart: it then has
// parts(), calcPart(part, modelView, projection) -> PartialSum and combine(const PartialSum*) -> the
// value, and combining its parts gives exactly its value.
template <typename T, typename = void>
struct HasParts : std::false_type {};
template <typename T>
struct HasParts<T, std::void_t<decltype(std::declval<const T&>().parts())>> : std::true_type {};

}  // namespace edges::detail
