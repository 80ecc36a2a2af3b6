#pragma once

#include "utils/active_watcher.h"

namespace DD {
namespace Image {
class Op;
class Node;
}  // namespace Image
}  // namespace DD

namespace cn {

// Of the plug-in's nodes only one, the active one, builds viewer handles and answers hotkeys:
// the newest node whose panel is open and which is selected. Each node operator owns one watcher.
class ActiveNodeWatcher {
public:
    class ActiveCallbacks : public utils::Active<DD::Image::Node*> {
    public:
        explicit ActiveCallbacks(DD::Image::Op& op) : m_op(op) {}
        DD::Image::Node* activeIdentifier() const override;
        bool mayBeActiveNow() const override;

    private:
        DD::Image::Op& m_op;
    };

    explicit ActiveNodeWatcher(DD::Image::Op& op);
    ~ActiveNodeWatcher();
    ActiveNodeWatcher(const ActiveNodeWatcher&) = delete;
    ActiveNodeWatcher& operator=(const ActiveNodeWatcher&) = delete;

    bool isActive() const;

    static utils::ActiveWatcher<DD::Image::Node*> ACTIVE_NODES_WATCHER;

private:
    ActiveCallbacks m_callbacks;
};

}  // namespace cn
