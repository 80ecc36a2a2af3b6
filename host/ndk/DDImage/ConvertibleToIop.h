#pragma once

namespace DD {
namespace Image {

// A node that is not an image but can be shown as one: consumers put an operator of the named
// class on it and read that.
class ConvertibleToIop {
public:
    virtual ~ConvertibleToIop() = default;
    virtual const char* conversionHelperNodeClass() const = 0;
};

}  // namespace Image
}  // namespace DD
