#pragma once

#include <utility>

namespace DD {
namespace Image {
namespace kit {

// Sets a variable for a scope and puts its earlier value back when the scope ends, also when it
// ends by an exception; nested scopes unwind in order. A depth counter is entered with
// ScopedValue depth(counter, counter + 1).
template <class T>
class ScopedValue {
public:
    ScopedValue(T& variable, T value) : m_variable(variable), m_saved(std::move(variable)) {
        m_variable = std::move(value);
    }
    ~ScopedValue() { m_variable = std::move(m_saved); }
    ScopedValue(const ScopedValue&) = delete;
    ScopedValue& operator=(const ScopedValue&) = delete;

private:
    T& m_variable;
    T m_saved;
};

}  // namespace kit
}  // namespace Image
}  // namespace DD
