'''A stand-in for the desktop's Settings portal, as a python-dbusmock template.

The sandbox starts one on its session bus for every story, so that no app there starts the real
portal (which would start the document portal and a GTK back end with it). It answers only the
appearance's color-scheme. It starts as version 1 of the portal, as Debian 12's is: Read answers,
ReadOne is refused as an unknown method; SetVersion(2) on the mock interface makes ReadOne answer.
A story switches the scheme with SetColorScheme(u) on the mock interface, which answers from then
on and emits SettingChanged as the portal does.

  python3 -m dbusmock --session -t tests/e2e/support/settings_portal.py
'''

import dbus
from dbusmock import MOCK_IFACE

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.Settings'
SYSTEM_BUS = False

APPEARANCE = 'org.freedesktop.appearance'


def load(mock, parameters):
    mock.color_scheme = int(parameters.get('color-scheme', 0))
    mock.version = 1
    mock.appearance_value = lambda namespace, key, wrapping: appearance_value(mock, namespace, key, wrapping)
    # Read answers a variant in a variant (the portal's first version did so, and keeps it).
    mock.AddMethods(MAIN_IFACE, [
        ('Read', 'ss', 'v', 'ret = self.appearance_value(args[0], args[1], 2)'),
        ('ReadOne', 'ss', 'v', 'ret = self.appearance_value(args[0], args[1], 1)'),
        ('ReadAll', 'as', 'a{sa{sv}}',
         'ret = {"org.freedesktop.appearance": {"color-scheme": dbus.UInt32(self.color_scheme)}}'),
    ])


def appearance_value(self, namespace, key, wrapping):
    if wrapping == 1 and self.version < 2:
        raise dbus.exceptions.DBusException('No such method "ReadOne"', name='org.freedesktop.DBus.Error.UnknownMethod')
    if namespace != APPEARANCE or key != 'color-scheme':
        raise dbus.exceptions.DBusException(f'Requested setting {namespace}.{key} not found',
                                            name='org.freedesktop.portal.Error.NotFound')
    return dbus.UInt32(self.color_scheme, variant_level=wrapping)


@dbus.service.method(MOCK_IFACE, in_signature='u', out_signature='')
def SetColorScheme(self, value):
    self.color_scheme = int(value)
    self.EmitSignal(MAIN_IFACE, 'SettingChanged', 'ssv', [APPEARANCE, 'color-scheme', dbus.UInt32(value)])


@dbus.service.method(MOCK_IFACE, in_signature='u', out_signature='')
def SetVersion(self, version):
    self.version = int(version)
