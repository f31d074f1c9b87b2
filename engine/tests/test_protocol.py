"""The protocol's answers, in process, over a table of made-up methods."""

import contextlib
import io
import json
import unittest

from kelsa_engine import diagnostics, protocol
from kelsa_engine.errors import EngineError, bad_params


def fails_with(error):
    def method(params):
        raise error
    return method


METHODS = {
    "echo": lambda params: params,
    "refuse": fails_with(bad_params("缺少参数：input")),
    "starve": fails_with(MemoryError()),
    "break": fails_with(ZeroDivisionError("division by zero")),
    "leak": fails_with(EngineError("BAD_INPUT", "无法读取文件：/tmp/secret-key-42/x")),
    "nan": lambda params: {"score": float("nan"), "scores": [float("inf"), 0.5]},
}


class ProtocolTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        diagnostics.keep_secret("secret-key-42")

    def test_replies(self):
        cases = [
            ("a result", '{"id":1,"method":"echo","params":{"a":"ཀ"}}', {"id": 1, "ok": True, "result": {"a": "ཀ"}}),
            ("not JSON", "{", ("BAD_REQUEST", None)),
            ("not an object", "[1]", ("BAD_REQUEST", None)),
            ("no method", '{"id":2}', ("BAD_REQUEST", 2)),
            ("an unknown method", '{"id":3,"method":"nope"}', ("UNKNOWN_METHOD", 3)),
            ("a refusal keeps its code", '{"id":4,"method":"refuse"}', ("BAD_PARAMS", 4)),
            ("out of memory", '{"id":5,"method":"starve"}', ("INTERNAL", 5)),
            ("a fault", '{"id":6,"method":"break"}', ("INTERNAL", 6)),
        ]
        for name, line, expected in cases:
            with self.subTest(name):
                with contextlib.redirect_stderr(io.StringIO()):  # the fault's traceback
                    reply = protocol.handle(line, METHODS)
                if isinstance(expected, dict):
                    self.assertEqual(reply, expected)
                else:
                    self.assertEqual((reply["ok"], reply["error"]["code"], reply["id"]), (False,) + expected)
                    self.assertTrue(reply["error"]["message"])

    def test_messages_never_carry_the_secret(self):
        reply = protocol.handle('{"id":7,"method":"leak"}', METHODS)
        self.assertEqual(reply["error"]["message"], "无法读取文件：/tmp/***/x")

    def test_serve_writes_one_flushed_line_per_request_and_skips_blank_lines(self):
        out = io.StringIO()
        requests = b'{"id":1,"method":"echo","params":[1]}\n\n  \n{"id":2,"method":"nan"}\n'
        protocol.serve(io.BytesIO(requests), out, METHODS)
        lines = out.getvalue().split("\n")
        self.assertEqual(lines[-1], "")
        replies = [json.loads(l, parse_constant=lambda c: self.fail("non-JSON constant " + c)) for l in lines[:-1]]
        self.assertEqual(replies, [{"id": 1, "ok": True, "result": [1]},
                                   {"id": 2, "ok": True, "result": {"score": None, "scores": [None, 0.5]}}])


if __name__ == "__main__":
    unittest.main()
