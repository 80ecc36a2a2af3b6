#pragma once

#include <memory>
#include <utility>

namespace zp::detail {

// Owning pointer of the copyable value types: a copy deep-copies the object, a move hands it over and
// leaves the source empty.
template <class T>
class ImplPtr {
public:
    ImplPtr() = default;
    // Takes ownership; should allocating the count fail, the object is destroyed and the error passes on.
    explicit ImplPtr(T* object) : m_ptr(object) {}
    ImplPtr(const ImplPtr& other) : m_ptr(other.m_ptr ? std::make_shared<T>(*other.m_ptr) : nullptr) {}
    ImplPtr(ImplPtr&& other) noexcept : m_ptr(std::move(other.m_ptr)) {}
    ImplPtr& operator=(const ImplPtr& other) {
        ImplPtr copy(other);
        swap(copy);
        return *this;
    }
    ImplPtr& operator=(ImplPtr&& other) noexcept {
        swap(other);
        return *this;
    }

    void swap(ImplPtr& other) noexcept { m_ptr.swap(other.m_ptr); }
    T* get() const { return m_ptr.get(); }
    explicit operator bool() const { return static_cast<bool>(m_ptr); }

private:
    std::shared_ptr<T> m_ptr;
};

// Owning pointer of the facades that are never copied. The object is destroyed through its own (virtual)
// destructor, also when allocating the count fails.
template <class T>
class UniqueImplPtr {
public:
    explicit UniqueImplPtr(T* object) : m_ptr(object) {}
    UniqueImplPtr(const UniqueImplPtr&) = delete;
    UniqueImplPtr& operator=(const UniqueImplPtr&) = delete;

    T* get() const { return m_ptr.get(); }
    T& operator*() const { return *m_ptr; }
    T* operator->() const { return m_ptr.get(); }

private:
    std::shared_ptr<T> m_ptr;
};

}  // namespace zp::detail
