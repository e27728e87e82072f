#!/usr/bin/python3
"""A desktop's tray side for tests, on the session bus of tray-session.

  traybus.py serve [--no-watcher] [--watcher-delay S] [--no-notifier]
                   [--capabilities LIST] -- CMD ...
      Runs a StatusNotifier watcher (org.kde.StatusNotifierWatcher, the part of a
      KDE/GNOME/Xfce panel that Qt's tray icon registers with) and a notification
      server (org.freedesktop.Notifications) that records every notice, then runs
      CMD and exits with its exit code.

Client commands (print JSON; exit 1 with a message on stderr on failure):
  items                  the registered tray items
  properties [ITEM]      an item's StatusNotifierItem properties (ToolTip, Status, ...)
  menu [ITEM]            its menu as a tree (com.canonical.dbusmenu GetLayout, after
                         AboutToShow as a panel does when it opens the menu)
  click TEXT|#ID [ITEM]  triggers a menu entry (by its shown text, its raw dbusmenu
                         label or its id), as a click on it does
  activate [ITEM]        a left click on the icon; --secondary: a middle click
  notices                every notice received, oldest first
  invoke ID [ACTION]     the user clicks notice ID (ACTION "default"), which then closes
ITEM is a part of the registered item's name; the last registered item by default.

Needs Debian's python3-dbus and python3-gi.
"""
import argparse
import json
import os
import subprocess
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = 'org.kde.StatusNotifierWatcher'
WATCHER_PATH = '/StatusNotifierWatcher'
ITEM = 'org.kde.StatusNotifierItem'
ITEM_PATH = '/StatusNotifierItem'
NOTIFICATIONS = 'org.freedesktop.Notifications'
NOTIFICATIONS_PATH = '/org/freedesktop/Notifications'
HARNESS = 'org.halcyonbridge.TrayHarness'
PROPERTIES = 'org.freedesktop.DBus.Properties'
MENU = 'com.canonical.dbusmenu'


def plain(value):
    """D-Bus values as JSON-ready Python values (byte arrays as their length)."""
    if isinstance(value, dbus.Array) and value.signature == 'y':
        return {'bytes': len(value)}
    if isinstance(value, (dbus.ByteArray, bytes)):
        return {'bytes': len(value)}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, dbus.Signature)):
        return str(value)
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


class PropertiesObject(dbus.service.Object):
    """An object with read-only D-Bus properties that also appear in its
    introspection data (Qt reads properties through introspection)."""
    interface = None
    property_types = {}

    def property_values(self):
        return {}

    @dbus.service.method(PROPERTIES, in_signature='ss', out_signature='v')
    def Get(self, interface, name):
        values = self.property_values()
        if interface != self.interface or name not in values:
            raise dbus.exceptions.DBusException('no property ' + name, name='org.freedesktop.DBus.Error.UnknownProperty')
        return values[name]

    @dbus.service.method(PROPERTIES, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        return self.property_values() if interface == self.interface else {}

    @dbus.service.method(dbus.INTROSPECTABLE_IFACE, in_signature='', out_signature='s',
                         path_keyword='object_path', connection_keyword='connection')
    def Introspect(self, object_path, connection):
        xml = dbus.service.Object.Introspect(self, object_path, connection)
        props = ''.join('    <property name="%s" type="%s" access="read"/>\n' % (n, t)
                        for n, t in self.property_types.items())
        tag = '<interface name="%s">\n' % self.interface
        return xml.replace(tag, tag + props, 1)


class Watcher(PropertiesObject):
    interface = WATCHER
    property_types = {'RegisteredStatusNotifierItems': 'as', 'IsStatusNotifierHostRegistered': 'b',
                      'ProtocolVersion': 'i'}

    def __init__(self, bus):
        super().__init__(bus, WATCHER_PATH)
        self.items = []  # [name, owner]
        bus.add_signal_receiver(self.owner_changed, 'NameOwnerChanged', 'org.freedesktop.DBus',
                                'org.freedesktop.DBus', '/org/freedesktop/DBus')

    def property_values(self):
        return {'RegisteredStatusNotifierItems': dbus.Array([i[0] for i in self.items], signature='s'),
                'IsStatusNotifierHostRegistered': dbus.Boolean(True), 'ProtocolVersion': dbus.Int32(0)}

    @dbus.service.method(WATCHER, in_signature='s', sender_keyword='sender')
    def RegisterStatusNotifierItem(self, service, sender=None):
        # A bus name (Qt's "org.kde.StatusNotifierItem-PID-N") or an object path of the sender.
        name = sender + service if service.startswith('/') else service
        if name not in [i[0] for i in self.items]:
            self.items.append([name, sender])
            self.StatusNotifierItemRegistered(name)

    @dbus.service.method(WATCHER, in_signature='s')
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature='s')
    def StatusNotifierItemRegistered(self, name):
        pass

    @dbus.service.signal(WATCHER, signature='s')
    def StatusNotifierItemUnregistered(self, name):
        pass

    @dbus.service.signal(WATCHER, signature='')
    def StatusNotifierHostRegistered(self):
        pass

    def owner_changed(self, name, old, new):
        if new:
            return
        for item in [i for i in self.items if i[1] == name or i[0] == name]:
            self.items.remove(item)
            self.StatusNotifierItemUnregistered(item[0])


