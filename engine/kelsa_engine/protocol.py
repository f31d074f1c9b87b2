"""The worker's protocol: line-delimited JSON-RPC. One request object per line on
standard input ({"id", "method", "params"}), one reply object per line on
standard output ({"id", "ok", "result"} or {"id", "ok": false, "error":
{"code", "message"}}). Standard output carries nothing else: the protocol
writes to a private duplicate of fd 1 and fd 1 itself is pointed at standard
error, so stray prints of libraries (and of Tesseract's C++ code) end up with
the diagnostics.

Recognition is Tesseract's Tibetan model through tesserocr, loaded on first
use into a few instances that read a page's lines side by side. Rendering is
PyMuPDF for PDFs and Pillow for images.

Methods (params -> result):
  ping            null -> {"pong": true, "version", "pid"}
  ocr.status      null -> {"local": {"available", "model" | "reason", "notices"?}}
                  ("notices": what the user is told of models that could not be loaded)
  rasterize.info  {input} -> {"pages", "kind": "pdf" | "image"}
  rasterize       {input, outputDir, maxPagePixels?, maxPages?, refuseAbove?}
                  -> writes outputDir/page-001.jpg ... (nothing when the document has
                  more pages than refuseAbove);
                  {"kind", "totalPages", "pages", "files": [{index, file, width, height}],
                   "failed": [{index, error, kind}], (pages that did not render or were lost)
                   "damaged"} (true: the file is damaged or cut short)
  layout.auto     {image, outDir?, pageIndex?, maxPagePixels?}
                  -> writes outDir/line-001.png ... when outDir is given;
                  {"pageIndex", "method", "dimensions", "frame", "ruled", "skew",
                   "pitch", "maxPagePixels", "lines": [{id, bbox, region, crop?}]}
  ocr.page        {image, cropsDir?, pageIndex?, layout?} -> page result
  ocr.document    {image, pageIndex?, maxPagePixels?} -> page result
  export.text     {format, name, pages} -> {"content"}
  export.pdf      {images, texts, boxes, output} -> writes the searchable PDF
  export.book     {format, title, files, output, ...} -> writes the EPUB or PDF e-book
                  (described in export/text.py, export/pdf.py and export/book.py)
A page result is {"pageIndex", "text", "lines", "segmentation", "dimensions":
{width, height}}; each line is {"id", "text", "bbox": {x, y, w, h} in page
pixels, "score": 0..1} (document blocks add "tag": "paragraph" | "heading", and the
same word as "kind", which the program's book table of contents reads).
Errors carry a code: BAD_REQUEST, UNKNOWN_METHOD, BAD_PARAMS, BAD_INPUT,
ENGINE_UNAVAILABLE, EXPORT_FONT_MISSING, STORAGE, INTERNAL; and a "kind" (the
kinds of errors.py: damaged, unsupported, transient, storage, engine), from
which the program decides whether a second try can help. The entries of
rasterize's "failed" carry their kind too. New methods go into
methods.METHODS.
"""

import json
import math
import traceback

from .diagnostics import log, redact
from .errors import ENGINE, EngineError, out_of_memory, short, storage_error


def sanitize(value):
    """JSON has no NaN or infinity: Tesseract's confidences can be either."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {str(k): sanitize(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [sanitize(v) for v in value]
    return value


def _encode(reply):
    return json.dumps(sanitize(reply), ensure_ascii=False, allow_nan=False, separators=(",", ":"))


def error_reply(rid, code, message, kind=ENGINE):
    return {"id": rid, "ok": False, "error": {"code": code, "message": redact(message), "kind": kind}}


def _failure(e):
    """What an exception that left a method says: an EngineError as it is; a
    lack of memory, which may pass; a file the system refused (a full disk)
    as the storage failure it is; anything else as the engine's own fault."""
    if isinstance(e, EngineError):
        return e
    if isinstance(e, MemoryError):
        return out_of_memory()
    if isinstance(e, OSError) and e.errno:
        return storage_error(e)
    return EngineError("INTERNAL", "引擎内部错误：%s" % short(e))


def handle(line, methods):
    """One request line in, one reply object out; `methods` maps names to functions of the params."""
    try:
        request = json.loads(line)
    except ValueError as e:
        return error_reply(None, "BAD_REQUEST", "无法解析的请求：%s" % short(e))
    if not isinstance(request, dict):
        return error_reply(None, "BAD_REQUEST", "请求必须是一个对象")
    rid = request.get("id")
    method = request.get("method")
    if not isinstance(method, str):
        return error_reply(rid, "BAD_REQUEST", "请求缺少方法名")
    fn = methods.get(method)
    if fn is None:
        return error_reply(rid, "UNKNOWN_METHOD", "未知的引擎方法：%s" % method)
    try:
        result = fn(request.get("params"))
        return {"id": rid, "ok": True, "result": result}
    except Exception as e:
        if not isinstance(e, (EngineError, MemoryError)):
            log("%s failed:\n%s" % (method, traceback.format_exc()))
        failure = _failure(e)
        return error_reply(rid, failure.code, failure.message, failure.kind)


def write_reply(channel, reply):
    """One reply as one line on the protocol channel, flushed at once."""
    try:
        text = _encode(reply)
    except (TypeError, ValueError) as e:
        text = _encode(error_reply(reply.get("id"), "INTERNAL", "引擎内部错误：%s" % short(e)))
    channel.write(text + "\n")
    channel.flush()


def serve(stream, channel, methods):
    """Answers each request line of `stream` (bytes) on `channel` until the stream ends."""
    for raw in stream:
        line = raw.decode("utf-8", errors="replace")
        if not line.strip():
            continue
        write_reply(channel, handle(line, methods))
