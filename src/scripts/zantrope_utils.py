# Copy and paste of expressions between nodes: the copied text lives for the host session.
import nuke


class ZantropeUtils(object):
    clipboard = None

    @staticmethod
    def copy_expression(text):
        ZantropeUtils.clipboard = str(text)
        return ZantropeUtils.clipboard

    @staticmethod
    def paste_expression(knob_name='expression'):
        text = ZantropeUtils.clipboard
        if text is None:
            nuke.message('Nothing to paste: copy an expression first.')
            return None
        knob = nuke.thisNode().knob(knob_name)
        if knob is not None:
            knob.setValue(text)
        return text