class Notifier(dbus.service.Object):
    def __init__(self, bus, capabilities):
        super().__init__(bus, NOTIFICATIONS_PATH)
        self.capabilities = capabilities
        self.notices = []
        self.next_id = 1

    @dbus.service.method(NOTIFICATIONS, in_signature='susssasa{sv}i', out_signature='u')
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
        nid = int(replaces_id) if replaces_id else self.next_id
        if not replaces_id:
            self.next_id += 1
        self.notices.append({'id': nid, 'app_name': str(app_name), 'replaces_id': int(replaces_id),
                             'app_icon': str(app_icon), 'summary': str(summary), 'body': str(body),
                             'actions': plain(actions), 'hints': plain(hints), 'expire_timeout': int(expire_timeout),
                             'time': time.time()})
        return dbus.UInt32(nid)

    @dbus.service.method(NOTIFICATIONS, in_signature='u')
    def CloseNotification(self, nid):
        self.NotificationClosed(nid, dbus.UInt32(3))

    @dbus.service.method(NOTIFICATIONS, out_signature='as')
    def GetCapabilities(self):
        return dbus.Array(self.capabilities, signature='s')

    @dbus.service.method(NOTIFICATIONS, out_signature='ssss')
    def GetServerInformation(self):
        return ('traybus', 'Halcyonbridge tests', '1', '1.2')

    @dbus.service.signal(NOTIFICATIONS, signature='uu')
    def NotificationClosed(self, nid, reason):
        pass

    @dbus.service.signal(NOTIFICATIONS, signature='us')
    def ActionInvoked(self, nid, action):
        pass

    @dbus.service.method(HARNESS, out_signature='s')
    def Notices(self):
        return json.dumps(self.notices)

    @dbus.service.method(HARNESS, in_signature='us')
    def Invoke(self, nid, action):
        self.ActionInvoked(nid, action)
        self.NotificationClosed(nid, dbus.UInt32(2))  # dismissed by the user


def serve(args):
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    loop = GLib.MainLoop()
    keep = []

    def start_watcher():
        keep.append(Watcher(bus))
        keep.append(dbus.service.BusName(WATCHER, bus, do_not_queue=True))
        return False

    if not args.no_notifier:
        keep.append(Notifier(bus, args.capabilities.split(',') if args.capabilities else []))
        keep.append(dbus.service.BusName(NOTIFICATIONS, bus, do_not_queue=True))
    if not args.no_watcher:
        if args.watcher_delay > 0:
            GLib.timeout_add(int(args.watcher_delay * 1000), start_watcher)
        else:
            start_watcher()

    # The names are owned before the command starts, so it finds them at once.
    child = subprocess.Popen(args.command)
    result = {}

    def reap():
        code = child.poll()
        if code is None:
            return True
        result['code'] = code
        loop.quit()
        return False

    GLib.timeout_add(50, reap)
    try:
        loop.run()
    except KeyboardInterrupt:
        child.terminate()
        child.wait()
        result['code'] = 130
    code = result.get('code', 1)
    return 128 - code if code < 0 else code  # a child ended by a signal: 128 + signal


# ---- client side ----

def bus_proxy(bus, service, path):
    return bus.get_object(service, path, introspect=False)


def registered_items(bus):
    watcher = bus_proxy(bus, WATCHER, WATCHER_PATH)
    return [str(i) for i in watcher.Get(WATCHER, 'RegisteredStatusNotifierItems', dbus_interface=PROPERTIES)]


