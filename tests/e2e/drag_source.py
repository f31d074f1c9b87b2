"""A window of another program offering one file to drag (text/uri-list),
like a file manager. Usage: drag_source.py URI X Y; prints "ready"."""
import sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, Gdk
uri = sys.argv[1]
win = Gtk.Window(title="drag source")
win.set_default_size(120, 120)
win.move(int(sys.argv[2]), int(sys.argv[3]))
box = Gtk.EventBox()
box.add(Gtk.Label(label="drag me"))
win.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
box.drag_source_add_uri_targets()
def on_get(widget, context, data, info, time):
    data.set_uris([uri])
box.connect("drag-data-get", on_get)
win.connect("destroy", Gtk.main_quit)
win.show_all()
print("ready", flush=True)
Gtk.main()
