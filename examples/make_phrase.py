#!/usr/bin/env python3
"""Writes examples/phrase.wav: a three-second stereo phrase at 22050 Hz.

Plucked-string notes (Karplus-Strong) over a soft bass line, a little
different in each channel. Deterministic: the same bytes every time.
"""
import math
import random
import struct
import wave

RATE = 22050
SECONDS = 3.0
FRAMES = int(RATE * SECONDS)


def pluck(freq, length, rng, decay=0.996):
    period = max(2, int(round(RATE / freq)))
    buf = [rng.uniform(-1.0, 1.0) for _ in range(period)]
    out = []
    for i in range(length):
        j = i % period
        nxt = buf[(j + 1) % period]
        out.append(buf[j])
        buf[j] = decay * 0.5 * (buf[j] + nxt)
    return out


def main():
    rng = random.Random(20261222)
    left = [0.0] * FRAMES
    right = [0.0] * FRAMES
    # (start in beats, midi note, pan 0 = left .. 1 = right); 0.25 s per beat
    melody = [(0, 64, 0.3), (1, 67, 0.6), (2, 71, 0.4), (3, 69, 0.7), (4, 67, 0.3),
              (5, 64, 0.6), (6, 62, 0.5), (7, 64, 0.4), (8, 67, 0.5), (9, 72, 0.6),
              (10, 71, 0.3)]
    for beat, note, pan in melody:
        start = int(beat * 0.25 * RATE)
        freq = 440.0 * 2.0 ** ((note - 69) / 12.0)
        tone = pluck(freq, FRAMES - start, rng)
        for i, v in enumerate(tone):
            left[start + i] += 0.35 * (1.0 - pan) * v
            right[start + i] += 0.35 * pan * v
    bass = [40, 40, 43, 45]
    for n in range(FRAMES):
        t = n / RATE
        note = bass[int(t / 0.75) % len(bass)]
        freq = 440.0 * 2.0 ** ((note - 69) / 12.0)
        local = math.fmod(t, 0.75)
        env = min(1.0, local / 0.02) * math.exp(-2.5 * local)
        v = 0.18 * env * (math.sin(2 * math.pi * freq * t)
                          + 0.3 * math.sin(4 * math.pi * freq * t))
        left[n] += v
        right[n] += 0.9 * v
    peak = max(max(abs(x) for x in left), max(abs(x) for x in right))
    gain = 0.8 / peak
    with wave.open("phrase.wav", "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        data = bytearray()
        for a, b in zip(left, right):
            data += struct.pack("<hh", int(round(a * gain * 32767)), int(round(b * gain * 32767)))
        w.writeframes(bytes(data))


if __name__ == "__main__":
    main()
