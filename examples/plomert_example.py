"""Ten plans from one analysis of a sound, written as the tool writes them.

    PYTHONPATH=<prefix>/lib/python3.11/dist-packages python3 examples/plomert_example.py in.wav

Reads with the standard library's wave module (soundfile.read gives the
same arrays), analyses once, renders variations 1..10 of a constrained
scramble (seed 7) and writes them as variation_<n>.wav; prints the shapes of W and H.
"""
import sys
import wave

import numpy as np

import plomert


def read(path):
    with wave.open(path, "rb") as w:
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
        return data.reshape(-1, w.getnchannels()) / 32768.0, w.getframerate()


def main(path, k=20):
    y, sr = read(path)
    a = plomert.analyse(y, sr, k=k, operation="cscr", factor=0.5, seed=7,
                        progress=lambda stage, channel, f: print(f"\r{stage} {channel}: {f:4.0%}",
                                                                 end="", flush=True))
    print()
    print("W:", a.W(0).shape, "H:", a.H(0).shape)
    for v in range(1, 11):
        plan = a.plan("cscr", factor=0.5, seed=7, variation=v)
        a.render_file(f"variation_{v}.wav", plan)
        out = a.render(plan)
        print(f"variation_{v}.wav: peak {np.max(np.abs(out)):.3f}")


if __name__ == "__main__":
    main(sys.argv[1], *(int(x) for x in sys.argv[2:3]))
