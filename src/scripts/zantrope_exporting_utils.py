# Builds host nodes from a node's results. Every method takes the node and, but for the bone
# export, whether the new node stays linked to it (expressions) or gets a baked copy (keys).
import nuke


class ZantropeExportingUtils(object):
    # The object transform of the node: translate, then rotate in degrees (about x first).
    OBJECT_KNOBS = ('translate', 'rotate')
    # The camera relative to the object, which the node publishes per frame.
    CAMERA_KNOBS = (('cam_translate', 'translate'), ('cam_rotate', 'rotate'))

    @staticmethod
    def frames(node):
        return range(int(node.firstFrame()), int(node.lastFrame()) + 1)

    @staticmethod
    def copy_xyz(node, source_name, target, target_name, link):
        source = node.knob(source_name)
        knob = target.knob(target_name)
        if source is None or knob is None:
            return False
        if link:
            for c, axis in enumerate('xyz'):
                knob.setExpression('%s.%s.%s' % (node.name(), source_name, axis), c)
            return True
        for frame in ZantropeExportingUtils.frames(node):
            for c in range(3):
                knob.setValueAt(source.getValueAt(frame, c), frame, c)
        return True

    @staticmethod
    def export_object(node, node_class, link):
        target = nuke.createNode(node_class, '', False)
        for name in ZantropeExportingUtils.OBJECT_KNOBS:
            ZantropeExportingUtils.copy_xyz(node, name, target, name, link)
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
    def set_focal(node, camera, link):
        focal = node.knob('focal_length')
        knob = camera.knob('focal')
        if focal is None or knob is None:
            return
        if link:
            knob.setExpression('%s.focal_length' % node.name())
        elif focal.isAnimated():
            for frame in ZantropeExportingUtils.frames(node):
                knob.setValueAt(focal.getValueAt(frame), frame)
        else:
            knob.setValue(focal.getValue())

    @staticmethod
    def export_camera(node, link):
        camera = nuke.createNode('Camera', '', False)
        ZantropeExportingUtils.set_focal(node, camera, link)
        return camera

    @staticmethod
    def export_tracked_camera(node, link):
        camera = nuke.createNode('Camera', '', False)
        for source, target in ZantropeExportingUtils.CAMERA_KNOBS:
            ZantropeExportingUtils.copy_xyz(node, source, camera, target, link)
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
        target = nuke.createNode('TransformGeo', '', False)
        matrix = target.knob('matrix')
        for index, (first, values) in enumerate(curves):
            row, column = divmod(index, 4)
            # The knob holds the matrix column by column.
            for step, value in enumerate(values):
                matrix.setValueAt(value, first + step, column * 4 + row)
        return target
