#pragma once

namespace cn {

// A cache keyed by a state of its source: update() rebuilds the cached data only when the source's
// state differs from the one held since the last update. Derived caches start from a state no
// source produces, so the first update always rebuilds. A rebuild that throws keeps the old state,
// so the next update tries again.
template <typename State, typename Source>
class StateWatcher {
public:
    explicit StateWatcher(const State& initial = State()) : m_state(initial) {}
    virtual ~StateWatcher() = default;

    void update(Source source) {
        State state = createState(source);
        if (state != m_state) {
            makeUpdating(source);
        }
        m_state = state;
    }

    const State& state() const { return m_state; }

protected:
    virtual void makeUpdating(Source source) = 0;
    virtual State createState(Source source) const = 0;

private:
    State m_state;
};

}  // namespace cn
