#!/usr/bin/env python3
"""Side-by-side table of the benchmarks that have a counterpart.

    bench/compare.py [build folder, default build/release] [runs, default 3]

Runs zsp_bench several times (each run measures both sides of every line, so
a ratio is taken within one run) and prints, for each line, the median over
the runs of each side and of the ratios. Then runs zsp_plugin_bench for the
whole plug-in through the render tool beside FluidSynth.
"""

import json
import statistics
import subprocess
import sys
from pathlib import Path

FILTER = "VoicesRender|VoicesFluidSynth|SixtyFourVoices|IdleVoices|DistortionPath"

# (label, ours benchmark, ours counter, other benchmark, other counter, unit, other side's name)
LINES = [
    ("memory voices, 8", "BM_VoicesRender/8", "per_voice_frame", "BM_VoicesFluidSynth/8", "per_stereo_voice_frame"),
    ("memory voices, 32", "BM_VoicesRender/32", "per_voice_frame", "BM_VoicesFluidSynth/32", "per_stereo_voice_frame"),
    ("memory voices, 128", "BM_VoicesRender/128", "per_voice_frame", "BM_VoicesFluidSynth/128", "per_stereo_voice_frame"),
    ("memory voices, 512", "BM_VoicesRender/512", "per_voice_frame", "BM_VoicesFluidSynth/512", "per_stereo_voice_frame"),
]
OWN_LINES = [
    ("streamed (ours) vs memory voices, 64", "BM_SixtyFourVoices/1", "per_voice_frame", "BM_SixtyFourVoices/0", "per_voice_frame"),
    ("distortion, block (ours) vs sub-sample", "BM_DistortionPath/2", "per_frame", "BM_DistortionPath/0", "per_frame"),
]


def run_once(bench):
    out = subprocess.run([str(bench), "--benchmark_filter=" + FILTER, "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    results = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("error_occurred"):
            continue
        results[b["name"]] = b
    return results


def value(results, name, counter):
    b = results.get(name)
    if b is None or counter not in b:
        return None
    return b[counter] * 1e9  # the counters are seconds per item


def row(label, ours, theirs, ratios, unit="ns"):
    def show(values):
        return f"{statistics.median(values):10.2f} {unit}" if values else "       n/a   "
    ratio = f"{statistics.median(ratios):8.3f}" if ratios else "     n/a"
    print(f"{label:44} {show(ours):>14} {show(theirs):>14} {ratio}")


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build/release")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    bench = build / "bench" / "zsp_bench"
    results = [run_once(bench) for _ in range(runs)]

    print(f"Medians of {runs} runs; a ratio is ours / the other, taken within each run.\n")
    print(f"{'per stereo voice frame':44} {'ours':>14} {'FluidSynth':>14} {'ratio':>8}")
    for label, a, ca, b, cb in LINES:
        pairs = [(value(r, a, ca), value(r, b, cb)) for r in results]
        ours = [x for x, _ in pairs if x is not None]
        theirs = [y for _, y in pairs if y is not None]
        row(label, ours, theirs, [x / y for x, y in pairs if x is not None and y is not None])

    print(f"\n{'':44} {'ours':>14} {'reference':>14} {'ratio':>8}")
    for label, a, ca, b, cb in OWN_LINES:
        pairs = [(value(r, a, ca), value(r, b, cb)) for r in results]
        row(label, [x for x, _ in pairs if x is not None], [y for _, y in pairs if y is not None],
            [x / y for x, y in pairs if x is not None and y is not None])

    idle = [r["BM_IdleVoices/512"] for r in results if "BM_IdleVoices/512" in r]
    if idle:
        print(f"\nidle voices: {statistics.median(b['per_idle_voice_frame_ns'] for b in idle):.4f} ns per idle voice frame "
              f"(512 idle against none; the empty engine {statistics.median(b['empty_per_frame_ns'] for b in idle):.1f} ns per frame)")

    plugin = build / "bench" / "zsp_plugin_bench"
    if plugin.exists():
        print()
        sys.stdout.flush()
        subprocess.run([str(plugin), str(runs)], check=True)


if __name__ == "__main__":
    main()
