"""bench/table.py: the short table of every benchmark's times and ratio, from the results bench/run gathers."""
import json
import sys


def main(path):
    with open(path, encoding="utf-8") as results:
        rows = [json.loads(line) for line in results if line.strip()]
    width = max([len("benchmark")] + [len(row["label"]) for row in rows])
    print()
    print(f"{'benchmark':<{width}}  {'python ms':>10}  {'native ms':>10}  {'native/python':>13}")
    for row in rows:
        print(f"{row['label']:<{width}}  {row['python'] * 1e3:10.2f}  {row['native'] * 1e3:10.2f}"
              f"  {row['native'] / row['python']:13.2f}")


if __name__ == "__main__":
    main(sys.argv[1])
