#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a small, meaningful case in the input format of its target
(see the comment at the top of each fuzz/<target>.cpp). Run it from
anywhere; it only adds or replaces the files named seed-*. The other inputs
of a corpus are kept by the minimising described in fuzz/README.md.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data)


def packet(payload):
    return struct.pack("<H", len(payload)) + payload


def header(dst, src, num, dst_vir=0, many_set=None):
    h = bytes([dst, dst_vir, src, 0]) + struct.pack("<h", num) + b"\x00"
    if dst == 255:
        h += bytes(many_set if many_set is not None else [255] * 8)
    return h


def seal(image):
    """Stores the control sum in bytes 39 and 40 of a bytearray image."""
    size = len(image)
    x = 0
    s = size
    for i, b in enumerate(image):
        if i in (39, 40):
            continue
        x ^= b
        s += b
    image[39] = s % 256
    image[40] = x
    return image


def image(size, num_cfg=1, fill=lambda i: (i * 13 + 5) % 256):
    img = bytearray(fill(i) for i in range(size))
    img[0:4] = struct.pack("<I", size)
    img[8] = 12
    img[9:11] = struct.pack("<h", num_cfg)
    return seal(img)


# ---- fuzz_client_receive: closeAt byte, then ops ----
def cr_read(data):
    """One read of 1..1024 bytes."""
    assert 1 <= len(data) <= 1024
    n = len(data) - 1
    return bytes([((n >> 8) << 2) | 0, n & 0xFF]) + data


def cr_fill(count16, byte):
    """One read of count16 * 16 copies of `byte` (count16 1..64)."""
    return bytes([((count16 - 1) << 2) | 2, byte])


