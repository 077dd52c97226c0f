"""The Python module against the command line: the module's output, written
with the tool's own 16-bit rule (computed here in numpy), is the file a CLI
run of the same settings writes, for every operation, mono and stereo,
linked and not; the analysis's factors and saved file; threads, progress,
cancellation and errors."""
import os
import subprocess
import sys
import threading
import time
import wave

import numpy as np
import pytest

import plomert

EXE = os.environ["PLOMERT_EXE"]
RATE = 22050


def tone(seconds, channels, seed):
    """A few decaying harmonic notes and a little noise, channels differing."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * RATE)) / RATE
    notes = [220.0, 277.18, 329.63, 440.0]
    out = np.zeros((len(t), channels))
    for c in range(channels):
        base = np.array(notes)[(np.floor(t * 4).astype(int) + c) % 4]
        env = np.exp(-6.0 * np.fmod(t, 0.25))
        v = sum(np.sin(2 * np.pi * base * h * t) / h for h in range(1, 5))
        out[:, c] = (0.3 * env * v + 0.01 * rng.uniform(-1, 1, len(t))) / (1 + 2 * c)
    return np.round(out * 32767 * 0.8).astype(np.int16)


def write_wav(path, samples):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(samples.shape[1])
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(samples.astype("<i2").tobytes())


def read_wav(path):
    """(frames, channels) float64 as soundfile.read gives a 16-bit file."""
    with wave.open(str(path), "rb") as w:
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
        return data.reshape(-1, w.getnchannels()) / 32768.0, w.getframerate()


def sixteen_bit(y):
    """The tool's rule: divided by the common peak and times 0.999 when the
    peak reaches 1, then x * 32768 truncated toward zero, within +-32767."""
    y = np.array(y, dtype=np.float64, copy=True)
    finite = np.isfinite(y)
    peak = np.max(np.abs(y[finite])) if finite.any() else 0.0
    if peak >= 1.0:
        y = y / peak
        y = y * 0.999
    s = y * 32768.0
    q = np.trunc(np.clip(np.nan_to_num(s, nan=0.0), -32767.0, 32767.0))
    return q.astype("<i2")


def data_bytes(path):
    with wave.open(str(path), "rb") as w:
        return w.getnchannels(), w.getframerate(), w.getsampwidth(), w.readframes(w.getnframes())


@pytest.fixture(scope="module")
def sounds(tmp_path_factory):
    d = tmp_path_factory.mktemp("sounds")
    write_wav(d / "mono.wav", tone(0.7, 1, 1))
    write_wav(d / "stereo.wav", tone(0.6, 2, 2))
    write_wav(d / "target.wav", tone(0.5, 2, 3))
    return d


def cli(folder, *args):
    r = subprocess.run([EXE, *args], cwd=folder, capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    return r


CASES = [(op, src, linked, single)
         for op in ["scr", "cscr", "rank", "xsynth", "xsynth_inj"]
         for (src, linked, single) in [("mono.wav", False, False), ("stereo.wav", False, True),
                                       ("stereo.wav", True, False)]]


@pytest.mark.parametrize("op,src,linked,single", CASES)
def test_module_gives_the_command_lines_bytes(sounds, tmp_path, op, src, linked, single):
    args = ["-i", str(sounds / src), "-o", str(tmp_path / "cli.wav"), "-p", op, "-k", "3", "-c",
            "4", "-f", "0.4", "--seed", "11"]
    xsynth = op.startswith("xsynth")
    if xsynth:
        args += ["-t", str(sounds / "target.wav")]
    if linked:
        args += ["--stereo-link"]
    cli(tmp_path, *args)
    y, sr = read_wav(sounds / src)
    if single:
        y = y.astype(np.float32)
    target = read_wav(sounds / "target.wav")[0] if xsynth else None
    a = plomert.analyse(y, sr, target=target, k=3, c=4, factor=0.4, seed=11, operation=op,
                        stereo_link=linked)
    plan = a.plan(op, factor=0.4, seed=11)
    out = a.render(plan)
    assert out.shape == y.shape and out.dtype == y.dtype
    if single:
        # float32 samples widen exactly, so the analysis is the same; the
        # rendering in float64 is what the file holds.
        exact = a.render(plan, dtype=np.float64)
        np.testing.assert_allclose(out, exact, rtol=1e-6, atol=1e-7)
        out = exact
    channels, rate, width, data = data_bytes(tmp_path / "cli.wav")
    assert (channels, rate, width) == (y.shape[1], RATE, 2)
    assert sixteen_bit(out).tobytes() == data
    # The library's own writer gives the same file, header and all.
    a.render_file(str(tmp_path / "lib.wav"), a.plan(op, factor=0.4, seed=11))
    assert (tmp_path / "lib.wav").read_bytes() == (tmp_path / "cli.wav").read_bytes()


def test_one_call_and_a_file_name(sounds, tmp_path):
    cli(tmp_path, "-i", str(sounds / "stereo.wav"), "-k", "5", "-o", str(tmp_path / "cli.wav"))
    y, sr = read_wav(sounds / "stereo.wav")
    assert sixteen_bit(plomert.scramble(y, sr, k=5)).tobytes() == data_bytes(tmp_path / "cli.wav")[3]
    from_file = plomert.analyse(str(sounds / "stereo.wav"), k=5)
    assert sixteen_bit(from_file.render()).tobytes() == data_bytes(tmp_path / "cli.wav")[3]
    mono, _ = read_wav(sounds / "mono.wav")
    out = plomert.rank(mono[:, 0], sr, k=4)
    assert out.ndim == 1 and out.shape == (mono.shape[0],)


def test_factors_and_the_saved_analysis(sounds, tmp_path):
    cli(tmp_path, "-i", str(sounds / "stereo.wav"), "-k", "4", "--analysis", "a.npz")
    y, sr = read_wav(sounds / "stereo.wav")
    a = plomert.analyse(y, sr, k=4)
    a.save(str(tmp_path / "b.npz"))
    # Not the same bytes: the record names the file the tool read.
    saved = np.load(tmp_path / "a.npz")
    for c in range(2):
        W, H = a.W(c), a.H(c)
        assert W.shape == (a.bins, 4) and H.shape == (4, a.envelope_frames)
        np.testing.assert_array_equal(W, saved[f"W_{c + 1}"])
        np.testing.assert_array_equal(H, saved[f"H_{c + 1}"])
        # Components by falling envelope energy.
        energy = (H * H).sum(axis=1)
        assert np.all(np.diff(energy) <= 0)
    assert not np.array_equal(a.W(0), a.W(1))
    loaded = plomert.analyse(y, sr, k=4, load=str(tmp_path / "a.npz"))
    np.testing.assert_array_equal(loaded.H(1), a.H(1))
    with pytest.raises(plomert.Error, match="analysis file"):
        plomert.analyse(y, sr, k=5, load=str(tmp_path / "a.npz"))


def test_plans_by_hand_keep_and_mute(sounds):
    y, sr = read_wav(sounds / "stereo.wav")
    a = plomert.analyse(y, sr, k=3)
    p = a.plan("scr", seed=3)
    assert p.units == 2
    shapes, envelopes = p.pairs(1)
    assert sorted(envelopes) == [0, 1, 2] and list(shapes) == [0, 1, 2]
    chosen = a.new_plan()
    direct = a.new_plan()
    for u in range(2):
        chosen.set_pairs(u, [0, 1, 2], [2, 0, 1])
        direct.set_pairs(u, [0, 2], [2, 1])
    chosen.mute([2])
    np.testing.assert_array_equal(a.render(chosen), a.render(direct))
    with pytest.raises(ValueError, match=r"--mute takes component numbers from 1 to 1000"):
        chosen.mute([0])
    with pytest.raises(ValueError, match=r"unit 2 is out of 0-1"):
        chosen.set_pairs(2, [0], [0])
    chosen.keep([9])
    with pytest.raises(ValueError, match=r"--keep: component 9 is out of 1-3"):
        a.render(chosen)


def test_threads_release_the_interpreter_and_keep_apart(sounds):
    y, sr = read_wav(sounds / "stereo.wav")
    mono, _ = read_wav(sounds / "mono.wav")
    alone = [plomert.scramble(y, sr, k=6, seed=4), plomert.constrained_scramble(mono, sr, k=6)]
    results = [None, None]
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.001)

    def work(i):
        results[i] = (plomert.scramble(y, sr, k=6, seed=4) if i == 0
                      else plomert.constrained_scramble(mono, sr, k=6))

    ticker = threading.Thread(target=tick)
    ticker.start()
    workers = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    stop.set()
    ticker.join()
    for got, expected in zip(results, alone):
        np.testing.assert_array_equal(got, expected)
    assert len(ticks) > 0


def test_other_threads_run_during_the_calls(sounds):
    """With a switch interval far longer than the test, a thread waiting for
    the interpreter's lock gets it only when the holder lets it go: the
    ticker counts between two progress reports only if the analysis and the
    rendering run without the lock."""
    y = np.tile(read_wav(sounds / "stereo.wav")[0], (4, 1))
    sr = RATE
    count = [0]
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            count[0] += 1
            time.sleep(0)  # lets the lock go to a callback that needs it

    seen = {"source": [], "render": []}

    def heard(stage, channel, fraction):
        seen.setdefault(stage, []).append(count[0])

    before = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    ticker = threading.Thread(target=tick)
    try:
        ticker.start()
        a = plomert.analyse(y, sr, k=8, progress=heard)
        a.render(a.plan("scr"), progress=heard)
    finally:
        stop.set()
        ticker.join()
        sys.setswitchinterval(before)
    # The scheduler may keep one stage's thread on the only core; across
    # both calls the ticker has its turn.
    assert len(seen["source"]) > 2 and len(seen["render"]) > 2, seen
    reports = seen["source"] + seen["render"]
    assert reports[-1] > reports[0], seen


def test_progress_cancellation_and_errors(sounds):
    y, sr = read_wav(sounds / "stereo.wav")
    heard = []
    plomert.analyse(y, sr, k=3, progress=lambda stage, channel, f: heard.append((stage, channel, f)))
    assert heard[0] == ("source", 0, 0.0)
    assert ("source", 1, 1.0) in heard
    with pytest.raises(plomert.Cancelled, match="cancelled"):
        plomert.analyse(y, sr, k=3, progress=lambda *a: True)
    with pytest.raises(ZeroDivisionError):
        plomert.analyse(y, sr, k=3, progress=lambda *a: 1 / 0)
    with pytest.raises(ValueError, match=r"parameter k not valid \(range: 1-1000\)"):
        plomert.analyse(y, sr, k=1001)
    with pytest.raises(ValueError, match="wrong operation name"):
        plomert.analyse(y, sr, operation="shuffle")
    with pytest.raises(plomert.Error, match="cross-synthesis requires a target"):
        plomert.analyse(y, sr, operation="xsynth")
    with pytest.raises(plomert.Error, match="Couldn't open sound file"):
        plomert.analyse(str(sounds / "missing.wav"))
    with pytest.raises(plomert.Error, match="window too short"):
        plomert.analyse(y, sr, window=0.00001)
    with pytest.raises(TypeError):
        plomert.analyse(y.astype(np.int16), sr)
    with pytest.raises(TypeError, match="unknown keyword"):
        plomert.analyse(y, sr, kk=3)


def test_the_product_librarys_threads_build_keeps_to_one_thread(sounds):
    """numpy, imported first, may have loaded the product library's threads
    build, which the module then shares: called from the analysis's own
    threads it must not start threads of its own (a run ten times slower)."""
    import ctypes
    y, sr = read_wav(sounds / "mono.wav")
    plomert.analyse(y, sr, k=2)
    try:
        blas = ctypes.CDLL("libopenblas.so.0")
    except OSError:
        pytest.skip("no libopenblas.so.0 in this process")
    if blas.openblas_get_parallel() != 1:
        pytest.skip("the OpenMP build keeps to one thread inside a team by itself")
    assert blas.openblas_get_num_threads() == 1
