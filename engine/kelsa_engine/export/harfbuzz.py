"""HarfBuzz through ctypes, for shaping and font subsetting, and the repair of
a subset CID-keyed font's charset that PDF writers need."""

import ctypes
import os
import struct

from ..diagnostics import log
from ..errors import short

class _HarfBuzz:
    """The calls of HarfBuzz the PDF exports make, through ctypes: shaping
    (libharfbuzz, which PyMuPDF itself links) and font subsetting
    (libharfbuzz-subset). Loaded once; `harfbuzz()` is None without them."""

    def __init__(self):
        self.c = ctypes
        hb = ctypes.CDLL("libharfbuzz.so.0")
        sub = ctypes.CDLL("libharfbuzz-subset.so.0")
        ptr, uint, text = ctypes.c_void_p, ctypes.c_uint, ctypes.c_char_p

        class Position(ctypes.Structure):
            _fields_ = [(name, ctypes.c_int32) for name in ("x_advance", "y_advance", "x_offset", "y_offset", "var")]

        def fn(lib, name, result, *args):
            f = getattr(lib, name)
            f.restype, f.argtypes = result, list(args)
            return f
        self.blob_create = fn(hb, "hb_blob_create", ptr, ptr, uint, ctypes.c_int, ptr, ptr)
        self.blob_from_file = fn(hb, "hb_blob_create_from_file_or_fail", ptr, text)
        self.blob_destroy = fn(hb, "hb_blob_destroy", None, ptr)
        self.blob_data = fn(hb, "hb_blob_get_data", ctypes.POINTER(ctypes.c_char), ptr, ctypes.POINTER(uint))
        self.face_count = fn(hb, "hb_face_count", uint, ptr)
        self.face_create = fn(hb, "hb_face_create", ptr, ptr, uint)
        self.face_destroy = fn(hb, "hb_face_destroy", None, ptr)
        self.face_blob = fn(hb, "hb_face_reference_blob", ptr, ptr)
        self.face_upem = fn(hb, "hb_face_get_upem", uint, ptr)
        self.name = fn(hb, "hb_ot_name_get_utf8", uint, ptr, uint, ptr, ctypes.POINTER(uint), text)
        self.language = fn(hb, "hb_language_from_string", ptr, text, ctypes.c_int)
        self.set_add = fn(hb, "hb_set_add", None, ptr, ctypes.c_uint32)
        self.font_create = fn(hb, "hb_font_create", ptr, ptr)
        self.font_scale = fn(hb, "hb_font_set_scale", None, ptr, ctypes.c_int, ctypes.c_int)
        self.font_destroy = fn(hb, "hb_font_destroy", None, ptr)
        self.buffer_create = fn(hb, "hb_buffer_create", ptr)
        self.buffer_destroy = fn(hb, "hb_buffer_destroy", None, ptr)
        self.buffer_clear = fn(hb, "hb_buffer_clear_contents", None, ptr)
        self.buffer_add = fn(hb, "hb_buffer_add_utf8", None, ptr, text, ctypes.c_int, uint, ctypes.c_int)
        self.buffer_guess = fn(hb, "hb_buffer_guess_segment_properties", None, ptr)
        self.shape = fn(hb, "hb_shape", None, ptr, ptr, ptr, uint)
        self.positions = fn(hb, "hb_buffer_get_glyph_positions", ctypes.POINTER(Position), ptr, ctypes.POINTER(uint))
        self.input_create = fn(sub, "hb_subset_input_create_or_fail", ptr)
        self.input_destroy = fn(sub, "hb_subset_input_destroy", None, ptr)
        self.input_unicodes = fn(sub, "hb_subset_input_unicode_set", ptr, ptr)
        self.input_flags = fn(sub, "hb_subset_input_set_flags", None, ptr, uint)
        self.subset = fn(sub, "hb_subset_or_fail", ptr, ptr, ptr)

    def _family(self, face):
        size = self.c.c_uint(256)
        buf = self.c.create_string_buffer(256)
        self.name(face, 1, self.language(b"en", -1), self.c.byref(size), buf)
        return buf.value.decode("utf-8", "replace")

    def cut(self, path, codepoints, face_name):
        """The font file at `path` (of a collection, the face whose family name
        ends in `face_name`, else the first) cut to `codepoints`, with the
        layout tables that shape them; None on failure.

        A CID-keyed CFF font keeps its glyphs' old CIDs when they are
        renumbered, but PDF writers (MuPDF among them) write glyph ids where
        CIDs go: its charset is set to map each glyph to its own id, and where
        that cannot be done, the glyphs keep their ids (a larger file)."""
        data = self._cut(path, codepoints, face_name, retain_gids=False)
        data = _cids_as_glyph_ids(data) if data else None
        return data or self._cut(path, codepoints, face_name, retain_gids=True)

    def _cut(self, path, codepoints, face_name, retain_gids):
        blob = self.blob_from_file(os.fsencode(path))
        if not blob:
            return None
        faces = [self.face_create(blob, i) for i in range(max(1, self.face_count(blob)))]
        try:
            face = next((f for f in faces if self._family(f).endswith(" " + face_name)), faces[0])
            request = self.input_create()
            if not request:
                return None
            try:
                unicodes = self.input_unicodes(request)
                for cp in codepoints:
                    self.set_add(unicodes, cp)
                self.input_flags(request, 0x2 if retain_gids else 0)  # HB_SUBSET_FLAGS_RETAIN_GIDS
                cut = self.subset(face, request)
            finally:
                self.input_destroy(request)
            if not cut:
                return None
            out = self.face_blob(cut)
            try:
                length = self.c.c_uint(0)
                data = self.blob_data(out, self.c.byref(length))
                return self.c.string_at(data, length.value) if length.value else None
            finally:
                self.blob_destroy(out)
                self.face_destroy(cut)
        finally:
            for f in faces:
                self.face_destroy(f)
            self.blob_destroy(blob)