def pick_item(bus, which):
    items = [i for i in registered_items(bus) if not which or which in i]
    if not items:
        raise SystemExit('traybus: no tray item registered' + (' matching ' + which if which else ''))
    name = items[-1]
    if '/' in name:
        service, path = name.split('/', 1)
        return service, '/' + path
    return name, ITEM_PATH


def item_properties(bus, which):
    service, path = pick_item(bus, which)
    return service, plain(bus_proxy(bus, service, path).GetAll(ITEM, dbus_interface=PROPERTIES))


def shown_text(label):
    """A dbusmenu label as the panel shows it: "_" marks the mnemonic, "__" is "_"."""
    out, i = '', 0
    while i < len(label):
        if label[i] == '_':
            i += 1
            if i < len(label) and label[i] == '_':
                out += '_'
                i += 1
            continue
        out += label[i]
        i += 1
    return out


def menu_node(layout):
    node_id, props, children = layout
    node = {'id': int(node_id)}
    node.update(plain(props))
    if 'label' in node:
        node['text'] = shown_text(node['label'])
    node['children'] = [menu_node(c) for c in children]
    return node


def menu_tree(bus, which):
    service, props = item_properties(bus, which)
    menu = dbus.Interface(bus_proxy(bus, service, props['Menu']), MENU)
    menu.AboutToShow(0)
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature='s'))
    return service, props['Menu'], menu_node(layout)


def find_entry(node, wanted):
    if (wanted.startswith('#') and str(node['id']) == wanted[1:]) or wanted in (node.get('text'), node.get('label')):
        return node
    for child in node['children']:
        found = find_entry(child, wanted)
        if found:
            return found
    return None


def client(args):
    bus = dbus.SessionBus()
    if args.cmd == 'items':
        return registered_items(bus)
    if args.cmd == 'properties':
        return item_properties(bus, args.item)[1]
    if args.cmd == 'menu':
        return menu_tree(bus, args.item)[2]
    if args.cmd == 'click':
        service, path, tree = menu_tree(bus, args.item)
        entry = find_entry(tree, args.entry)
        if entry is None:
            raise SystemExit('traybus: no menu entry ' + args.entry)
        menu = dbus.Interface(bus_proxy(bus, service, path), MENU)
        menu.Event(dbus.Int32(entry['id']), 'clicked', dbus.Int32(0, variant_level=1), dbus.UInt32(0))
        return entry
    if args.cmd == 'activate':
        service, path = pick_item(bus, args.item)
        item = dbus.Interface(bus_proxy(bus, service, path), ITEM)
        (item.SecondaryActivate if args.secondary else item.Activate)(dbus.Int32(0), dbus.Int32(0))
        return True
    if args.cmd == 'notices':
        return json.loads(str(bus_proxy(bus, NOTIFICATIONS, NOTIFICATIONS_PATH).Notices(dbus_interface=HARNESS)))
    if args.cmd == 'invoke':
        bus_proxy(bus, NOTIFICATIONS, NOTIFICATIONS_PATH).Invoke(dbus.UInt32(args.id), args.action,
                                                                 dbus_interface=HARNESS)
        return True
    raise SystemExit('traybus: unknown command')


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest='cmd', required=True)
    s = sub.add_parser('serve')
    s.add_argument('--no-watcher', action='store_true')
    s.add_argument('--watcher-delay', type=float, default=0, help='own the watcher name only after S seconds')
    s.add_argument('--no-notifier', action='store_true')
    s.add_argument('--capabilities', default='actions,body,body-markup,icon-static')
    s.add_argument('command', nargs=argparse.REMAINDER)
    sub.add_parser('items')
    for name in ('properties', 'menu'):
        sub.add_parser(name).add_argument('item', nargs='?')
    c = sub.add_parser('click')
    c.add_argument('entry')
    c.add_argument('item', nargs='?')
    a = sub.add_parser('activate')
    a.add_argument('--secondary', action='store_true')
    a.add_argument('item', nargs='?')
    sub.add_parser('notices')
    i = sub.add_parser('invoke')
    i.add_argument('id', type=int)
    i.add_argument('action', nargs='?', default='default')
    args = parser.parse_args()

    if args.cmd == 'serve':
        if args.command and args.command[0] == '--':
            args.command = args.command[1:]
        if not args.command:
            parser.error('serve needs a command')
        return serve(args)
    try:
        print(json.dumps(client(args), ensure_ascii=False))
    except dbus.exceptions.DBusException as e:
        print('traybus: ' + e.get_dbus_message(), file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
