"""Host time of one _metal.stft_resident call on the Metal stand-in.

    .venv/bin/python bench/metal_stft.py            # about 10 s
    .venv/bin/python bench/metal_stft.py --quick    # a smoke check

One frame (n_fft 512, hop 128, 512 samples, center off, "power") so that the
kernel itself is next to nothing and the call's host work shows: the
per-thread dispatch cache hit (one hash probe, the encoding) against a miss
with the pipeline already compiled (the first call on a new thread: plan,
window caches, key text, pipeline-cache lookup). The stand-in runs the
kernel on CPU threads, so both figures hold its dispatch as well; the
difference is the host work a hit saves. Needs the build's _metal._testing.
"""

from __future__ import annotations

import argparse
import sys
import threading
import time

import numpy as np

from machine import best_per_call, cpu_model, finish, loadavg, metal_tensor
from tonvik import _metal

T = _metal._testing


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    min_time = 0.05 if args.quick else 0.5
    threads = 5 if args.quick else 40
    print(f"cpu: {cpu_model()}; load average at start: {loadavg()}")

    n_fft, hop = 512, 128
    x = np.random.default_rng(0).uniform(-1, 1, (1, n_fft)).astype(np.float32)
    src, src_cap = metal_tensor(x, 2, 32)
    dst, dst_cap = metal_tensor(np.zeros((1, 1, n_fft // 2 + 1), np.float32), 2, 32)
    call = lambda: _metal.stft_resident(src_cap, dst_cap, "hann", n_fft, hop, False, "power")  # noqa: E731
    call()  # compiles the pipeline
    bad = []
    got = np.frombuffer(T.read(dst, 0, (n_fft // 2 + 1) * 4), np.float32)
    want = np.abs(np.fft.rfft(x[0] * np.hanning(n_fft + 1)[:-1])) ** 2
    if np.linalg.norm(got - want) > 1e-4 * np.linalg.norm(want):
        bad.append("stft_resident power")

    loop = best_per_call(call, min_time)

    # Each new thread: its first call misses the thread's dispatch cache (the
    # pipeline is compiled already), the next ones hit it.
    def on_new_thread(misses, hits):
        t0 = time.perf_counter()
        call()
        misses.append(time.perf_counter() - t0)
        best = float("inf")
        for _ in range(5):
            t0 = time.perf_counter()
            call()
            best = min(best, time.perf_counter() - t0)
        hits.append(best)

    misses: list[float] = []
    hits: list[float] = []
    for _ in range(threads):
        t = threading.Thread(target=on_new_thread, args=(misses, hits))
        t.start()
        t.join()
    miss, hit = float(np.median(misses)), float(np.median(hits))
    print(f"stft_resident, one frame of {n_fft} (medians over {threads} new threads): miss (pipeline compiled) "
          f"{miss * 1e6:.1f} us, hit {hit * 1e6:.1f} us, miss/hit {miss / hit:.2f}, host work a hit saves "
          f"{(miss - hit) * 1e6:.1f} us; hits in a loop on the main thread {loop * 1e6:.1f} us per call")
    T.free(src)
    T.free(dst)
    return finish(bad)


if __name__ == "__main__":
    sys.exit(main())
