#pragma once

namespace DD {
namespace Image {

// The argument of a value question; its meaning depends on the question (for question 11,
// "is there a key at", it points to the time as a double).
typedef void ValueStuffArg;

class ValueStuffI {
public:
    // Question numbers the host asks.
    static constexpr int IS_KEY_AT = 11;

    virtual ~ValueStuffI();
    // The host's default answers no question: false.
    virtual bool value_stuff(int what, ValueStuffArg* arg) const;
};

}  // namespace Image
}  // namespace DD
