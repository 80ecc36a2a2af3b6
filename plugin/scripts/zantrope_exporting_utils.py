# Builds host nodes from a node's results. Every method takes the node and, but for the bone
# export, whether the new node stays linked to it (expressions) or gets a baked copy (keys).
#
# A baked copy keeps the node's own keys: the same times and values under the host's
# interpolation reproduce the node's output at every time, between frames too, and the user can
# still edit them. Values that the node works out per frame and holds no keys for (the camera
# relative to the object, the focal length taken from a camera) are baked at every frame of the
# node's frame range.
import nuke


class ZantropeExportingUtils(object):
    # The object transform of the node: translate, then rotate in degrees, about x first.
    OBJECT_KNOBS = ('translate', 'rotate')
    # The camera relative to the object, which the node publishes per frame.
    CAMERA_KNOBS = (('cam_translate', 'translate'), ('cam_rotate', 'rotate'))
    # The node's rotations turn about x first, then y, then z.
    ROTATION_ORDER = 'XYZ'
    # Film back of a connected camera, so that a focal length in millimetres means the same.
    FILM_BACK_KNOBS = ('haperture', 'vaperture')

    @staticmethod
    def frames(node):
        return range(int(node.firstFrame()), int(node.lastFrame()) + 1)

    @staticmethod
    def create(node_class):
        target = nuke.createNode(node_class, '', False)
        order = target.knob('rot_order')
        if order is not None:
            order.setValue(ZantropeExportingUtils.ROTATION_ORDER)
        return target

    @staticmethod
    def copy_keys(source, source_channel, knob, channel):
        # Keys as they are, or the one value of a knob without animation.
        if not source.isAnimated(source_channel):
            knob.setValue(source.getValue(source_channel), channel)
            return
        curve = source.animation(source_channel)
        for key in (curve.keys() if curve is not None else []):
            knob.setValueAt(source.getValueAt(key.x, source_channel), key.x, channel)

    @staticmethod
    def bake_frames(node, source, source_channel, knob, channel):
        values = [(frame, source.getValueAt(frame, source_channel)) for frame in ZantropeExportingUtils.frames(node)]
        if not values:
            knob.setValue(source.getValue(source_channel), channel)
        elif all(value == values[0][1] for frame, value in values):
            knob.setValue(values[0][1], channel)
        else:
            for frame, value in values:
                knob.setValueAt(value, frame, channel)

    @staticmethod
    def copy_channels(node, source_name, target, target_name, link, per_frame, channels):
        source = node.knob(source_name)
        knob = target.knob(target_name)
        if source is None or knob is None:
            return False
        for c in range(channels):
            if link:
                reference = '%s.%s' % (node.name(), source_name)
                knob.setExpression(reference + ('.' + 'xyz'[c] if channels > 1 else ''), c)
            elif per_frame:
                ZantropeExportingUtils.bake_frames(node, source, c, knob, c)
            else:
                ZantropeExportingUtils.copy_keys(source, c, knob, c)
        return True

    @staticmethod
    def export_object(node, node_class, link):
        target = ZantropeExportingUtils.create(node_class)
        for name in ZantropeExportingUtils.OBJECT_KNOBS:
            ZantropeExportingUtils.copy_channels(node, name, target, name, link, False, 3)
        return target

    @staticmethod
    def export_transform_geo(node, link):
        return ZantropeExportingUtils.export_object(node, 'TransformGeo', link)

    @staticmethod
    def export_axis(node, link):
        return ZantropeExportingUtils.export_object(node, 'Axis', link)

    @staticmethod
    def export_armapose(node, link):
        target = ZantropeExportingUtils.export_object(node, 'Armapose', link)
        bones = node.knob('bone_transformations')
        copy = target.knob('bone_transformations') if target is not None else None
        if bones is not None and copy is not None:
            copy.fromScript(bones.toScript())
        return target

    @staticmethod
    def connected_camera(node):
        for i in range(node.inputs()):
            source = node.input(i)
            if source is not None and source.Class() == 'Camera':
                return source
        return None

    @staticmethod
    def set_focal(node, camera, link):
        # "focal_length_view" is the focal length the node solves with in every mode;
        # "focal_length" holds the user's keys in the custom modes.
        mode = node.knob('focal_length_mode')
        custom = mode is None or int(mode.getValue()) != 0
        if node.knob('focal_length_view') is not None and (link or not custom):
            ZantropeExportingUtils.copy_channels(node, 'focal_length_view', camera, 'focal', link, True, 1)
        else:
            ZantropeExportingUtils.copy_channels(node, 'focal_length', camera, 'focal', link, False, 1)
        source = ZantropeExportingUtils.connected_camera(node)
        if source is None:
            return
        for name in ZantropeExportingUtils.FILM_BACK_KNOBS:
            ZantropeExportingUtils.copy_channels(source, name, camera, name, link, False, 1)

    @staticmethod
    def export_camera(node, link):
        camera = ZantropeExportingUtils.create('Camera')
        ZantropeExportingUtils.set_focal(node, camera, link)
        return camera

    @staticmethod
    def export_tracked_camera(node, link):
        camera = ZantropeExportingUtils.create('Camera')
        for source, target in ZantropeExportingUtils.CAMERA_KNOBS:
            ZantropeExportingUtils.copy_channels(node, source, camera, target, link, True, 3)
        ZantropeExportingUtils.set_focal(node, camera, link)
        return camera

    @staticmethod
    def parse_curves(text):
        # '{{curve x<first> v v ...} ...} ...': four row groups of four curves, row by row.
        curves = []
        for chunk in text.replace('{', ' ').split('}'):
            words = chunk.split()
            if not words:
                continue
            if words[0] != 'curve' or len(words) < 2 or not words[1].startswith('x'):
                raise ValueError('not a curve: ' + chunk.strip()[:40])
            first = float(words[1][1:])
            curves.append((first, [float(w) for w in words[2:]]))
        if len(curves) != 16:
            raise ValueError('expected 16 curves, got %d' % len(curves))
        return curves

    @staticmethod
    def export_transforms_as_transform_geo(node, text):
        curves = ZantropeExportingUtils.parse_curves(text)
        target = ZantropeExportingUtils.create('TransformGeo')
        matrix = target.knob('matrix')
        for index, (first, values) in enumerate(curves):
            row, column = divmod(index, 4)
            # The knob holds the matrix column by column.
            for step, value in enumerate(values):
                matrix.setValueAt(value, first + step, column * 4 + row)
        return target
