# Copy and paste of a face expression between frames and nodes. The copied text lives for the
# host session; pasting gives it back, or an empty text when nothing was copied, which the node
# reports itself.


class ZantropeUtils(object):
    clipboard = None

    @staticmethod
    def copy_expression(text):
        ZantropeUtils.clipboard = str(text)
        return ZantropeUtils.clipboard

    @staticmethod
    def paste_expression():
        if ZantropeUtils.clipboard is None:
            return ''
        return ZantropeUtils.clipboard
