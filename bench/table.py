"""bench/table.py: the short table of every benchmark's times and ratios, from the results bench/run gathers."""
import json
import sys


def main(path):
    with open(path, encoding="utf-8") as results:
        rows = [json.loads(line) for line in results if line.strip()]
    sides = [side for side in ("python", "cython", "native") if side in rows[0]]
    ratios = [side for side in sides if side != "native"]
    width = max([len("benchmark")] + [len(row["label"]) for row in rows])
    print()
    print(f"{'benchmark':<{width}}" + "".join(f"  {side + ' ms':>10}" for side in sides)
          + "".join(f"  {'native/' + side:>13}" for side in ratios))
    for row in rows:
        print(f"{row['label']:<{width}}" + "".join(f"  {row[side] * 1e3:10.2f}" for side in sides)
              + "".join(f"  {row['native'] / row[side]:13.2f}" for side in ratios))


if __name__ == "__main__":
    main(sys.argv[1])