def cr_fill_n(n, byte):
    out = b""
    while n >= 1024:
        out += cr_fill(64, byte)
        n -= 1024
    if n:
        assert n % 16 == 0
        out += cr_fill(n // 16, byte)
    return out


CR_CONNECT = bytes([(0 << 2) | 3])
CR_CLOSE = bytes([(1 << 2) | 3])
CR_OK_CRLF = bytes([(2 << 2) | 3])
CR_OK_CR = bytes([(3 << 2) | 3])
CR_ER_CRLF = bytes([(4 << 2) | 3])


def client_receive():
    t = "fuzz_client_receive"
    listing = header(255, 5, 4) + bytes([2]) + struct.pack("<H", 10203) + bytes(8)
    write(t, "greeting-then-binary-packets", b"\x00" +
          cr_read(b"kelmo ready\r\n") +
          cr_read(b"BINARYMODE-OK\r\n" + packet(listing) + packet(b"\x01" * 7) + packet(b"\x02" * 12)))
    write(t, "split-lines", b"\x00" +
          cr_read(b"ab\ncd\r") + cr_read(b"\nabc") + cr_read(b"def\r\n") + cr_read(b"x\r\r"))
    write(t, "lf-after-accept-in-next-read", b"\x00" +
          cr_read(b"BINARYMODE-OK\r") + cr_read(b"\n\x00" + packet(b"hello")))
    write(t, "bad-length-drops-the-read", b"\x00" + CR_OK_CRLF +
          cr_read(b"\xc9\x00" + packet(b"lost1")) + cr_read(b"\x00\x00" + packet(b"kept!")) +
          cr_read(b"\x00\x01abc"))
    write(t, "length-200-and-split-packet", b"\x00" + CR_OK_CRLF +
          cr_read(packet(bytes(range(200)))) + cr_read(b"\x05") + cr_read(b"\x00ab") +
          cr_read(b"cd") + cr_read(b"e"))
    write(t, "password-refused", b"\x00" + CR_ER_CRLF + cr_read(packet(b"after-refusal")))
    write(t, "answer-lookalikes", b"\x00" +
          cr_read(b"binarymode-ok\r\nBINARYMODE-O\r\nBINARYMODE-OKAY and more\r\n" + packet(b"p")))
    write(t, "close-inside-handler", b"\x03" +
          cr_read(b"one\r\ntwo\r\n") + CR_OK_CRLF + cr_read(packet(b"still delivered")))
    write(t, "reconnect-drops-partial-line", b"\x00" +
          cr_read(b"abc") + CR_CONNECT + cr_read(b"def\r\n") + CR_OK_CR + CR_CLOSE + CR_CONNECT +
          cr_read(b"\n\r"))
    # A line longer than the receive buffer keeps its first bytes.
    write(t, "overlong-line", b"\x00" + cr_fill_n(10240, ord("x")) + cr_read(b"yz\r\nnext\r\n"))
    # An answer line that outgrows the buffer, its CR LF and a packet in one
    # read: the LF still belongs to the line.
    write(t, "overlong-answer-line", b"\x00" + cr_read(b"BINARYMODE-OK") +
          cr_fill_n(10240, ord("x")) + cr_read(b"\r\n" + packet(b"hello")))
    # A read that meets a long pending line is taken in two pieces; the LF
    # behind the answer line and a bad length behind it are in the second.
    pending = b"\x00" + cr_fill_n(9008, ord("x"))
    first = b"\r" + b"BINARYMODE-OK" + b"a" * (991 - 15) + b"\r"
    write(t, "answer-at-buffer-edge", pending + cr_read(first + b"\n" + packet(b"hello")))
    write(t, "bad-length-at-buffer-edge", pending +
          cr_read(b"\r" + b"BINARYMODE-OK" + b"a" * (991 - 18) + b"\r\n\xff\xff" + packet(b"lost")))


# ---- fuzz_dispatch: setup, nummod, [write file], then ops ----
def d_setup(cmd, out_kind=0, read_size_index=0):
    return bytes([((read_size_index & 15) << 4) | ((out_kind & 3) << 2) | (cmd - 1)])


def d_msg(index, src, body, many=False):
    """An exchange message; index into {4, 9, 10, 28, 27, 6}."""
    param = index | (8 if many else 0)
    return bytes([(param << 3) | 2, src, len(body)]) + body


def d_image(size, seed=7, num_cfg=1, blocks=(), end_offset=0, flags=0, corrupt=None, extra=None):
    out = bytes([(flags << 3) | 3]) + struct.pack("<H", size - 41) + bytes([seed, num_cfg - 1])
    if flags & 1:
        out += struct.pack("<H", corrupt[0]) + bytes([corrupt[1]])
    if flags & 2:
        out += bytes([extra])
    out += bytes(b % 256 for b in blocks)
    return out + struct.pack("<I", end_offset)


def d_block(data, offset=None, many=False):
    param = (1 if offset is not None else 0) | (2 if many else 0)
    out = bytes([(param << 3) | 4])
    if offset is not None:
        out += struct.pack("<I", offset)
    return out + bytes([len(data)]) + data


def d_end(offset=0):
    return bytes([5]) + struct.pack("<I", offset)


def d_ready(count):
    return bytes([((count - 1) << 3) | 7])


D_RECONNECT = bytes([(0 << 3) | 6])
D_REFUSED = bytes([(1 << 3) | 6])
D_CLOSE = bytes([(2 << 3) | 6])
D_HANG_UP = bytes([(4 << 3) | 6])


def d_write_file(length, size=None, pattern=0, missing=False, valid=True):
    flags = ((pattern << 3) | (1 if missing else 0) | (2 if size is None else 0) |
             (4 if valid else 0))
    out = bytes([flags]) + struct.pack("<H", length)
    if size is not None:
        out += struct.pack("<I", size)
    return out


def dispatch():
    t = "fuzz_dispatch"
    mod = struct.pack("<H", 63)
    reply = bytes([2]) + struct.pack("<H", 10203) + bytes([0, 53, 26, 15, 6, 14, 3, 9])
    write(t, "listing", d_setup(3) + mod +
          d_msg(0, 5, reply) + d_msg(0, 7, reply + b"\x01") + d_msg(0, 200, bytes(11)) +
          d_msg(0, 9, reply[:5]))
    write(t, "read-241-in-100-100-41", d_setup(1) + mod + d_image(241, blocks=(99, 99, 149)))
    write(t, "read-241-small-reads", d_setup(1, read_size_index=4) + mod +
          d_image(241, blocks=(99, 99, 149)))
    write(t, "read-bad-control-sum", d_setup(1) + mod +
          d_image(241, blocks=(149, 149), flags=1, corrupt=(100, 1)))
    write(t, "read-more-than-size", d_setup(1) + mod +
          d_image(300, blocks=(149, 149, 149), flags=2, extra=60))
    write(t, "read-over-existing-file", d_setup(1, out_kind=1) + mod + d_image(41, blocks=(40,)))
    write(t, "read-through-link", d_setup(1, out_kind=2) + mod + d_image(500, num_cfg=5,
                                                                         blocks=(149,) * 4))
    write(t, "read-into-directory", d_setup(1, out_kind=3) + mod + d_image(241, blocks=(149, 149)))
    write(t, "read-duplicate-block", d_setup(1) + mod +
          d_block(b"A" * 100) + d_block(b"B" * 100, offset=0) + d_end())
    write(t, "read-many-header-blocks", d_setup(1) + mod + d_image(241, flags=4, blocks=(149, 149)))
    write(t, "read-end-before-header", d_setup(1) + mod + d_block(b"C" * 20) + d_end(5))
    write(t, "read-module-255", d_setup(1) + struct.pack("<H", 255) + d_image(241, blocks=(149, 149)))
    write(t, "read-reconnect-restarts", d_setup(1) + mod + d_block(b"D" * 80) + D_RECONNECT +
          d_image(241, blocks=(149, 149)))
    write(t, "read-abort", d_setup(1) + mod + d_block(b"E" * 80) + d_msg(2, 63, b""))
    write(t, "write-241", d_setup(2) + mod + d_write_file(241) + d_ready(5))
    write(t, "write-300", d_setup(2) + mod + d_write_file(300, pattern=3) + d_ready(4))
    write(t, "write-longer-file", d_setup(2) + mod + d_write_file(400, size=241) + d_ready(5))
    write(t, "write-shorter-file", d_setup(2) + mod + d_write_file(100, size=241) + d_ready(3))
    write(t, "write-bad-control-sum", d_setup(2) + mod + d_write_file(241, valid=False) +
          d_ready(3))
    write(t, "write-size-zero", d_setup(2) + mod + d_write_file(50, size=0) + d_ready(2))
    write(t, "write-tiny-file", d_setup(2) + mod + d_write_file(2, size=0x0505) + d_ready(3))
    write(t, "write-missing-file", d_setup(2) + mod + d_write_file(10, missing=True) + d_ready(2))
    write(t, "write-reconnect-restarts", d_setup(2, read_size_index=1) + mod +
          d_write_file(241) + d_ready(2) + D_RECONNECT + d_ready(5))
    write(t, "write-then-listing-reply", d_setup(2) + mod + d_write_file(241) + d_ready(1) +
          d_msg(0, 4, reply) + d_ready(4))
    write(t, "password-refused", d_setup(3) + mod + D_REFUSED + d_msg(0, 5, reply))
    write(t, "raw-bad-length", d_setup(3) + mod + bytes([0, 5]) + b"\xc9\x00abcd" + d_msg(0, 5, reply))
    write(t, "server-hangs-up-mid-read", d_setup(1) + mod + d_block(b"F" * 80) + D_HANG_UP +
          d_block(b"G" * 80) + D_RECONNECT + d_image(241, blocks=(149, 149)))
    write(t, "server-hangs-up-mid-write", d_setup(2) + mod + d_write_file(241) + d_ready(1) +
          D_HANG_UP + d_ready(1) + D_RECONNECT + d_ready(5))
    # The end message fails to leave; a second message 9 already read must
    # not end the write with status 0.
    ready = packet(header(0, 63, 9))
    write(t, "write-end-message-lost", d_setup(2) + mod + d_write_file(241) + d_ready(2) +
          D_HANG_UP + bytes([0, 2 * len(ready) - 1]) + 2 * ready)
    write(t, "closed-then-packets", d_setup(1) + mod + D_CLOSE + d_image(241, blocks=(149, 149)))


# ---- fuzz_netmes: raw bytes ----
def netmes():
    t = "fuzz_netmes"
    write(t, "header-258", bytes([3, 0, 0, 0, 2, 1, 0]))
    write(t, "message-minus-1", bytes([3, 1, 2, 3, 0xFF, 0xFF, 9]) + b"body")
    write(t, "many-15", bytes([255, 0, 0, 0, 4, 0, 0]) + bytes([255] * 8))
    write(t, "many-14", bytes([255, 0, 0, 0, 4, 0, 0]) + bytes([255] * 7))
    write(t, "short-6", bytes([1, 2, 3, 4, 5, 6]))
    write(t, "body-213", bytes([5, 0, 6, 0, 28, 0, 0]) + bytes(range(206)))
    write(t, "body-214", bytes([5, 0, 6, 0, 28, 0, 0]) + bytes(207))
    write(t, "set-operations", bytes([1, 2, 3, 4, 5, 6, 7, 0]) +
          bytes([2, 0, 2, 63, 2, 64, 2, 0xFF, 4, 0, 4, 63, 1, 0, 3, 0, 4, 0, 0, 0]))


# ---- fuzz_control_sum: raw images ----
def control_sum():
    t = "fuzz_control_sum"
    zero = bytearray(41)
    zero[0] = 41
    zero[8] = 12
    zero[9] = 1
    zero[39] = 95
    zero[40] = 36
    write(t, "image-41", bytes(zero))
    write(t, "image-241", bytes(image(241, num_cfg=3)))
    v11 = bytearray(zero)
    v11[8] = 11
    write(t, "version-11", bytes(v11))
    for name, n in (("tables-0", 0), ("tables-6", 6), ("tables-minus-1", -1)):
        img = image(60)
        img[9:11] = struct.pack("<h", n)
        write(t, name, bytes(seal(img)))
    big = bytearray(zero)
    big[0:4] = struct.pack("<I", 524289)
    write(t, "size-beyond-limit", bytes(big))
    small = bytearray(zero)
    small[0:4] = struct.pack("<I", 40)
    write(t, "size-40", bytes(small))
    longer = image(100) + bytes(50)
    write(t, "held-beyond-size", bytes(longer))


# ---- fuzz_command_line: arguments joined by NUL ----
def command_line():
    t = "fuzz_command_line"
    cases = {
        "read": ["-kelmoip", "10.0.0.1", "-password", "123456", "-nummod", "7", "-r", "out.bin"],
        "help": ["-h"],
        "help-among-others": ["-kelmoip", "10.0.0.1", "-h"],
        "refused-address-stops": ["-d", "-kelmoip", "999.1.1.1", "-r", "f"],
        "bad-addresses": ["-kelmoip", "1..2.3", "-kelmoip", "1.2.3.4."],
        "localhost-and-port-0": ["-kelmoip", "localhost", "-nummod", "x7", "-kelmoport", "0"],
        "password-eats-option": ["-kelmoip", "255.255.255.255", "-password", "-d"],
        "last-option-without-value": ["-kelmoip", "010.001.000.255", "-r"],
        "read-then-write-then-list": ["-r", "a", "-w", "b", "-l", "-kelmoip", "0.0.0.0"],
        "empty-values": ["-kelmoip", "1.2.3.4", "-password", "", "-nummod", "", "-kelmoport",
                         "99999999999999999999"],
        "no-address": ["-kelmoip"],
        "two-passwords": ["-password", "aaaaaa", "-password", "bb", "-kelmoip", "1.1.1.1"],
    }
    for name, args in cases.items():
        write(t, name, b"\x00".join(a.encode() for a in args))


# ---- fuzz_run_manifest: a backup run's manifest.json ----
def run_manifest():
    t = "fuzz_run_manifest"
    import json
    ok = {"module": 5, "type": "RQ-1", "version": "1.02.03",
          "config_time": "2009-03-14T15:26:53", "status": "OK", "outcome": "ok",
          "attempts": 1, "file": "module-05.bin", "size": 241, "control_sum": 17000,
          "sha256": "c19eaff90757b588a9f008e6d3cfa53b95375bb6f21c60c399a9e1ad9a0d7366",
          "changed": True, "carried_over": False}
    failed = {"module": 17, "type": "DGLN", "version": "6.55.35", "config_time": None,
              "status": "IGN", "outcome": "no reply", "attempts": 3,
              "reason": "tarvex ended with status 255 (tarvex: \u00e9\"quoted\")"}
    unlisted = {"module": 200, "type": "", "version": "", "config_time": None, "status": "",
                "outcome": "not listed", "attempts": 0, "reason": "did not answer the listing"}
    doc = {"format": 1, "exchange": "north-1", "address": "10.20.0.5:10001",
           "run": "20261214T020005Z", "started": "2026-12-14T02:00:05Z",
           "finished": "2026-12-14T02:00:09Z", "changed_only": False,
           "listing_error": None, "modules": [ok, failed, unlisted]}
    write(t, "run.json", (json.dumps(doc, indent=2) + "\n").encode())
    down = dict(doc, listing_error="connection refused", modules=[])
    write(t, "listing-failed.json", json.dumps(down).encode())
    odd_time = dict(ok, config_time="2009-13-140T25:61:255")
    write(t, "clock-fields-above-99.json", json.dumps(dict(doc, modules=[odd_time])).encode())
    write(t, "module-twice.json", json.dumps(dict(doc, modules=[ok, ok])).encode())
    write(t, "escapes.json", b'{"s": "\\u0000\\ud83d\\ude00\\/\\b\\f\\n\\r\\t", '
          b'"n": [-0, 0.5e-3, 1E+400, 18446744073709551616], "t": [true, false, null]}')
    write(t, "utf8.json", '["caf\u00e9", "\U0001F600"]'.encode("utf-8"))
    write(t, "nested.json", b"[" * 32 + b"]" * 32)
    write(t, "too-deep.json", b"[" * 33 + b"]" * 33)
    write(t, "truncated.json", json.dumps(doc).encode()[:200])
    write(t, "format-2.json", json.dumps(dict(doc, format=2)).encode())


def main():
    client_receive()
    dispatch()
    netmes()
    control_sum()
    command_line()
    run_manifest()
    return 0


if __name__ == "__main__":
    sys.exit(main())
