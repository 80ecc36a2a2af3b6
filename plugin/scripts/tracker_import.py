# Imports the tracks of the host's Tracker nodes as user tracks of the node whose button runs it.
# The trackers are the selected ones, else those connected to the node, else the only one in the
# script. Each enabled track with keys becomes one row of the node's "helpers" table: the node
# adds the row ("addUserTrack"), this script fills in the name and the keyed positions, and the
# node's two hidden buttons around the whole import make it one undo step and give each new row
# its reference frame.
import nuke


def _zantrope_trackers(node):
    classes = ('Tracker', 'CameraTracker')
    selected = [n for n in nuke.selectedNodes() if n.Class() in classes and n != node]
    if selected:
        return selected
    connected = []
    for i in range(node.inputs()):
        source = node.input(i)
        if source is not None and source.Class() in classes and source not in connected:
            connected.append(source)
    if connected:
        return connected
    every = [n for n in nuke.allNodes() if n.Class() in classes]
    return every if len(every) == 1 else []


def _zantrope_tracks(tracker):
    # (name, [(frame, x, y), ...]) of each enabled track with keys, in table order.
    tracks = tracker.knob('tracks')
    if tracks is None:
        return []
    columns = tracks.columnNames()
    if not all(c in columns for c in ('name', 'enable', 'track_x', 'track_y')):
        return []
    name, enable, tx, ty = (columns.index(c) for c in ('name', 'enable', 'track_x', 'track_y'))
    found = []
    for row in range(tracks.rowCount()):
        if tracks.cell(row, enable) not in ('1', 'true', 'True'):
            continue
        keys = [(f, tracks.cellValueAt(row, tx, f), tracks.cellValueAt(row, ty, f)) for f in tracks.cellKeys(row, tx)]
        if keys:
            found.append((tracks.cell(row, name), keys))
    return found


def _zantrope_import_tracker(node):
    helpers = node.knob('helpers')
    if helpers is None or node.knob('addUserTrack') is None:
        nuke.message('This node has no user tracks.')
        return 0
    trackers = _zantrope_trackers(node)
    if not trackers:
        nuke.message('Select the Tracker node to import user tracks from.')
        return 0
    tracks = []
    for tracker in trackers:
        tracks.extend(_zantrope_tracks(tracker))
    if not tracks:
        nuke.message('The Tracker has no enabled tracks with keys to import.')
        return 0
    columns = helpers.columnNames()
    name, x, y = (columns.index(c) for c in ('name', 'x', 'y'))
    node['_begin_helpers_import_undo'].execute()
    try:
        for track_name, keys in tracks:
            node['addUserTrack'].execute()
            row = helpers.rowCount() - 1
            helpers.setCell(row, name, track_name)
            for frame, px, py in keys:
                helpers.setCellValueAt(row, x, frame, px)
                helpers.setCellValueAt(row, y, frame, py)
    finally:
        node['_end_helpers_import_undo'].execute()
    return len(tracks)


_zantrope_import_tracker(nuke.thisNode())
