#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora, corpus/<target>/<seed>.

    tests/fuzz/make_corpus.py

The seeds are in the repository; this script says what they are and makes
them again after a change (it replaces the files it writes and leaves others
alone). The HTTP/1 seeds begin with the four bytes of their script
(fuzz_http1.cpp), the HTTP/2 seeds with those of theirs (fuzz_http2.cpp),
and then hold what follows the client preface, which the target sends
itself.
"""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(directory, name), "wb") as out:
        out.write(data)


def http1_script(read_every_body=False, limit_class=0, close=False, read_twice=False,
                 shared=False, sends=(0, 0), small_limits=0):
    """The HTTP/1 target's script: see fuzz_http1.cpp."""
    flags = ((1 if read_every_body else 0) | (limit_class << 1) | (0x10 if close else 0)
             | (0x20 if read_twice else 0) | (0x40 if shared else 0))
    return bytes([flags, sends[0], sends[1], small_limits])


def h2_script(answer_at_end=False, log_class=0, sends=(0, 0), reads_at_most=None, tight=False):
    """fuzz_http2's script: see fuzz_http2.cpp."""
    flags = (1 if answer_at_end else 0) | (log_class << 1) | (0x20 if tight else 0)
    budget = 0
    if reads_at_most is not None:
        flags |= 0x10
        budget = reads_at_most // 64
    return bytes([flags, sends[0], sends[1], budget])


# --- decode_start_params -----------------------------------------------------

START_BODIES = {
    "object": '{"path": "/usr/lib/qz/demo-child", "arg": "--verbose"}',
    "array": '["C:\\\\Program Files\\\\demo.exe", "echo:hello world"]',
    "members_any_order": '{"arg": "", "other": [1, -2.5e-3, {"x": null}, true, false], "path": "p"}',
    "escapes": '{"path": "a\\"b\\\\c\\/d\\b\\f\\n\\r\\t", "arg": "\\u00e9\\ud83d\\ude00\\u0000"}',
    "utf8": '["/tmp/\u00e9\u4e2d\U0001F600", "\u00fc"]',
    "nested_ignored": '{"x": [[[{"y": [[]]}]]], "path": "a", "arg": "b"}',
    "trailing_comma": '{"path": "a", "arg": "b",}',
    "wrong_type": '{"path": 12, "arg": "b"}',
    "number_out_of_range": '["a", 1e400]',
    "eof_in_list": '["a"',
    "eof_in_string": '{"path": "abc',
    "missing_field": '{"path": "a"}\n',
    "duplicate_field": '{"path": "a", "path": "b", "arg": "c"}',
    "lone_surrogate": '["\\ud800", "b"]',
    "empty_list": "[]",
    "three_elements": '["a", "b", "c"]',
    "trailing_characters": '{"path": "a", "arg": "b"} x',
    "lines": '{\n  "path": "a",\n  "arg": tru\n}',
}


def start_params_seeds():
    for name, body in START_BODIES.items():
        write("start_params", name + ".json", body)
    write("start_params", "bad_utf8.json", b'{"path": "\xff\xfe", "arg": "b"}')
    write("start_params", "deep.json", '{"x": ' + "[" * 300 + "]" * 300 + ', "path": "a", "arg": "b"}')


# --- HTTP/1 ----------------------------------------------------------------------

HOST = "Host: 127.0.0.1:47890\r\n"
START_BODY = '{"path":"/usr/lib/qz/demo-child","arg":"echo:hi"}'


def post(path, body, *headers, version="1.1"):
    head = "POST %s HTTP/%s\r\n%s" % (path, version, HOST)
    head += "".join(h + "\r\n" for h in headers)
    return head + "Content-Length: %d\r\n\r\n%s" % (len(body), body)


