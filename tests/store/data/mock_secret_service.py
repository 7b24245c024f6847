#!/usr/bin/python3
"""A Secret Service in memory, just enough for libsecret's password calls:
plain sessions, one unlocked "default" collection, search, create, read and
delete. Run on a private session bus by the store's Linux tests."""

import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BUS_NAME = "org.freedesktop.secrets"
SERVICE_PATH = "/org/freedesktop/secrets"
COLLECTION_PATH = "/org/freedesktop/secrets/collection/login"
DEFAULT_ALIAS_PATH = "/org/freedesktop/secrets/aliases/default"
SERVICE_IFACE = "org.freedesktop.Secret.Service"
COLLECTION_IFACE = "org.freedesktop.Secret.Collection"
ITEM_IFACE = "org.freedesktop.Secret.Item"
SESSION_IFACE = "org.freedesktop.Secret.Session"
PROPS_IFACE = "org.freedesktop.DBus.Properties"


class NotSupported(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.NotSupported"


class NoSuchObject(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.Secret.Error.NoSuchObject"


class Session(dbus.service.Object):
    @dbus.service.method(SESSION_IFACE, in_signature="", out_signature="")
    def Close(self):
        self.remove_from_connection()


class Item(dbus.service.Object):
    def __init__(self, conn, path, store, attributes, label, secret):
        super().__init__(conn, path)
        self.path, self.store = path, store
        self.attributes, self.label, self.secret = dict(attributes), label, bytes(secret)

    def matches(self, query):
        return all(self.attributes.get(k) == v for k, v in query.items())

    @dbus.service.method(ITEM_IFACE, in_signature="", out_signature="o")
    def Delete(self):
        self.store.items.pop(self.path, None)
        self.remove_from_connection()
        return dbus.ObjectPath("/")

    @dbus.service.method(ITEM_IFACE, in_signature="o", out_signature="(oayays)")
    def GetSecret(self, session):
        return (session, dbus.ByteArray(b""), dbus.ByteArray(self.secret), "text/plain")

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "Locked": dbus.Boolean(False),
            "Label": dbus.String(self.label),
            "Attributes": dbus.Dictionary(self.attributes, signature="ss"),
            "Created": dbus.UInt64(0),
            "Modified": dbus.UInt64(0),
        }


class Collection(dbus.service.Object):
    # libsecret addresses the default collection by its alias path.
    SUPPORTS_MULTIPLE_OBJECT_PATHS = True

    def __init__(self, conn, store):
        super().__init__(conn, COLLECTION_PATH)
        self.add_to_connection(conn, DEFAULT_ALIAS_PATH)
        self.conn, self.store = conn, store

    @dbus.service.method(COLLECTION_IFACE, in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, properties, secret, replace):
        attributes = dict(properties.get("org.freedesktop.Secret.Item.Attributes", {}))
        label = str(properties.get("org.freedesktop.Secret.Item.Label", ""))
        if replace:
            for item in [i for i in self.store.items.values() if i.attributes == attributes]:
                item.Delete()
        self.store.counter += 1
        path = "%s/%d" % (COLLECTION_PATH, self.store.counter)
        self.store.items[path] = Item(self.conn, path, self.store, attributes, label, secret[2])
        return (dbus.ObjectPath(path), dbus.ObjectPath("/"))

    @dbus.service.method(COLLECTION_IFACE, in_signature="a{ss}", out_signature="ao")
    def SearchItems(self, attributes):
        return dbus.Array([p for p, i in self.store.items.items() if i.matches(attributes)], signature="o")

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "Items": dbus.Array(list(self.store.items), signature="o"),
            "Label": dbus.String("Login"),
            "Locked": dbus.Boolean(False),
            "Created": dbus.UInt64(0),
            "Modified": dbus.UInt64(0),
        }


class Service(dbus.service.Object):
    def __init__(self, conn):
        super().__init__(conn, SERVICE_PATH)
        self.conn, self.items, self.counter, self.sessions = conn, {}, 0, 0
        self.collection = Collection(conn, self)

    @dbus.service.method(SERVICE_IFACE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, payload):
        if algorithm != "plain":
            raise NotSupported("only plain sessions")
        self.sessions += 1
        path = "/org/freedesktop/secrets/session/%d" % self.sessions
        Session(self.conn, path)
        return (dbus.String("", variant_level=1), dbus.ObjectPath(path))

    @dbus.service.method(SERVICE_IFACE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attributes):
        found = [p for p, i in self.items.items() if i.matches(attributes)]
        return (dbus.Array(found, signature="o"), dbus.Array([], signature="o"))

    @dbus.service.method(SERVICE_IFACE, in_signature="ao", out_signature="aoo")
    def Unlock(self, objects):
        return (dbus.Array(objects, signature="o"), dbus.ObjectPath("/"))

    @dbus.service.method(SERVICE_IFACE, in_signature="aoo", out_signature="a{o(oayays)}")
    def GetSecrets(self, items, session):
        out = {}
        for path in items:
            if path not in self.items:
                raise NoSuchObject(path)
            out[path] = (session, dbus.ByteArray(b""), dbus.ByteArray(self.items[path].secret), "text/plain")
        return dbus.Dictionary(out, signature="o(oayays)")

    @dbus.service.method(SERVICE_IFACE, in_signature="s", out_signature="o")
    def ReadAlias(self, name):
        return dbus.ObjectPath(COLLECTION_PATH if name == "default" else "/")

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"Collections": dbus.Array([COLLECTION_PATH], signature="o")}


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    service = Service(bus)
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, service


if __name__ == "__main__":
    sys.exit(main())
