#!/usr/bin/env python3
"""Writes the fuzzers' seed corpus: small valid and broken sound files in
corpus/wav, argument vectors (NUL-separated words) in corpus/cli, plan files
in corpus/plan and analysis archives in corpus/analysis (valid_* ones read,
bad_* ones are refused: the test suite checks both). The containers other
than WAVE come from sox when it is installed."""
import copy
import io
import json
import math
import os
import shutil
import struct
import subprocess
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
WAV_DIR = os.path.join(HERE, "corpus", "wav")
CLI_DIR = os.path.join(HERE, "corpus", "cli")
PLAN_DIR = os.path.join(HERE, "corpus", "plan")
ANALYSIS_DIR = os.path.join(HERE, "corpus", "analysis")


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


# Plan files for the runs of tests/fuzz/file_inputs.h.
def plan_file(pairs_per_plan, linked=False, target=False):
    doc = {
        "plomert_plan": 1,
        "tool": "plomert 0.1",
        "source": {"path": "in.wav", "frames": 22050, "rate": 22050.0, "channels": 2},
        "target": ({"path": "t.wav", "frames": 17640, "rate": 22050.0, "channels": 1}
                   if target else None),
        "settings": {"k": 4, "c": 3, "f": 0.8, "w": 0.08, "v": 0.75,
                     "operation": "xsynth" if target else "scr", "seed": 1,
                     "stereo_link": linked, "pad": False, "ola_normalise": False},
        "variations": [],
    }
    for v, plans in enumerate(pairs_per_plan):
        doc["variations"].append({
            "variation": v + 1, "output": "out_%d.wav" % (v + 1),
            "generator": "process" if v == 0 else "private", "seed": 1 + 1000 * v,
            "plans": [{"channels": [1, 2] if linked else [u + 1],
                       "basis": "target" if target else "source", "pairs": pairs}
                      for u, pairs in enumerate(plans)]})
    return doc


def plan_seeds():
    stereo = plan_file([[[[1, 2], [2, 1], [3, 4], [4, 3]], [[1, 1], [2, 2], [3, 3], [4, 4]]],
                        [[[1, 4], [2, 3]], [[4, 4], [4, 4], [4, 4]]]])
    seeds = {
        "valid_stereo.json": stereo,
        "valid_linked.json": plan_file([[[[1, 3], [2, 2], [3, 1], [4, 4]]]], linked=True),
        "valid_xsynth.json": plan_file([[[[3, 1], [1, 2]], [[2, 3]]]], target=True),
        "valid_empty_plans.json": plan_file([[[], []]]),
    }
    def edited(change):
        doc = copy.deepcopy(stereo)
        change(doc)
        return doc
    seeds["bad_basis_range.json"] = edited(
        lambda d: d["variations"][0]["plans"][0]["pairs"].append([5, 1]))
    seeds["bad_zero.json"] = edited(
        lambda d: d["variations"][0]["plans"][1]["pairs"].append([0, 1]))
    seeds["bad_k.json"] = edited(lambda d: d["settings"].update(k=5))
    seeds["bad_channels.json"] = edited(lambda d: d["source"].update(channels=1))
    seeds["bad_variation_number.json"] = edited(lambda d: d["variations"][1].update(variation=7))
    seeds["bad_float_pair.json"] = edited(
        lambda d: d["variations"][0]["plans"][0]["pairs"].append([1.0, 2]))
    seeds["bad_negative.json"] = edited(lambda d: d["settings"].update(seed=-1))
    seeds["bad_target_basis.json"] = edited(
        lambda d: d["variations"][0]["plans"][0].update(basis="target"))
    seeds["bad_missing_settings.json"] = edited(lambda d: d.pop("settings"))
    seeds["bad_one_plan.json"] = edited(lambda d: d["variations"][0]["plans"].pop())
    texts = {name: json.dumps(doc, indent=2).encode() for name, doc in seeds.items()}
    texts["bad_malformed.json"] = texts["valid_stereo.json"][:100]
    texts["bad_deep.json"] = b"[" * 64 + b"]" * 64
    texts["bad_empty.json"] = b""
    texts["bad_array.json"] = b"[1, 2, 3]"
    texts["bad_huge_number.json"] = texts["valid_stereo.json"].replace(
        b'"k": 4', b'"k": 123456789012345678901234567890')
    # A key given twice in one object, where the document would keep the
    # last: at the top, in settings, in a variation and in a plan.
    valid = texts["valid_stereo.json"]
    texts["bad_duplicate_top.json"] = valid.replace(b'"tool": ', b'"tool": "x",\n  "tool": ', 1)
    texts["bad_duplicate_settings.json"] = valid.replace(b'"k": 4,', b'"k": 4,\n    "k": 4,', 1)
    texts["bad_duplicate_variation.json"] = valid.replace(
        b'"seed": 1001,', b'"seed": 1001,\n      "seed": 1,', 1)
    at = valid.rfind(b'"basis": "source",')
    texts["bad_duplicate_plan.json"] = (valid[:at] + b'"basis": "target", ' + valid[at:])
    return texts


