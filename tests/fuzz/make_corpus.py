#!/usr/bin/env python3
"""Writes the fuzzers' seed corpus: small valid and broken sound files in
corpus/wav, argument vectors (NUL-separated words) in corpus/cli. The
containers other than WAVE come from sox when it is installed."""
import math
import os
import shutil
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
WAV_DIR = os.path.join(HERE, "corpus", "wav")
CLI_DIR = os.path.join(HERE, "corpus", "cli")


def chunk(tag, body):
    pad = b"\0" if len(body) & 1 else b""
    return tag + struct.pack("<I", len(body)) + body + pad


def fmt_body(tag, channels, rate, bits, align=None, extra=b""):
    if align is None:
        align = channels * ((bits + 7) // 8)
    return struct.pack("<HHIIHH", tag, channels, rate & 0xFFFFFFFF,
                       (rate * align) & 0xFFFFFFFF, align, bits) + extra


def riff(chunks, magic=b"RIFF", size=None):
    body = b"WAVE" + b"".join(chunks)
    return magic + struct.pack("<I", len(body) if size is None else size) + body


def wav(tag, channels, rate, bits, data, align=None, extra=b"", data_size=None):
    fmt = chunk(b"fmt ", fmt_body(tag, channels, rate, bits, align, extra))
    if data_size is None:
        dat = chunk(b"data", data)
    else:
        dat = b"data" + struct.pack("<I", data_size) + data
    return riff([fmt, dat])


def tone(frames, channels=1, bits=16):
    out = bytearray()
    for i in range(frames):
        for c in range(channels):
            v = math.sin(i * 0.07 * (c + 1))
            if bits == 8:
                out += struct.pack("<B", int(128 + 100 * v))
            elif bits == 16:
                out += struct.pack("<h", int(20000 * v))
            elif bits == 24:
                out += struct.pack("<i", int(5000000 * v))[:3]
            elif bits == 32:
                out += struct.pack("<i", int(1e9 * v))
    return bytes(out)


def floats(frames, fmt="<f"):
    return b"".join(struct.pack(fmt, 0.5 * math.sin(i * 0.07)) for i in range(frames))


def extensible(channels, rate, bits, subformat_tag, data):
    guid_tail = b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"
    extra = struct.pack("<HHI", 22, bits, 3 if channels == 2 else 4)
    extra += struct.pack("<H", subformat_tag) + guid_tail
    return wav(0xFFFE, channels, rate, bits, data, extra=extra)


def wave_seeds():
    mono = tone(120)
    seeds = {
        "mono16.wav": wav(1, 1, 8000, 16, mono),
        "stereo16.wav": wav(1, 2, 44100, 16, tone(80, 2)),
        "three_channels.wav": wav(1, 3, 8000, 16, tone(60, 3)),
        "pcm8.wav": wav(1, 1, 8000, 8, tone(200, 1, 8)),
        "pcm24.wav": wav(1, 1, 8000, 24, tone(100, 1, 24)),
        "pcm32.wav": wav(1, 1, 8000, 32, tone(80, 1, 32)),
        "float32.wav": wav(3, 1, 8000, 32, floats(80)),
        "float64.wav": wav(3, 1, 8000, 64, floats(40, "<d")),
        "extensible_pcm16.wav": extensible(2, 8000, 16, 1, tone(60, 2)),
        "extensible_float.wav": extensible(1, 8000, 32, 3, floats(60)),
        "ulaw.wav": wav(7, 1, 8000, 8, bytes(range(200))),
        "alaw.wav": wav(6, 1, 8000, 8, bytes(range(200))),
        "ima_adpcm.wav": wav(0x11, 1, 8000, 4, bytes(256), align=256,
                             extra=struct.pack("<HH", 2, 505)),
        "truncated_header.wav": wav(1, 1, 8000, 16, mono)[:30],
        "truncated_data.wav": wav(1, 1, 8000, 16, tone(400))[:300],
        "data_size_ffffffff.wav": wav(1, 1, 8000, 16, mono, data_size=0xFFFFFFFF),
        "riff_size_ffffffff.wav": riff([chunk(b"fmt ", fmt_body(1, 1, 8000, 16)),
                                        chunk(b"data", mono)], size=0xFFFFFFFF),
        "zero_channels.wav": wav(1, 0, 8000, 16, mono),
        "zero_rate.wav": wav(1, 1, 0, 16, mono),
        "rate_one.wav": wav(1, 1, 1, 16, mono),
        "rate_max.wav": wav(1, 1, 0xFFFFFFFF, 16, mono),
        "block_align_absurd.wav": wav(1, 1, 8000, 16, mono, align=65535),
        "block_align_zero.wav": wav(1, 2, 8000, 16, mono, align=0),
        "bits_zero.wav": wav(1, 1, 8000, 0, mono, align=1),
        "odd_data_size.wav": wav(1, 1, 8000, 16, mono + b"\x01"),
        "one_frame.wav": wav(1, 1, 8000, 16, tone(1)),
        "no_data_chunk.wav": riff([chunk(b"fmt ", fmt_body(1, 1, 8000, 16))]),
        "no_fmt_chunk.wav": riff([chunk(b"data", mono)]),
        "data_before_fmt.wav": riff([chunk(b"data", mono),
                                     chunk(b"fmt ", fmt_body(1, 1, 8000, 16))]),
        "list_chunk_first.wav": riff([chunk(b"LIST", b"INFOISFT" + struct.pack("<I", 5) + b"abcd\0\0"),
                                      chunk(b"fmt ", fmt_body(1, 1, 8000, 16)),
                                      chunk(b"data", mono)]),
        "fmt_size_huge.wav": riff([b"fmt " + struct.pack("<I", 0xFFFFFFF0) +
                                   fmt_body(1, 1, 8000, 16), chunk(b"data", mono)]),
        "fmt_short.wav": riff([chunk(b"fmt ", fmt_body(1, 1, 8000, 16)[:10]),
                               chunk(b"data", mono)]),
        "rifx.wav": b"RIFX" + struct.pack(">I", 36 + 40) + b"WAVEfmt " + struct.pack(">I", 16) +
                    struct.pack(">HHIIHH", 1, 1, 8000, 16000, 2, 16) + b"data" +
                    struct.pack(">I", 40) + bytes(40),
        "rf64.wav": b"RF64" + struct.pack("<I", 0xFFFFFFFF) + b"WAVE" +
                    chunk(b"ds64", struct.pack("<QQQI", 36 + 200, 200, 100, 0)) +
                    chunk(b"fmt ", fmt_body(1, 1, 8000, 16)) +
                    b"data" + struct.pack("<I", 0xFFFFFFFF) + tone(100),
        "empty": b"",
        "text.wav": b"this is not a sound file\n" * 8,
    }
    return seeds


def sox_seeds(base):
    if shutil.which("sox") is None:
        return {}
    out = {}
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src.wav")
        with open(src, "wb") as f:
            f.write(base)
        for name, args in [("aiff16.aiff", []), ("aifc16.aifc", []), ("caf16.caf", []),
                           ("w64_16.w64", []), ("flac16.flac", []), ("au16.au", []),
                           ("aiff8.aiff", ["-b", "8"]), ("ms_adpcm.wav", ["-e", "ms-adpcm"]),
                           ("gsm.wav", ["-e", "gsm-full-rate"])]:
            dst = os.path.join(tmp, name)
            if subprocess.run(["sox", src] + args + [dst], capture_output=True).returncode == 0:
                with open(dst, "rb") as f:
                    out[name] = f.read()
    return out


CLI_SEEDS = [
    ["-i", "in.wav"],
    ["-i", "a.wav", "-o", "b.wav", "-k", "5", "-s", "1"],
    ["-p", "xsynth", "-i", "a.wav", "-t", "b.wav", "-c", "7"],
    ["-p", "xsynth_inj", "-i", "a.wav", "-t", "b.wav", "-k", "40", "-c", "20"],
    ["-p", "cscr", "-f", "0.3", "-i", "a.wav"],
    ["-p", "rank", "-v", "0.6", "-w", "0.02", "-i", "a.wav"],
    ["-i", "a.wav", "-t", "b.wav"],
    ["-p", "xsynth", "-i", "a.wav"],
    ["-p", "bogus", "-i", "a.wav"],
    ["-k", "99999999999999999999", "-i", "a.wav"],
    ["-k", "-3", "-i", "a.wav"],
    ["-c", "1001", "-i", "a.wav"],
    ["-v", "nan", "-i", "a.wav"],
    ["-f", "inf", "-i", "a.wav"],
    ["-w", "1e40", "-i", "a.wav"],
    ["-h", "x"],
    ["-i"],
    ["-z", "-i", "a.wav"],
    ["--", "-i", "a.wav"],
    ["a.wav", "-i", "b.wav"],
    ["-ia.wav", "-k3"],
    ["-i", "a.wav", "--seed", "7", "--variations=3", "--plan-out", "p.json"],
    ["--plan=p.json", "--analysis", "a.npz", "--stereo-link", "-i", "a.wav"],
    ["--threads", "2", "--components", "dir", "--progress=never", "-i", "a.wav"],
    ["--picture", "x.png", "--any-pcm", "--bits", "24", "--pad", "--ola-normalise", "-i", "a"],
    ["--level", "source", "--dither", "--see", "1", "-i", "a.wav"],
    ["--sede", "2", "-i", "a.wav"],
    ["--p", "-i", "a.wav"],
    ["--help=1"],
    ["--version"],
]


def main():
    for d in (WAV_DIR, CLI_DIR):
        os.makedirs(d, exist_ok=True)
    seeds = wave_seeds()
    seeds.update(sox_seeds(seeds["stereo16.wav"]))
    for name, data in seeds.items():
        with open(os.path.join(WAV_DIR, name), "wb") as f:
            f.write(data)
    for i, words in enumerate(CLI_SEEDS):
        with open(os.path.join(CLI_DIR, "args%02d" % i), "wb") as f:
            f.write(b"\0".join(w.encode() for w in words))


if __name__ == "__main__":
    main()
