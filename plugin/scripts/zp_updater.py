# The update check. It contacts no service: it compares the plug-in's version with the one written
# in a local version file (named by ZANTROPE_VERSION_FILE, text such as "1.6.0"), and does nothing
# when there is no such file. It alone shows or hides a node's update banner.
import os
import time


class zp_updater(object):
    BANNER = ('zantrope_logo_indent', 'zantrope_logo', 'update_message', 'open_download_page',
              'remind_tomorrow', 'skip_update')
    DAY = 24 * 60 * 60
    skipped = set()
    later_until = {}

    @staticmethod
    def parse_version(text):
        parts = text.strip().split('.')
        if len(parts) != 3 or not all(p.isdigit() for p in parts):
            return None
        return tuple(int(p) for p in parts)

    @staticmethod
    def latest_version():
        path = os.environ.get('ZANTROPE_VERSION_FILE')
        if not path:
            return None
        try:
            with open(path, 'r') as f:
                return zp_updater.parse_version(f.read(64))
        except (OSError, ValueError):
            return None

    @staticmethod
    def show_banner(node, shown, message=''):
        for name in zp_updater.BANNER:
            knob = node.knob(name)
            if knob is None:
                continue
            if name == 'update_message':
                knob.setValue(message if shown else '\n')
            knob.setVisible(shown)

    @staticmethod
    def check_for_updates(node, class_name, version):
        latest = zp_updater.latest_version()
        shown = (latest is not None and latest > tuple(version) and latest not in zp_updater.skipped and
                 time.time() >= zp_updater.later_until.get(class_name, 0))
        text = ''
        if shown:
            text = 'Zantrope %d.%d.%d is available (you have %d.%d.%d).' % (latest + tuple(version))
        zp_updater.show_banner(node, shown, text)
        return shown

    @staticmethod
    def open_update_page(node, class_name, version):
        page = os.environ.get('ZANTROPE_DOWNLOAD_PAGE', '')
        if not page.startswith('https://'):
            return False
        try:
            import webbrowser
            return bool(webbrowser.open(page))
        except Exception:
            return False

    @staticmethod
    def show_update_later(node, class_name, version):
        zp_updater.later_until[class_name] = time.time() + zp_updater.DAY
        zp_updater.show_banner(node, False)

    @staticmethod
    def skip_update(node, class_name, version):
        latest = zp_updater.latest_version()
        if latest is not None:
            zp_updater.skipped.add(latest)
        zp_updater.show_banner(node, False)