# The meta record of an analysis archive: the fields of pl_analysisfile.cpp.
META_FIELDS = [
    ("format", "q"), ("source_hash", "Q"), ("source_samples", "q"), ("source_rate", "d"),
    ("channels", "q"), ("target_hash", "Q"), ("target_samples", "q"), ("target_rate", "d"),
    ("target_channels", "q"), ("k", "q"), ("c", "q"), ("window", "d"), ("overlap", "d"),
    ("pad", "q"),
    ("fft_size", "q"), ("hop_size", "q"), ("frames", "q"), ("target_frames", "q"),
    ("seed", "Q"), ("stereo_link", "q"), ("operation", "10s"), ("factor", "d"),
    ("iterations", "q"),
]
NPY_TYPES = {"q": "'<i8'", "Q": "'<u8'", "d": "'<f8'", "10s": "'|S10'"}


def npy_header(descr, shape):
    dims = ", ".join(str(d) for d in shape) + ("," if len(shape) == 1 else "")
    text = "{'descr': %s, 'fortran_order': False, 'shape': (%s), }" % (descr, dims)
    pad = (64 - (10 + len(text) + 1) % 64) % 64
    text += " " * pad + "\n"
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(text)) + text.encode()


def npy_doubles(rows, cols, start=0.25):
    values = [start + 0.125 * i for i in range(rows * cols)]
    return npy_header("'<f8'", (rows, cols)) + struct.pack("<%dd" % len(values), *values)


def meta_npy(**values):
    descr = "[" + ", ".join("('%s', %s)" % (n, NPY_TYPES[t]) for n, t in META_FIELDS) + "]"
    body = b"".join(struct.pack("<" + t, values[n]) for n, t in META_FIELDS)
    return npy_header(descr, ()) + body


def meta_values(channels=1, target_channels=0):
    return dict(format=1, source_hash=12345, source_samples=4000, source_rate=8000.0,
                channels=channels, target_hash=99 if target_channels else 0,
                target_samples=3000 if target_channels else 0,
                target_rate=8000.0 if target_channels else 0.0,
                target_channels=target_channels, k=2, c=3 if target_channels else 0,
                window=0.001, overlap=0.75, fft_size=8, hop_size=2, frames=3,
                target_frames=4 if target_channels else 0, seed=1, stereo_link=0, pad=0,
                operation=b"xsynth" if target_channels else b"scr", factor=0.8,
                iterations=100)


def members(channels=1, target_channels=0, **changes):
    meta = meta_values(channels, target_channels)
    meta.update(changes)
    out = [("meta.npy", meta_npy(**meta))]
    for c in range(1, channels + 1):
        out.append(("W_%d.npy" % c, npy_doubles(5, 2)))
        out.append(("H_%d.npy" % c, npy_doubles(2, 3)))
    for c in range(1, (channels if target_channels else 0) + 1):
        out.append(("targetW_%d.npy" % c, npy_doubles(5, 3)))
    return out


def archive(entries, compression=zipfile.ZIP_STORED, force_zip64=False):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression) as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = compression
            if force_zip64:
                with z.open(info, "w", force_zip64=True) as f:
                    f.write(data)
            else:
                z.writestr(info, data)
    return buffer.getvalue()


def analysis_seeds():
    mono = archive(members())
    seeds = {
        "valid_mono.npz": mono,
        "valid_stereo_target.npz": archive(members(2, 1)),
        "valid_forced_zip64.npz": archive(members(2), force_zip64=True),
        "bad_truncated.npz": mono[:len(mono) // 2],
        "bad_trailing.npz": mono + b"\0",
        "bad_compressed.npz": archive(members(), zipfile.ZIP_DEFLATED),
        "bad_missing_h.npz": archive([m for m in members() if m[0] != "H_1.npy"]),
        "bad_extra_member.npz": archive(members() + [("X.npy", npy_doubles(1, 1))]),
        "bad_duplicate.npz": archive(members() + [("W_1.npy", npy_doubles(5, 2))]),
        "bad_shape.npz": archive(members(k=3)),
        "bad_huge_k.npz": archive(members(k=5000)),
        "bad_frames.npz": archive(members(frames=1 << 40)),
        "bad_format.npz": archive(members(format=2)),
        "bad_negative_value.npz": archive(
            [(n, d if n != "W_1.npy" else npy_header("'<f8'", (5, 2)) +
              struct.pack("<10d", *([-1.0] * 10))) for n, d in members()]),
        "bad_nan.npz": archive(
            [(n, d if n != "H_1.npy" else npy_header("'<f8'", (2, 3)) +
              struct.pack("<6d", *([float("nan")] * 6))) for n, d in members()]),
        "bad_fortran.npz": archive(
            [(n, d.replace(b"False", b"True ") if n == "W_1.npy" else d) for n, d in members()]),
        "bad_text.npz": b"PK\x05\x06 not really an archive",
        "bad_empty.npz": b"",
    }
    crc = bytearray(mono)
    crc[len(crc) // 2] ^= 0x40
    seeds["bad_checksum.npz"] = bytes(crc)
    seeds["bad_bare.npy"] = npy_doubles(2, 2)
    return seeds


def main():
    for d in (WAV_DIR, CLI_DIR, PLAN_DIR, ANALYSIS_DIR):
        os.makedirs(d, exist_ok=True)
    seeds = wave_seeds()
    seeds.update(sox_seeds(seeds["stereo16.wav"]))
    for name, data in seeds.items():
        with open(os.path.join(WAV_DIR, name), "wb") as f:
            f.write(data)
    for i, words in enumerate(CLI_SEEDS):
        with open(os.path.join(CLI_DIR, "args%02d" % i), "wb") as f:
            f.write(b"\0".join(w.encode() for w in words))
    for folder, files in ((PLAN_DIR, plan_seeds()), (ANALYSIS_DIR, analysis_seeds())):
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
