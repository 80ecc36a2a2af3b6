#pragma once

#include <algorithm>
#include <vector>

namespace utils {

// Something that may be elected the single active one among its peers; several objects may share
// one identifier and are then active together.
template <class Id>
class Active {
public:
    virtual Id activeIdentifier() const = 0;
    virtual bool mayBeActiveNow() const = 0;
    virtual ~Active() = default;
};

// Elects one active object: the newest that may be active now, else the last elected, else the
// first that asks. Unlocked: one thread only.
template <class Id>
class ActiveWatcher {
public:
    void add(Active<Id>* obj) { m_objects.push_back(obj); }

    // The object's index, or the number of objects when it is not registered.
    std::size_t getObjIdx(const Active<Id>* obj) const {
        return static_cast<std::size_t>(std::find(m_objects.begin(), m_objects.end(), obj) - m_objects.begin());
    }

    bool isObjActive(const Active<Id>* obj) {
        for (std::size_t i = m_objects.size(); i-- > 0;) {
            if (m_objects[i]->mayBeActiveNow()) {
                m_elected = static_cast<long>(i);
                break;
            }
        }
        if (m_elected < 0) {
            const std::size_t own = getObjIdx(obj);
            if (own == m_objects.size()) return false;  // an unregistered object is never active
            m_elected = static_cast<long>(own);
        }
        return obj->activeIdentifier() == m_objects[static_cast<std::size_t>(m_elected)]->activeIdentifier();
    }

    void onObjectDeleted(const Active<Id>* obj) {
        const std::size_t i = getObjIdx(obj);
        if (i == m_objects.size()) return;
        m_objects.erase(m_objects.begin() + static_cast<long>(i));
        const long removed = static_cast<long>(i);
        if (m_elected < 0) return;
        if (m_elected == removed)
            m_elected = -1;
        else if (m_elected > removed)
            --m_elected;
    }

    std::size_t size() const { return m_objects.size(); }

private:
    std::vector<Active<Id>*> m_objects;  // oldest first
    long m_elected = -1;
};

}  // namespace utils
