# Analyses the node's input over its frame range: the node's hidden knobs take the first and
# last frame, and its hidden button runs the analysis.
import nuke


def _zantrope_analyse(node):
    run = node.knob('_run_analysis')
    first = node.knob('_analysis_first_frame')
    last = node.knob('_analysis_last_frame')
    if run is None or first is None or last is None:
        nuke.message('This node has no analysis.')
        return False
    if node.firstFrame() > node.lastFrame():
        nuke.message('Nothing was analysed: the first frame (%g) is after the last frame (%g).'
                     % (node.firstFrame(), node.lastFrame()))
        return False
    first.setValue(node.firstFrame())
    last.setValue(node.lastFrame())
    run.execute()
    return True


_zantrope_analyse(nuke.thisNode())