def http1_seeds():
    ping = "GET /ping HTTP/1.1\r\n" + HOST + "\r\n"
    seeds = {
        "ping": (http1_script(), ping),
        "pipelined": (http1_script(), ping + post("/stop", "") + "GET /logs HTTP/1.1\r\n" + HOST + "\r\n"
                      + post("/start", START_BODY, "Content-Type: application/json")),
        "start_json": (http1_script(), post("/start", START_BODY, "Content-Type: application/json")),
        "start_chunked": (http1_script(sends=(7, 13)),
                          "POST /start HTTP/1.1\r\n" + HOST + "Transfer-Encoding: chunked\r\n\r\n"
                          "10\r\n" + START_BODY[:16] + "\r\n%x\r\n%s\r\n0\r\n\r\n"
                          % (len(START_BODY) - 16, START_BODY[16:]) + ping),
        "expect_continue": (http1_script(), post("/start", START_BODY, "Expect: 100-continue") + ping),
        "expect_unread": (http1_script(), post("/stop", "abc", "Expect: 100-continue") + ping),
        "http10_keep_alive": (http1_script(), "GET /logs HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                              "GET /ping HTTP/1.0\r\n\r\n"),
        "http10_start": (http1_script(), post("/start", START_BODY, version="1.0")),
        "head": (http1_script(), "HEAD /ping HTTP/1.1\r\n" + HOST + "\r\n" + ping),
        "extension_method": (http1_script(), "PURGE /ping HTTP/1.1\r\n" + HOST + "\r\n" + ping),
        "browser_origin": (http1_script(), "POST /stop HTTP/1.1\r\nHost: localhost\r\n"
                           "Origin: http://example.invalid\r\nContent-Length: 0\r\n\r\n"),
        "foreign_host": (http1_script(), "GET /logs HTTP/1.1\r\nHost: example.invalid\r\n\r\n"),
        "host_missing": (http1_script(), "GET /ping HTTP/1.1\r\n\r\n"),
        "host_twice": (http1_script(), "GET /ping HTTP/1.1\r\n" + HOST + HOST + "\r\n"),
        "absolute_form": (http1_script(), "GET http://127.0.0.1:47890/ping HTTP/1.1\r\n" + HOST + "\r\n"
                          "GET http://example.invalid/logs?x HTTP/1.1\r\n" + HOST + "\r\n"),
        "unsupported_media": (http1_script(), post("/start", START_BODY, "Content-Type: text/plain")),
        "bad_body": (http1_script(), post("/start", '{"path": 1}', "Content-Type: application/json")),
        "body_too_large": (http1_script(), "POST /start HTTP/1.1\r\n" + HOST
                           + "Content-Length: 2000000\r\n\r\n{"),
        "version_unsupported": (http1_script(), "GET /ping HTTP/1.2\r\n" + HOST + "\r\n"),
        "malformed": (http1_script(), "GET /ping HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n"),
        "upgrade": (http1_script(), "GET /ping HTTP/1.1\r\n" + HOST
                    + "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n\r\n" + ping),
        "http2_preface": (http1_script(sends=(5, 9)), "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
                          "\x00\x00\x00\x04\x00\x00\x00\x00\x00"),
        "broken_preface": (http1_script(), "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n"),
        "cut_in_bytes": (http1_script(sends=(1, 2)), ping + post("/stop", "")),
        "ends_mid_body": (http1_script(), "POST /start HTTP/1.1\r\n" + HOST
                          + "Content-Length: 100\r\n\r\n{\"path\""),
        "replies_close": (http1_script(close=True, shared=True), ping + ping + ping),
        "every_body_read_twice": (http1_script(read_every_body=True, read_twice=True,
                                               limit_class=2),
                                  "PUT /x HTTP/1.1\r\n" + HOST + "Content-Length: 3\r\n\r\nabc"
                                  + post("/start", "0123456789abcdefg") + ping),
        "small_limits": (http1_script(small_limits=24, sends=(30, 0)),
                         "GET /a-target-longer-than-24-bytes HTTP/1.0\r\n\r\n"),
        "too_many_fields": (http1_script(), "GET /ping HTTP/1.1\r\n" + HOST + "a: b\r\n" * 101 + "\r\n"),
    }
    # A method the parser does not know, cut off by the end of a full read
    # buffer (8192 bytes), with no room left to put "GET" in its place.
    first = "GET /ping HTTP/1.1\r\n" + HOST + "X-Pad: %s\r\n\r\n"
    padding = "p" * (8192 - 3 - len(first % ""))
    seeds["buffer_full"] = (http1_script(), first % padding + "AB /ping HTTP/1.1\r\n" + HOST + "\r\n")
    for name, (peer, sent) in seeds.items():
        write("http1", name, peer + sent.encode("latin-1"))


# --- HTTP/2 ----------------------------------------------------------------------

DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = (
    0x0, 0x1, 0x2, 0x3, 0x4, 0x6, 0x7, 0x8, 0x9)
END_STREAM, ACK, END_HEADERS, PADDED, PRIORITY_FLAG = 0x1, 0x1, 0x4, 0x8, 0x20


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_int(value, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def indexed(index):
    return hpack_int(index, 7, 0x80)


def literal(name, value):
    """A field without indexing: `name` a static table index or a string."""
    value = value.encode("latin-1")
    if isinstance(name, int):
        out = hpack_int(name, 4)
    else:
        out = b"\x00" + hpack_int(len(name), 7) + name.encode("latin-1")
    return out + hpack_int(len(value), 7) + value


def request(method, path, *fields):
    block = indexed(2 if method == "GET" else 3) if method in ("GET", "POST") else literal(2, method)
    block += indexed(6) + literal(4, path) + literal(1, "127.0.0.1")
    for name, value in fields:
        block += literal(name, value)
    return block


def settings(*entries):
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in entries))


