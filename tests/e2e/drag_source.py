"""A window of another program offering one file to drag (text/uri-list),
like a file manager. Usage: drag_source.py URI X Y; prints "ready" once the
window is on screen at its place (a press before that, on a loaded machine,
lands on the bare screen and starts no drag)."""
import sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk, Gdk
uri = sys.argv[1]
x, y = int(sys.argv[2]), int(sys.argv[3])
win = Gtk.Window(title="drag source")
win.set_default_size(120, 120)
win.move(x, y)
box = Gtk.EventBox()
box.add(Gtk.Label(label="drag me"))
win.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
box.drag_source_add_uri_targets()
def on_get(widget, context, data, info, time):
    data.set_uris([uri])
box.connect("drag-data-get", on_get)
def placed():
    if win.get_window().get_origin()[1:] != (x, y):
        return GLib.SOURCE_CONTINUE
    print("ready", flush=True)
    return GLib.SOURCE_REMOVE
def on_mapped(widget, event):
    GLib.timeout_add(20, placed)
    return False
win.connect("map-event", on_mapped)
win.connect("destroy", Gtk.main_quit)
win.show_all()
Gtk.main()
