# Imports the tracks of a Tracker node connected to the node's last input into its "user_tracks"
# table: one row per enabled track, with its name and its keyed positions.
import nuke


def _zantrope_import_tracker(node):
    tracker = None
    for i in range(8):
        candidate = node.input(i)
        if candidate is not None and candidate.Class() == 'Tracker':
            tracker = candidate
    if tracker is None:
        nuke.message('Connect a Tracker node to import its tracks.')
        return 0
    target = node.knob('user_tracks')
    if target is None:
        return 0
    tracks = tracker['tracks']
    columns = tracks.columnNames()
    name, enable, tx, ty = (columns.index(c) for c in ('name', 'enable', 'track_x', 'track_y'))
    imported = 0
    for row in range(tracks.rowCount()):
        if tracks.cell(row, enable) not in ('1', 'true'):
            continue
        new_row = target.addRow()
        target.setCell(new_row, 0, tracks.cell(row, name))
        for frame in tracks.cellKeys(row, tx):
            target.setCellValueAt(new_row, 1, frame, tracks.cellValueAt(row, tx, frame))
            target.setCellValueAt(new_row, 2, frame, tracks.cellValueAt(row, ty, frame))
        imported += 1
    return imported


_zantrope_import_tracker(nuke.thisNode())