def http2_seeds():
    opening = settings() + frame(SETTINGS, ACK, 0)
    json = ("content-type", "application/json")
    body = START_BODY.encode()
    seeds = {
        "ping_route": opening + frame(HEADERS, END_HEADERS | END_STREAM, 1, request("GET", "/ping")),
        "four_routes": opening
        + frame(HEADERS, END_HEADERS | END_STREAM, 1, request("GET", "/ping"))
        + frame(HEADERS, END_HEADERS, 3, request("POST", "/start", json))
        + frame(DATA, END_STREAM, 3, body)
        + frame(HEADERS, END_HEADERS | END_STREAM, 5, request("POST", "/stop"))
        + frame(HEADERS, END_HEADERS | END_STREAM, 7, request("GET", "/logs"))
        + frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 20))
        + frame(WINDOW_UPDATE, 0, 7, struct.pack(">I", 1 << 20)),
        "start_in_parts": opening
        + frame(HEADERS, END_HEADERS, 1, request("POST", "/start", json, ("content-length", str(len(body)))))
        + frame(DATA, 0, 1, body[:10]) + frame(DATA, PADDED, 1, bytes([3]) + body[10:20] + b"\0\0\0")
        + frame(DATA, END_STREAM, 1, body[20:]),
        "reset_mid_body": opening
        + frame(HEADERS, END_HEADERS, 1, request("POST", "/start", json))
        + frame(DATA, 0, 1, body[:10])
        + frame(RST_STREAM, 0, 1, struct.pack(">I", 8))
        + frame(HEADERS, END_HEADERS | END_STREAM, 3, request("GET", "/ping")),
        "continuation": opening
        + frame(HEADERS, 0, 1, request("GET", "/logs")[:3])
        + frame(CONTINUATION, 0, 1, request("GET", "/logs")[3:7])
        + frame(CONTINUATION, END_HEADERS, 1, request("GET", "/logs")[7:]),
        "priority_padded": opening
        + frame(HEADERS, END_HEADERS | END_STREAM | PADDED | PRIORITY_FLAG, 1,
                bytes([4]) + struct.pack(">IB", 0, 15) + request("GET", "/ping") + b"\0" * 4)
        + frame(PRIORITY, 0, 3, struct.pack(">IB", 1, 200)),
        "head_and_browser": opening
        + frame(HEADERS, END_HEADERS | END_STREAM, 1, request("HEAD", "/ping"))
        + frame(HEADERS, END_HEADERS | END_STREAM, 3, request("GET", "/logs", ("origin", "http://x.invalid"))),
        "ping_goaway": opening
        + frame(PING, 0, 0, b"12345678")
        + frame(HEADERS, END_HEADERS | END_STREAM, 1, request("GET", "/ping"))
        + frame(GOAWAY, 0, 0, struct.pack(">II", 1, 0)),
        "small_window": settings((4, 0), (5, 16384)) + frame(SETTINGS, ACK, 0)
        + frame(HEADERS, END_HEADERS | END_STREAM, 1, request("GET", "/logs"))
        + settings((4, 100))
        + frame(WINDOW_UPDATE, 0, 1, struct.pack(">I", 5000)),
        "dynamic_table": opening
        + frame(HEADERS, END_HEADERS | END_STREAM, 1,
                indexed(2) + indexed(6) + b"\x44\x05/ping" + b"\x41\x09127.0.0.1")
        + frame(HEADERS, END_HEADERS | END_STREAM, 3, indexed(2) + indexed(6) + indexed(63) + indexed(62))
        + frame(HEADERS, END_HEADERS | END_STREAM, 5, b"\x20" + request("GET", "/ping")),
        "malformed_request": opening
        + frame(HEADERS, END_HEADERS | END_STREAM, 1, indexed(2) + literal(4, "/ping"))
        + frame(HEADERS, END_HEADERS | END_STREAM, 3, request("GET", "/ping", ("Upper", "x")))
        + frame(DATA, END_STREAM, 5, b"x")
        + frame(HEADERS, END_HEADERS | END_STREAM, 2, request("GET", "/ping")),
        "extension_method": opening
        + frame(HEADERS, END_HEADERS | END_STREAM, 1, request("PURGE", "/ping")),
        "authorities": opening
        + frame(HEADERS, END_HEADERS | END_STREAM, 1, request("GET", "/ping", ("host", "example.invalid")))
        + frame(HEADERS, END_HEADERS | END_STREAM, 3, request("GET", "/ping", ("host", "localhost"))),
        # Frames on streams the client ended: half-closed, closed, reset.
        "closed_streams": settings((4, 0)) + frame(SETTINGS, ACK, 0)
        + frame(HEADERS, END_HEADERS | END_STREAM, 1, request("GET", "/ping"))
        + frame(HEADERS, END_HEADERS, 3, request("POST", "/start", json))
        + frame(RST_STREAM, 0, 3, struct.pack(">I", 8))
        + frame(DATA, END_STREAM, 3, body)
        + frame(HEADERS, END_HEADERS | END_STREAM, 3, literal("x-trailer", "1"))
        + frame(DATA, END_STREAM, 1, b"x"),
        # A stream id below one already opened, and never used.
        "skipped_id": opening
        + frame(HEADERS, END_HEADERS | END_STREAM, 5, request("GET", "/ping"))
        + frame(HEADERS, END_HEADERS | END_STREAM, 3, request("GET", "/ping")),
    }
    # More streams in progress than the server keeps: each waits for its body.
    many = opening
    for stream in range(1, 2 * 102, 2):
        many += frame(HEADERS, END_HEADERS, stream, request("POST", "/start"))
    seeds["many_streams"] = many + frame(DATA, END_STREAM, 1, body)
    # Streams reset while their routes work still count against the limit.
    resets = opening
    for stream in range(1, 2 * 101, 2):
        resets += (frame(HEADERS, END_HEADERS, stream, request("POST", "/start", json))
                   + frame(DATA, END_STREAM, stream, body) + frame(RST_STREAM, 0, stream, struct.pack(">I", 8)))
    seeds["reset_while_working"] = resets + frame(HEADERS, END_HEADERS | END_STREAM, 203, request("GET", "/ping"))
    # One field in the dynamic table, named again and again by one byte:
    # a few streams hold more header bytes than the connection keeps.
    big = b"\x40\x05x-big" + hpack_int(4000, 7) + b"y" * 4000
    amplified = opening + frame(HEADERS, END_HEADERS | END_STREAM, 1, request("GET", "/ping") + big)
    for stream in range(3, 15, 2):
        amplified += frame(HEADERS, END_HEADERS, stream, request("POST", "/start") + indexed(62) * 99)
    seeds["hpack_amplified"] = amplified
    # Blocks the header guard cuts: past the head limit (more fields than a
    # head may have), with table additions after the cut that later blocks
    # refer to; as many additions as push the older ones out of the table;
    # and blocks within the limit that decode to more than the connection
    # earns, refused, one of them adding an entry a later block names.
    def addition(name, value):
        return b"\x40" + hpack_int(len(name), 7) + name.encode() + hpack_int(len(value), 7) + value.encode()
    past = opening + frame(HEADERS, END_HEADERS | END_STREAM, 1,
                           request("GET", "/ping") + big + indexed(62) * 120 + addition("x-after", "1"))
    seeds["hpack_past_head_limit"] = past + frame(
        HEADERS, END_HEADERS | END_STREAM, 3, request("GET", "/ping") + indexed(62) + indexed(63))
    pushed = request("GET", "/ping") + big + indexed(62) * 101
    pushed += b"".join(addition("a", "%02d" % i) for i in range(130))
    seeds["hpack_table_pushed_out"] = (opening + frame(HEADERS, 0, 1, pushed[:2000])
                                       + frame(CONTINUATION, END_HEADERS, 1, pushed[2000:])
                                       + frame(HEADERS, END_HEADERS | END_STREAM, 3,
                                               request("GET", "/ping") + indexed(62) + indexed(70)))
    costly = opening + frame(HEADERS, END_HEADERS | END_STREAM, 1, request("GET", "/ping") + big)
    for stream in range(3, 43, 2):
        extra = addition("x-late", str(stream)) if stream == 39 else b""
        costly += frame(HEADERS, END_HEADERS | END_STREAM, stream, request("GET", "/ping") + indexed(62) * 98 + extra)
    seeds["hpack_over_allowance"] = costly + frame(
        HEADERS, END_HEADERS | END_STREAM, 43, request("GET", "/ping") + indexed(62))
    for name, frames in seeds.items():
        write("http2", name, h2_script() + frames)
    write("http2", "cut_and_silent", h2_script(answer_at_end=True, sends=(3, 11), log_class=2)
          + seeds["four_routes"][:-40])
    write("http2", "peer_stops_reading", h2_script(reads_at_most=128) + seeds["four_routes"])
    write("http2", "large_log_tight", h2_script(log_class=6, tight=True, sends=(40, 200))
          + seeds["four_routes"])


def subordinate_ids_seeds():
    write("subordinate_ids", "debian", "alice:100000:65536\nbob:165536:65536\n")
    write("subordinate_ids", "mixed", "# ranges\n\n1000:100000:10\r\ncarol:100005:20\n"
          "bad\n:1:2\nx:4294967295:1\ny:0:4294967295\n")


start_params_seeds()
http1_seeds()
http2_seeds()
subordinate_ids_seeds()
