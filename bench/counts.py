"""bench/counts.py: the table of instructions a run of bench/run --count, read from callgrind's dumps.

Each counted run is one dump named `<label> | <side>`; a line shows the fewest of its side's runs.
"""
import re
import sys
from pathlib import Path

DUMP_NAME = re.compile(r"^desc: Trigger: Client Request: (.*) \| (\w+)$", re.MULTILINE)
TOTAL = re.compile(r"^totals: (\d+)$", re.MULTILINE)


def counted(folder, benchmarks):
    """{label: {side: fewest instructions}}, in the order the benchmarks ran."""
    counts = {}
    for benchmark in benchmarks:
        dumps = sorted(Path(folder).glob(f"{benchmark}.out.*"), key=lambda dump: int(dump.suffix[1:]))
        for dump in dumps:
            text = dump.read_text()
            name = DUMP_NAME.search(text)
            if name:
                label, side = name.groups()
                by_side = counts.setdefault(label, {})
                total = int(TOTAL.search(text).group(1))
                by_side[side] = min(by_side.get(side, total), total)
    return counts


def main(folder, *benchmarks):
    counts = counted(folder, benchmarks)
    if not counts:
        raise SystemExit(f"no counted runs in {folder}")
    sides = list(next(iter(counts.values())))
    width = max([len("benchmark")] + [len(label) for label in counts])
    ratios = [side for side in sides if side != "native"]
    print()
    print("instructions a run (the fewest of each side's runs)")
    print(f"{'benchmark':<{width}}" + "".join(f"  {side:>13}" for side in sides)
          + "".join(f"  {'native/' + side:>13}" for side in ratios))
    for label, by_side in counts.items():
        print(f"{label:<{width}}" + "".join(f"  {by_side[side]:13,}" for side in sides)
              + "".join(f"  {by_side['native'] / by_side[side]:13.3f}" for side in ratios))


if __name__ == "__main__":
    main(*sys.argv[1:])