_HARFBUZZ = []


def harfbuzz():
    if not _HARFBUZZ:
        try:
            _HARFBUZZ.append(_HarfBuzz())
        except (OSError, AttributeError) as e:
            log("HarfBuzz unavailable (no shaping, no font subsets): %s" % short(e))
            _HARFBUZZ.append(None)
    return _HARFBUZZ[0]


def _cids_as_glyph_ids(font):
    """An OpenType CFF font whose CID-keyed charset maps each glyph to its own
    id (see _HarfBuzz.cut); the font itself when it is not CID-keyed; None
    when the charset cannot be rewritten in its place."""
    data = bytearray(font)
    try:
        if data[:4] != b"OTTO":
            return font
        tables = {bytes(data[12 + 16 * i:16 + 16 * i]): _u32(data, 20 + 16 * i) for i in range(_u16(data, 4))}
        if b"CFF " not in tables or b"maxp" not in tables:
            return font
        cff = tables[b"CFF "]
        glyphs = _u16(data, tables[b"maxp"] + 4)
        after_names, _ = _index_end(data, cff + data[cff + 2])
        _, (at, end) = _index_end(data, after_names)
        ops = _dict_ops(data, at, end)
        if (12, 30) not in ops or glyphs < 2:
            return font
        charset = cff + ops[15][0]
        room = _charset_room(data, charset, glyphs)
        if room is None:
            return None
        for identity in (struct.pack(">BHH", 2, 1, glyphs - 2),
                         struct.pack(">BHB", 1, 1, glyphs - 2) if glyphs - 2 <= 255 else b""):
            if identity and len(identity) <= room:
                data[charset:charset + len(identity)] = identity
                return bytes(data)
        return None
    except (IndexError, KeyError, struct.error):
        return None


def _u16(data, at):
    return struct.unpack_from(">H", data, at)[0]


def _u32(data, at):
    return struct.unpack_from(">I", data, at)[0]


def _index_end(data, at):
    """Where a CFF INDEX that starts at `at` ends, and its first item."""
    count = _u16(data, at)
    if count == 0:
        return at + 2, None
    size = data[at + 2]
    offsets = [int.from_bytes(data[at + 3 + i * size:at + 3 + (i + 1) * size], "big") for i in (0, 1, count)]
    base = at + 3 + (count + 1) * size - 1
    return base + offsets[2], (base + offsets[0], base + offsets[1])


def _dict_ops(data, at, end):
    """A CFF DICT's operators (12 x as (12, x)) and each one's operands."""
    ops, operands = {}, []
    while at < end:
        b0 = data[at]
        if b0 <= 21:
            op = (12, data[at + 1]) if b0 == 12 else b0
            at += 2 if b0 == 12 else 1
            ops[op], operands = operands, []
        else:
            value, at = _dict_operand(data, at)
            operands.append(value)
    return ops


def _dict_operand(data, at):
    """The DICT operand at `at` and where the next item starts."""
    b0 = data[at]
    if b0 == 28:
        return struct.unpack_from(">h", data, at + 1)[0], at + 3
    if b0 == 29:
        return struct.unpack_from(">i", data, at + 1)[0], at + 5
    if b0 == 30:  # a real number, never an offset: skipped
        at += 1
        while data[at] & 0x0F != 0x0F and data[at] >> 4 != 0x0F:
            at += 1
        return 0, at + 1
    if 32 <= b0 <= 246:
        return b0 - 139, at + 1
    if b0 <= 250:
        return (b0 - 247) * 256 + data[at + 1] + 108, at + 2
    return -(b0 - 251) * 256 - data[at + 1] - 108, at + 2


def _charset_room(data, charset, glyphs):
    """The bytes a CFF charset takes, None for a format that cannot be rewritten."""
    kind = data[charset]
    if kind == 0:
        return 1 + 2 * (glyphs - 1)
    if kind not in (1, 2):
        return None
    at, covered = charset + 1, 1
    while covered < glyphs:
        covered += 1 + (data[at + 2] if kind == 1 else _u16(data, at + 2))
        at += 3 if kind == 1 else 4
    return at - charset
