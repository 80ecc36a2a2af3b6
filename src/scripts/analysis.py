# Starts the clip analysis of the node over the frame range the user confirms.
import nuke


def _zantrope_analyse(node):
    knob = node.knob('analysis_run')
    if knob is None:
        nuke.message('This node has no analysis.')
        return False
    if not nuke.ask('Analyse frames %d to %d? This may take a while.' % (node.firstFrame(), node.lastFrame())):
        return False
    knob.execute()
    return True


_zantrope_analyse(nuke.thisNode())
