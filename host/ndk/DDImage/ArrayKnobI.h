#pragma once

#include <vector>

namespace DD {
namespace Image {

class OutputContext;

// A knob holding a fixed number of values, which a provider may supply instead of the user.
class ArrayKnobI {
public:
    class ValueProvider {
    public:
        virtual bool provideValuesEnabled(const ArrayKnobI* knob, const OutputContext& context) const = 0;
        virtual std::vector<double> provideValues(const ArrayKnobI* knob, const OutputContext& context) const = 0;
        virtual ~ValueProvider();
    };

    virtual ~ArrayKnobI();
    virtual int arraySize() const = 0;
    // The provider is not owned; null detaches it.
    virtual void setValueProvider(ValueProvider* provider) = 0;
    virtual ValueProvider* valueProvider() const = 0;
};

}  // namespace Image
}  // namespace DD
