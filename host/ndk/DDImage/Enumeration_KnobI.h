#pragma once

#include <string>
#include <vector>

namespace DD {
namespace Image {

// Menu items of an enumeration knob, changeable at run time.
class Enumeration_KnobI {
public:
    virtual ~Enumeration_KnobI();
    virtual void menu(const std::vector<std::string>& items) = 0;
    virtual const std::vector<std::string>& menu() const = 0;
    // The item at the knob's value; empty when the value is outside the menu.
    virtual std::string getSelectedItemString() const = 0;
};

}  // namespace Image
}  // namespace DD
