/*
 * Registers each node's callbacks with one shared watcher for as long as the watcher object lives,
 * and asks that watcher whether this node is the active one.
 */
#include "plugin/cn/active_node_watcher.h"

#include "DDImage/Op.h"

namespace cn {

utils::ActiveWatcher<DD::Image::Node*> ActiveNodeWatcher::ACTIVE_NODES_WATCHER;

DD::Image::Node* ActiveNodeWatcher::ActiveCallbacks::activeIdentifier() const { return m_op.node(); }

// A node can be picked only while its panel is visible and its node is selected.
bool ActiveNodeWatcher::ActiveCallbacks::mayBeActiveNow() const { return m_op.panel_visible() && m_op.node_selected(); }

ActiveNodeWatcher::ActiveNodeWatcher(DD::Image::Op& op) : m_callbacks(op) { ACTIVE_NODES_WATCHER.add(&m_callbacks); }

ActiveNodeWatcher::~ActiveNodeWatcher() { ACTIVE_NODES_WATCHER.onObjectDeleted(&m_callbacks); }

bool ActiveNodeWatcher::isActive() const { return ACTIVE_NODES_WATCHER.isObjActive(&m_callbacks); }

}  // namespace cn
